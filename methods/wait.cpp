// The message primitives, the interruptible wait and the bounded completion
// of cancelled requests.
#include <exception>
#include <optional>
#include <utility>
#include <vector>

#include "comms/abandoned_requests.hpp"
#include "comms/world_errors_returned.hpp"
#include "gateway/base/platform.hpp"
#include "gateway/base/settings.hpp"
#include "host/ky.hpp"
#include "host/ut.hpp"
#include "methods/detail/method_objects.hpp"
#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

// Checks start this long after a wait begins, then come at most this often.
constexpr double kFirstCheckSeconds = 0.1;
constexpr double kCheckIntervalSeconds = 0.001;
// A busy-polling wait reads the clock once in this many rounds.
constexpr int kRoundsPerClockRead = 16;

bool isInterruptPending() { return (utInterruptFlags() & 1) != 0; }

// The owner of a request's buffers should the request have to be given up:
// one made already, or one made from the transfer's buffers only then. Most
// waits complete, and making one costs an allocation and, on the sending
// side, a shared-data copy of the caller's array. When that cannot be made
// (the host is out of memory), the request is still given up with what needs
// no allocation, and the error is kept for the wait to raise once it has ended.
class BuffersOwner {
public:
    explicit BuffersOwner(const KeepAlive& made) : made_(&made), buffers_(nullptr) {}
    explicit BuffersOwner(const TransferBuffers* buffers) : made_(nullptr), buffers_(buffers) {}

    KeepAlive get() const noexcept {
        if (made_ != nullptr) return *made_;
        if (buffers_ == nullptr) return KeepAlive();
        try {
            return buffers_->keepAlive();
        } catch (...) {
            error_ = std::current_exception();
            return buffers_->keepAliveWithoutCopies();
        }
    }

    // Raises the error get() kept, if any.
    void raiseKeptError() const {
        if (error_) std::rethrow_exception(std::exchange(error_, nullptr));
    }

private:
    const KeepAlive* made_;
    const TransferBuffers* buffers_;
    mutable std::exception_ptr error_;
};

// Everything a transfer's requests may read or write.
struct TransferOwner {
    std::shared_ptr<Message> header;
    std::shared_ptr<Payload> payload;
    OwnedKyArray arrayCopy;
};

// A request given up: cancelled and completed with bounded tests, and
// abandoned with its buffers when it does not complete. A nonblocking
// collective cannot be cancelled (MPI calls that erroneous), so it only gets
// the tests.
void giveUp(MPI_Request* request, bool isCollective, const BuffersOwner& owner) {
    if (isCollective) {
        getAbandonedRequests().completeOrAbandon(request, owner.get());
    } else {
        cancelAndComplete(request, 1, owner.get());
    }
}

// The end of a wait whose test completed the request or failed. A failed
// test may leave the request posted: a send would go on reading buffers its
// caller is about to free, a receive would take a later transfer. So it is
// given up.
CommOutcome endFailedOrComplete(MPI_Request* request, int code, bool isCollective, ErrorChecking* checker,
                                const BuffersOwner& owner) {
    if (code != 0) giveUp(request, isCollective, owner);
    if (checker != nullptr) {
        boardWaitEnds();
        checker->endWait();
    }
    return CommOutcome{code, None};
}

CommOutcome waitLoop(MPI_Request* request, MPI_Status* status, LabRank peer, int kind, int skipDeadlockCheck,
                     ErrorChecking* checker, const BuffersOwner& owner, bool isCollective);

}  // namespace

const KeepAlive& TransferBuffers::keepAlive() const {
    if (!keepAlive_) {
        // MPI touches the header and the data messages' memory: the payload's
        // own, or on the sending side possibly the caller's array. Without
        // data messages the header is all there is to keep, and one object
        // to keep is kept by itself, with no owner to allocate.
        const bool hasHeader = header_ != nullptr && *header_;
        const bool hasData = payload_ != nullptr && *payload_ && (*payload_)->getNumMessages() != 0;
        if (!hasData) {
            if (hasHeader) keepAlive_ = *header_;
        } else if (!hasHeader && array_ == nullptr) {
            keepAlive_ = *payload_;
        } else {
            std::shared_ptr<TransferOwner> owner = std::make_shared<TransferOwner>();
            if (hasHeader) owner->header = *header_;
            owner->payload = *payload_;
            if (array_ != nullptr) owner->arrayCopy.reset(kyCreateSharedDataCopy(array_));
            keepAlive_ = owner;
        }
    }
    return keepAlive_;
}

KeepAlive TransferBuffers::keepAliveWithoutCopies() const noexcept {
    if (keepAlive_) return keepAlive_;
    if (payload_ != nullptr && *payload_) return *payload_;
    if (header_ != nullptr) return *header_;
    return KeepAlive();
}

int cancelAndComplete(MPI_Request* requests, int count, const KeepAlive& keepAlive) {
    WorldErrorsReturned errorsReturned;
    int cancelCode = 0;
    std::vector<RequestToComplete> cancelled;
    for (int i = 0; i < count; ++i) {
        if (requests[i] == MPI_REQUEST_NULL) continue;
        const int code = MPI_Cancel(&requests[i]);
        if (code != 0) cancelCode = code;
        cancelled.push_back(RequestToComplete{&requests[i], keepAlive});
    }
    getAbandonedRequests().completeOrAbandon(cancelled);
    return cancelCode;
}

CommOutcome waitForRequest(MPI_Request* request, MPI_Status* status, LabRank peer, int kind, int skipDeadlockCheck,
                           ErrorChecking* checker, const KeepAlive& keepAlive) {
    return waitLoop(request, status, peer, kind, skipDeadlockCheck, checker, BuffersOwner(keepAlive), false);
}

CommOutcome waitForCollective(MPI_Request* request, int kind, ErrorChecking* checker, const KeepAlive& keepAlive) {
    return waitLoop(request, MPI_STATUS_IGNORE, kAllLabs, kind, 1, checker, BuffersOwner(keepAlive), true);
}

namespace {

CommOutcome waitLoopBody(MPI_Request* request, MPI_Status* status, LabRank peer, int kind, int skipDeadlockCheck,
                         ErrorChecking* checker, const BuffersOwner& owner, bool isCollective);

// The wait. An error from keeping a given-up request's buffers is raised
// after the wait has ended (endWait called); a host error of the checker
// comes first and is the one raised.
CommOutcome waitLoop(MPI_Request* request, MPI_Status* status, LabRank peer, int kind, int skipDeadlockCheck,
                     ErrorChecking* checker, const BuffersOwner& owner, bool isCollective) {
    const CommOutcome outcome =
        waitLoopBody(request, status, peer, kind, skipDeadlockCheck, checker, owner, isCollective);
    owner.raiseKeptError();
    return outcome;
}

CommOutcome waitLoopBody(MPI_Request* request, MPI_Status* status, LabRank peer, int kind, int skipDeadlockCheck,
                         ErrorChecking* checker, const BuffersOwner& owner, bool isCollective) {
    // A failing MPI_Test (a receive whose message is longer than announced)
    // reports to MPI_COMM_WORLD's handler, not the request's communicator.
    // The failure must reach the caller as an outcome instead of ending the
    // job. A send's test never reports a truncation (only the receiving side
    // does), so a send takes the guard only once it polls on; a fault of the
    // transport that its very first test sees still ends the job.
    std::optional<WorldErrorsReturned> errorsReturned;
    if (kind != SendWait || isCollective) errorsReturned.emplace();
    AbandonedRequests& abandoned = getAbandonedRequests();
    if (abandoned.size() != 0) abandoned.progress();

    bool waitBegun = false;
    try {
        if (checker != nullptr) {
            checker->beginWait(peer, kind);
            boardWaitBegins(checker, peer, kind);
        }
        waitBegun = true;

        int flag = 0;
        int code = MPI_Test(request, &flag, status);
        if (flag || code != 0) return endFailedOrComplete(request, code, isCollective, checker, owner);
        if (!errorsReturned) errorsReturned.emplace();

        // Most waits end at the first test, so the clock and the settings
        // are read only by a wait that polls on.
        const double start = MPI_Wtime();
        double nextCheck = start + kFirstCheckSeconds;
        const double threshold = getMpiPollTimeInMillis() * 0.001;
        const int timeoutSeconds = getMpiWaitTimeoutInSeconds();
        const double deadline = timeoutSeconds > 0 ? start + timeoutSeconds : 0.0;
        utInterruptMode interruptMode(0);
        FailReason reason = None;
        // The clock costs about as much as a test, so a busy-polling wait
        // reads it in its first round and then every kRoundsPerClockRead-th:
        // what the time decides (sleeping, checks, the time limit) works in
        // milliseconds, and the rounds in between take tens of nanoseconds
        // each. A wait that sleeps reads it in every round, after the sleep too.
        double now = start;
        int roundsToClockRead = 0;
        bool isSleeping = false;
        for (;;) {
            if (isSleeping || roundsToClockRead-- == 0) {
                roundsToClockRead = kRoundsPerClockRead - 1;
                now = MPI_Wtime();
                if (now - start > threshold && kind == ReceiveWait) {
                    isSleeping = true;
                    platform::sleepMillis(1);
                    now = MPI_Wtime();
                }
            }
            if (reason == None && deadline != 0.0 && now >= deadline) reason = WaitTimedOut;
            if (reason != None) break;
            if (isInterruptPending()) break;
            if (now > nextCheck) {
                nextCheck = MPI_Wtime() + kCheckIntervalSeconds;
                // The board of every wait first: its verdict names what the
                // partners are in, and an idle partner would hide it.
                if (checker != nullptr) {
                    reason = boardCheckWait();
                    if (reason == None) reason = checker->checkWait(skipDeadlockCheck);
                }
            }
            code = MPI_Test(request, &flag, status);
            if (code != 0 || flag) return endFailedOrComplete(request, code, isCollective, checker, owner);
        }

        // Broken off: give the request a second, then abandon it with its
        // buffers (a send cannot be cancelled under UCX, a collective not at all).
        giveUp(request, isCollective, owner);
        if (checker != nullptr) {
            boardWaitEnds();
            checker->endWait();
        }
        return CommOutcome{kBrokenOffError, isInterruptPending() ? UserInterrupt : reason};
    } catch (...) {
        // A host error from the checker: the request must not stay running
        // over buffers the caller is about to free.
        giveUp(request, isCollective, owner);
        boardWaitEnds();
        if (waitBegun && checker != nullptr) {
            try {
                checker->endWait();
            } catch (...) {
                // The checker's first host error is the one the caller sees.
            }
        }
        throw;
    }
}

}  // namespace

void blockingSend(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype, int destination, int tag,
                  MPI_Comm comm, int, ErrorChecking*, const TransferBuffers*) {
    outcome = CommOutcome{MPI_Send(buffer, count, datatype, destination, tag, comm), None};
}

namespace {

typedef int (*StartSendFunction)(const void*, int, MPI_Datatype, int, int, MPI_Comm, MPI_Request*);

void startAndWaitSend(StartSendFunction start, CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype,
                      int destination, int tag, MPI_Comm comm, int skipDeadlockCheck, ErrorChecking* checker,
                      const TransferBuffers* buffers) {
    MPI_Request request = MPI_REQUEST_NULL;
    const int code = start(buffer, count, datatype, destination, tag, comm, &request);
    if (code != 0) {
        outcome = CommOutcome{code, None};
        return;
    }
    MPI_Status status;
    outcome = waitLoop(&request, &status, destination, SendWait, skipDeadlockCheck, checker, BuffersOwner(buffers),
                       false);
}

}  // namespace

void pollingSend(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype, int destination, int tag,
                 MPI_Comm comm, int skipDeadlockCheck, ErrorChecking* checker, const TransferBuffers* buffers) {
    startAndWaitSend(MPI_Isend, outcome, buffer, count, datatype, destination, tag, comm, skipDeadlockCheck, checker,
                     buffers);
}

void pollingSyncSend(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype, int destination, int tag,
                     MPI_Comm comm, int skipDeadlockCheck, ErrorChecking* checker, const TransferBuffers* buffers) {
    startAndWaitSend(MPI_Issend, outcome, buffer, count, datatype, destination, tag, comm, skipDeadlockCheck, checker,
                     buffers);
}

void blockingReceive(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype, int source, int tag,
                     MPI_Comm comm, MPI_Status* status, int, ErrorChecking*, const TransferBuffers*) {
    outcome = CommOutcome{MPI_Recv(buffer, count, datatype, source, tag, comm, status), None};
}

void pollingReceive(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype, int source, int tag,
                    MPI_Comm comm, MPI_Status* status, int skipDeadlockCheck, ErrorChecking* checker,
                    const TransferBuffers* buffers) {
    MPI_Request request = MPI_REQUEST_NULL;
    const int code = MPI_Irecv(buffer, count, datatype, source, tag, comm, &request);
    if (code != 0) {
        outcome = CommOutcome{code, None};
        return;
    }
    outcome = waitLoop(&request, status, source, ReceiveWait, skipDeadlockCheck, checker, BuffersOwner(buffers),
                       false);
}

}  // namespace QvMPI
}  // namespace Tavrix
