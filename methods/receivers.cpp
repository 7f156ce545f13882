// Taking one transfer off the wire (or throwing it away), probing for one,
// and clearing what is left when labs return to running.
#include <chrono>
#include <utility>

#include "comms/abandoned_requests.hpp"
#include "comms/communicators.hpp"
#include "gateway/base/platform.hpp"
#include "host/ut.hpp"
#include "logging/logging.hpp"
#include "messages/detail/message_impl.hpp"
#include "methods/detail/method_objects.hpp"

namespace Tavrix {
namespace QvMPI {

void LabCommunicationMethod::discardPending(LabCommunicatorsPtr) {}

namespace {

// How long each further message of a broken transfer may take to show up
// before the rest is left where it is.
constexpr std::chrono::milliseconds kRestOfTransferPatience{1000};

// Waits, polling, until a message from source with tag is waiting on comm.
bool awaitMessage(LabRank source, int tag, MPI_Comm comm, std::chrono::steady_clock::time_point deadline) {
    for (unsigned misses = 0;; ++misses) {
        int flag = 0;
        MPI_Status status;
        if (MPI_Iprobe(source, tag, comm, &flag, &status) != MPI_SUCCESS) return false;
        if (flag) return true;
        if (std::chrono::steady_clock::now() >= deadline) return false;
        if (misses >= 64) platform::sleepMillis(1);
    }
}

// A receive that fails after its header has been taken leaves the rest of
// the transfer on the payload communicator. Left there, the next transfer
// from that lab with that tag would take those messages as its own data:
// wrong data, or a truncation error. The rest is taken here instead, each
// message into its own place in the payload (so every size fits), from
// message `first` on. Gives up, leaving what remains, when a message does
// not arrive in time or a receive fails.
void receiveRestOfTransfer(Payload& payload, std::uint64_t first, LabRank source, int tag, MPI_Comm comm) {
    for (std::uint64_t j = first; j < payload.getNumMessages(); ++j) {
        if (!awaitMessage(source, tag, comm, std::chrono::steady_clock::now() + kRestOfTransferPatience)) return;
        Message& message = payload.messageAt(j);
        MPI_Status status;
        if (MPI_Recv(message.getData(), message.getCount(), message.getDatatype(), source, tag, comm, &status) !=
            MPI_SUCCESS)
            return;
    }
}

}  // namespace

void DefaultLabReceiver::receive(CommOutcome& outcome, kyArray*& array, LabRank& source, int& tag,
                                 const LabCommunicatorsPtr& set, std::uint64_t& bytesReceived) {
    receiveMessage(outcome, &array, source, tag, set, Mode::Deliver, bytesReceived);
}

void DefaultLabReceiver::receiveMessage(CommOutcome& outcome, kyArray** array, LabRank& source, int& tag,
                                        const LabCommunicatorsPtr& set, Mode mode, std::uint64_t& bytesReceived) {
    ErrorChecking* checker = set->getErrorChecking();
    if (mode == Mode::Deliver && refusedToStart(outcome, checker)) return;
    const HeaderLease lease;
    HeaderMessageImpl& received = lease.get();
    const std::shared_ptr<Message>& header = lease.owner();
    bytesReceived = 0;

    MPI_Status status;
    {
        const TransferBuffers buffers(&header, nullptr);
        headerReceive_(outcome, header->getData(), header->getCount(), header->getDatatype(), source, tag,
                       set->getHeaderComm(), &status, skipDeadlockCheck_, checker, &buffers);
    }
    if (!outcome.ok()) return;
    const LabRank actualSource = status.MPI_SOURCE;
    tag = status.MPI_TAG;
    int count = 0;
    int code = MPI_Get_count(&status, header->getDatatype(), &count);
    if (code != 0) {
        // The header has been taken all the same: its words say what follows.
        outcome = CommOutcome{code, None};
        const std::shared_ptr<Payload> rest = unpackHeader(header);
        receiveRestOfTransfer(*rest, 0, actualSource, tag, set->getPayloadComm());
        return;
    }
    received.setWrittenCount(count);
    bytesReceived += static_cast<std::uint64_t>(header->getByteCount());
    // The array collectives' transfers travel on the set's collective
    // communicators (the collectives' view of the set); the collective's
    // own log record stands for them, so they are no receive of the user's.
    const bool collectiveTraffic = set->getHeaderComm() == set->getArrayCollectiveHeaderComm();
    if (!collectiveTraffic) reportMessage(LogHeaderComplete, LogReceive, actualSource, tag, 0);

    // A scalar's header is its whole transfer: the result is made from it,
    // with no payload.
    double scalar = 0;
    const bool isScalar = unpackScalarHeader(received, scalar);
    if (isScalar && mode == Mode::Deliver) {
        *array = kyCreateDoubleScalar(scalar);
        source = actualSource;
        outcome = CommOutcome{};
        return;
    }
    std::shared_ptr<Payload> unpacked = isScalar ? unpackHeader(header) : unpackNonScalarHeader(header);
    // The header has arrived: what the data messages may still touch is the
    // payload's memory alone.
    Payload* payload = unpacked.get();
    const TransferBuffers buffers(nullptr, &unpacked);
    bool complete = true;
    const std::uint64_t numMessages = payload->getNumMessages();
    for (std::uint64_t j = 0; j < numMessages; ++j) {
        Message& message = payload->messageAt(j);
        if (mode == Mode::Discard) {
            int flag = 0;
            probeTwice(actualSource, tag, set->getPayloadComm(), flag, status);
            if (!flag) {
                complete = false;
                break;
            }
        }
        // Data messages never take part in deadlock detection.
        payloadReceive_(outcome, message.getData(), message.getCount(), message.getDatatype(), actualSource, tag,
                        set->getPayloadComm(), &status, 1, checker, &buffers);
        if (!outcome.ok()) {
            // A broken-off wait (idle partner, deadlock, interrupt) leaves
            // the rest to the discard at the return to running: the partner
            // may never send it.
            if (outcome.reason == None) {
                // A truncated message has been taken; any other failure is
                // taken to have matched nothing.
                const std::uint64_t next = isTruncation(outcome.mpiError) ? j + 1 : j;
                receiveRestOfTransfer(*payload, next, actualSource, tag, set->getPayloadComm());
            }
            return;
        }
        code = MPI_Get_count(&status, message.getDatatype(), &count);
        if (code != 0) {
            outcome = CommOutcome{code, None};
            receiveRestOfTransfer(*payload, j + 1, actualSource, tag, set->getPayloadComm());
            return;
        }
        message.setCount(count);
        bytesReceived += static_cast<std::uint64_t>(message.getByteCount());
    }

    if (mode == Mode::Deliver) {
        *array = payload->getArray();
        source = actualSource;
    } else {
        if (collectiveTraffic) {
            // Its tag is the collective's own, which the user never gave.
            utPrintf("Warning: A transfer of a broken-off array collective was discarded from lab %d\n",
                     actualSource + 1);
        } else if (complete) {
            utPrintf("Warning: An incoming message was discarded from lab %d (tag: %d)\n", actualSource + 1, tag);
        } else {
            utPrintf("Warning: An incomplete message was discarded from lab %d (tag: %d)\n", actualSource + 1, tag);
        }
        payload->discard();
    }
    outcome = CommOutcome{};
}

void DefaultLabReceiver::discardPending(LabCommunicatorsPtr set) {
    if (!set || set->getHeaderComm() == MPI_COMM_NULL) return;
    for (;;) {
        int flag = 0;
        MPI_Status status;
        probeTwice(MPI_ANY_SOURCE, MPI_ANY_TAG, set->getHeaderComm(), flag, status);
        if (!flag) return;
        LabRank source = status.MPI_SOURCE;
        int tag = status.MPI_TAG;
        CommOutcome ignored;
        std::uint64_t bytes = 0;
        receiveMessage(ignored, nullptr, source, tag, set, Mode::Discard, bytes);
    }
}

void DefaultProber::probe(CommOutcome& outcome, LabRank& source, int& tag, bool& found, LabCommunicatorsPtr set) {
    ErrorChecking* checker = set->getErrorChecking();
    if (refusedToStart(outcome, checker)) return;
    int flag = 0;
    MPI_Status status;
    const int code = probeTwice(source, tag, set->getHeaderComm(), flag, status);
    if (code == 0) {
        found = flag != 0;
        if (found) {
            tag = status.MPI_TAG;
            source = status.MPI_SOURCE;
        }
    }
    outcome = CommOutcome{code, None};
}

int discardAllPending() {
    LabCommMethods* methods = pollingMethods();
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    if (!set || set->getHeaderComm() == MPI_COMM_NULL) return MPI_SUCCESS;
    methods->getSender()->discardPending(set);
    methods->getISender()->discardPending(set);
    methods->getReceiver()->discardPending(set);
    methods->getSendReceiver()->discardPending(set);
    methods->getBarrier()->discardPending(set);
    methods->getBroadcaster()->discardPending(set);
    methods->getProber()->discardPending(set);
    // Data messages left without a header (by a transfer broken off midway,
    // or one discarded before all its data came): nothing would receive them
    // but the next transfer from that lab with that tag, as its own data.
    discardWaitingMessages(set->getPayloadComm());
    // The same for the collectives' own communicators.
    pollingCollectives()->discardPending(set);
    const int code = MPI_Barrier(set->getHeaderComm());
    // The discards above have taken what the other labs' abandoned sends
    // were waiting for.
    getAbandonedRequests().progress();
    return code;
}

int returnToRunning() {
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    ErrorChecking* checker = set ? set->getErrorChecking() : nullptr;
    if (checker == nullptr) return MPI_SUCCESS;
    checker->setRunning();
    return isDeadlockDetectionDisabled() ? MPI_SUCCESS : discardAllPending();
}

}  // namespace QvMPI
}  // namespace Tavrix
