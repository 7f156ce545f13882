// Communication methods: the objects that move one transfer (a header message
// and its data messages) over MPI for the lab functions, grouped in two
// method sets, and the interruptible wait that the polling set is built on.
//
// - blockingMethods(): plain MPI_Send / MPI_Recv, MPI collectives. Used while
//   deadlock detection is off (the initial state).
// - pollingMethods(): non-blocking starts completed by waitForRequest, which
//   runs the set's error checker while it waits and ends on Ctrl-C. Used while
//   deadlock detection is on.
//
// Every method reports a CommOutcome and never raises on a failed
// communication; the front end turns outcomes into host errors. (Packing and
// unpacking failures are host errors of the message encoding and pass
// through.) The set is passed as a shared pointer by value, except to the
// sender and the receiver, whose callers hold it for the call: they take a
// reference, sparing every transfer a count up and down.
//
// Buffers that MPI may still touch after a wait was broken off are never
// freed under it: a request that does not complete within a second of its
// cancel is handed, with an owner of its buffers (header, payload and a
// shared-data copy of the caller's array), to the process-wide list of
// abandoned requests (comms/abandoned_requests.hpp), which releases them once
// MPI has completed the request.
#ifndef QVMPI_METHODS_METHODS_HPP
#define QVMPI_METHODS_METHODS_HPP

#include <mpi.h>

#include <cstdint>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "checking/checking.hpp"
#include "comms/lab_communicators.hpp"
#include "common/mpi_tags.hpp"
#include "common/types.hpp"
#include "host/ky.hpp"
#include "messages/messages.hpp"

namespace Tavrix {
namespace QvMPI {

// The mpiError of a wait that was broken off.
constexpr std::int32_t kBrokenOffError = MPI_ERR_OTHER;

typedef std::shared_ptr<const void> KeepAlive;

// What one transfer's messages point into: the header, the payload and, on
// the sending side, the caller's array (raw numeric data is sent straight
// from it). keepAlive() gives one owner of all of it, made on first use; when
// the payload has data messages it takes a shared-data copy of the array, so
// the data outlives the caller's array (without data messages the owner is
// the header itself; with data messages and neither header nor array, the
// payload). Used when a request has to be abandoned with its buffers; the
// polling message primitives make it only then.
class TransferBuffers {
public:
    // The caller's header and payload (either may be null), which the caller
    // holds for as long as it uses these buffers: nothing is counted up for
    // a transfer whose requests are never abandoned.
    TransferBuffers(const std::shared_ptr<Message>* header, const std::shared_ptr<Payload>* payload,
                    const kyArray* array = nullptr)
        : header_(header), payload_(payload), array_(array) {}
    // Buffers that one owner already keeps (raw messages of the collectives).
    explicit TransferBuffers(KeepAlive owner) : keepAlive_(std::move(owner)) {}
    // Raises only when the host cannot allocate the owner or the copy.
    const KeepAlive& keepAlive() const;
    // What can be kept without allocating, for when keepAlive() cannot be
    // made: the owner if made, else the payload, else the header.
    KeepAlive keepAliveWithoutCopies() const noexcept;

private:
    const std::shared_ptr<Message>* header_ = nullptr;
    const std::shared_ptr<Payload>* payload_ = nullptr;
    const kyArray* array_ = nullptr;
    mutable KeepAlive keepAlive_;
};

// --- message primitives ------------------------------------------------------
// One MPI message each. skipDeadlockCheck and the checker are used by the
// polling forms only; buffers (may be null) owns the message's buffer should
// a broken-off request have to be abandoned.
typedef void (*MessageSendFunction)(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype,
                                    int destination, int tag, MPI_Comm comm, int skipDeadlockCheck,
                                    ErrorChecking* checker, const TransferBuffers* buffers);
typedef void (*MessageReceiveFunction)(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype, int source,
                                       int tag, MPI_Comm comm, MPI_Status* status, int skipDeadlockCheck,
                                       ErrorChecking* checker, const TransferBuffers* buffers);

// MPI_Send; {code, 0}.
void blockingSend(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype, int destination, int tag,
                  MPI_Comm comm, int skipDeadlockCheck, ErrorChecking* checker, const TransferBuffers* buffers);
// MPI_Isend, then waitForRequest of kind SendWait on the destination.
void pollingSend(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype, int destination, int tag,
                 MPI_Comm comm, int skipDeadlockCheck, ErrorChecking* checker, const TransferBuffers* buffers);
// MPI_Issend, then waitForRequest of kind SendWait on the destination.
void pollingSyncSend(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype, int destination, int tag,
                     MPI_Comm comm, int skipDeadlockCheck, ErrorChecking* checker, const TransferBuffers* buffers);
// MPI_Recv; {code, 0}.
void blockingReceive(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype, int source, int tag,
                     MPI_Comm comm, MPI_Status* status, int skipDeadlockCheck, ErrorChecking* checker,
                     const TransferBuffers* buffers);
// MPI_Irecv, then waitForRequest of kind ReceiveWait on the source.
void pollingReceive(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype, int source, int tag,
                    MPI_Comm comm, MPI_Status* status, int skipDeadlockCheck, ErrorChecking* checker,
                    const TransferBuffers* buffers);

// Waits for one request, watching the checker (may be null) and the host's
// interrupt flag:
// - complete at the first test: {code, 0}, no interrupt guard, no sleep;
// - afterwards a loop of MPI_Test; receive waits sleep between rounds once
//   "MpiPollTimeInMillis" has passed (send waits never sleep); checkWait runs
//   on the schedule of wait.cpp's kFirstCheckSeconds and kCheckIntervalSeconds;
// - a failing test (the first one included) ends the wait with {code, 0};
// - a reason from checkWait, a pending interrupt, or "MpiWaitTimeoutInSeconds"
//   (read at every wait; 0 or less is no limit) passing without completion,
//   breaks the wait off with {kBrokenOffError, UserInterrupt} when an
//   interrupt is pending, else {kBrokenOffError, reason} (WaitTimedOut for
//   the time limit);
// - a failed or broken-off wait leaves nothing posted: the request is
//   cancelled and tested for up to a second, then abandoned with keepAlive
//   if still pending (*request becomes MPI_REQUEST_NULL). So does a host
//   error raised by the checker, which passes through;
// - when the owner of a given-up request's buffers cannot be allocated, the
//   request is given up with what needs no allocation and the host's error
//   is raised once the wait has ended.
CommOutcome waitForRequest(MPI_Request* request, MPI_Status* status, LabRank peer, int kind, int skipDeadlockCheck,
                           ErrorChecking* checker, const KeepAlive& keepAlive = KeepAlive());

// The same for a nonblocking collective on the set whose checker is given:
// peer kAllLabs (it ends once any other lab is idle), no deadlock check. A
// collective cannot be cancelled, so one broken off is only tested for up to
// a second and then abandoned with keepAlive; the caller marks the set's
// collective communicator broken.
CommOutcome waitForCollective(MPI_Request* request, int kind, ErrorChecking* checker,
                              const KeepAlive& keepAlive = KeepAlive());

// Cancels every request that is not MPI_REQUEST_NULL and completes them with
// bounded tests (up to a second for all together); what is still pending is
// abandoned with keepAlive. Returns the last non-zero MPI_Cancel code (0 when
// none). Never blocks for longer and never raises.
int cancelAndComplete(MPI_Request* requests, int count, const KeepAlive& keepAlive);

// --- request group of one non-blocking send -----------------------------------
// Index 0 is the header, index j + 1 data message j. Always held through a
// shared pointer; neither copied nor moved (MPI and the set hold the
// addresses of its requests).
class RequestHandles {
public:
    // Keeps header, payload and set, and an owner of the send buffers for the
    // requests' registration (see TransferBuffers). All requests start as
    // MPI_REQUEST_NULL.
    RequestHandles(int count, std::shared_ptr<Message> header, std::shared_ptr<Payload> payload,
                   LabCommunicatorsPtr set, const kyArray* array = nullptr);
    ~RequestHandles();
    RequestHandles(const RequestHandles&) = delete;
    RequestHandles& operator=(const RequestHandles&) = delete;

    // MPI_Waitall of every request; after a failure what did not complete is
    // cancelled and completed (bounded).
    CommOutcome waitAll();
    // waitForRequest on each request in turn; after the first failure the
    // rest are cancelled and completed (bounded).
    CommOutcome waitAllPolling(LabRank peer, int kind, int skipDeadlockCheck);
    // Cancels and completes (bounded) every request; {last non-zero cancel
    // code, 0}.
    CommOutcome cancelAll();

    // Called by the sender: a message could not be started. The first code
    // is kept; waitAll and waitAllPolling then cancel what was started and
    // report {code, 0}, so a failed start never passes for success.
    void setStartError(int code);
    int getStartError() const { return startError_; }

    MPI_Request* getRequests() { return requests_; }
    int getCount() const { return count_; }
    bool isActive() const { return active_; }
    // Registers every request with the set, in index order.
    void registerRequests();

private:
    void unregisterRequests();

    MPI_Request* requests_;
    int count_;
    bool active_ = true;
    int startError_ = 0;
    std::shared_ptr<Message> header_;
    std::shared_ptr<Payload> payload_;
    LabCommunicatorsPtr set_;
    KeepAlive keepAlive_;
};
typedef std::shared_ptr<RequestHandles> RequestHandlesPtr;

// --- method objects -------------------------------------------------------------
class LabCommunicationMethod {
public:
    virtual ~LabCommunicationMethod() = default;
    // Drops whatever this method may have left behind on the set.
    virtual void discardPending(LabCommunicatorsPtr set);

protected:
    LabCommunicationMethod() = default;
    LabCommunicationMethod(const LabCommunicationMethod&) = delete;
    LabCommunicationMethod& operator=(const LabCommunicationMethod&) = delete;
};

// Byte counters are set to 0 and accumulated by the callee.
class LabSender : public LabCommunicationMethod {
public:
    // To the numDestinations labs from destinations on, in that order.
    virtual void send(CommOutcome& outcome, const kyArray* data, const LabRank* destinations,
                      std::size_t numDestinations, int tag, const LabCommunicatorsPtr& set,
                      std::uint64_t& bytesSent) = 0;
};

class LabISender : public LabCommunicationMethod {
public:
    virtual void isend(RequestHandlesPtr& result, const kyArray* data, LabRank destination, int tag,
                       LabCommunicatorsPtr set, std::uint64_t& bytesSent) = 0;
};

// On success array is the received array (the caller owns it), source and
// tag the actual ones; on failure array is not written.
class LabReceiver : public LabCommunicationMethod {
public:
    virtual void receive(CommOutcome& outcome, kyArray*& array, LabRank& source, int& tag,
                         const LabCommunicatorsPtr& set, std::uint64_t& bytesReceived) = 0;
};

// destination or source kNoLab leaves out that half. On success array is the
// received array (an empty 0-by-0 double without source).
class LabSendReceiver : public LabCommunicationMethod {
public:
    virtual void sendReceive(CommOutcome& outcome, LabRank destination, LabRank source, int tag, const kyArray* data,
                             kyArray*& array, LabCommunicatorsPtr set, std::uint64_t& bytesSent,
                             std::uint64_t& bytesReceived) = 0;
};

class LabBarrier : public LabCommunicationMethod {
public:
    virtual void barrier(CommOutcome& outcome, LabCommunicatorsPtr set) = 0;
};

// data is read at the root only; on success array is the broadcast array
// (the root's shares its data with data).
class LabBroadcaster : public LabCommunicationMethod {
public:
    virtual void broadcast(CommOutcome& outcome, const kyArray* data, LabRank root, kyArray*& array,
                           LabCommunicatorsPtr set) = 0;
};

class LabProber : public LabCommunicationMethod {
public:
    virtual void probe(CommOutcome& outcome, LabRank& source, int& tag, bool& found, LabCommunicatorsPtr set) = 0;
};

// A method set. The method objects stay owned by the set.
class LabCommMethods {
public:
    virtual ~LabCommMethods() = default;
    virtual LabSender* getSender() = 0;
    virtual LabISender* getISender() = 0;
    virtual LabReceiver* getReceiver() = 0;
    virtual LabSendReceiver* getSendReceiver() = 0;
    virtual LabBarrier* getBarrier() = 0;
    virtual LabBroadcaster* getBroadcaster() = 0;
    virtual LabProber* getProber() = 0;

protected:
    LabCommMethods() = default;
    LabCommMethods(const LabCommMethods&) = delete;
    LabCommMethods& operator=(const LabCommMethods&) = delete;
};

// --- array collectives ------------------------------------------------------------
// labReduce, labAllReduce, labGather, labAllGather and labScatter: an
// extension beside the specified method objects, with a method object of its
// own per method set (blockingCollectives(), pollingCollectives()).
//
// Every call starts with one agreement step, a small elementwise maximum
// over the labs of what each lab passed (the call, the operation, the root,
// class and size of the value, and its own refusal of its arguments), so that
// every lab learns the same things before any data moves:
// - a refusal anywhere, or labs that disagree on the call, the operation or
//   the root, end the call on every lab with nothing else sent;
// - when every lab's value is a full numeric or logical array of one class
//   and size (the root's cell elements for a scatter), the raw elements move:
//   through MPI's own collectives in the blocking set, through a tree of
//   interruptible raw messages in the polling set;
// - anything else moves as transfers (header and data messages, the
//   packers' encoding) along a tree, through the method set's own sender
//   and receiver.
// All of it runs on the set's three collective communicators, never on the
// ones user messages use.

enum class CollectiveKind : std::int32_t { Reduce = 1, AllReduce = 2, Gather = 3, AllGather = 4, Scatter = 5 };

enum class ReduceOp : std::int32_t { None = 0, Sum = 1, Prod = 2, Max = 3, Min = 4, And = 5, Or = 6, Function = 7 };

// Why a call is refused on every lab; a larger code wins when several labs
// refuse. The first four are one lab's own refusal of its arguments, the
// others come out of the agreement.
enum class CollectiveRefusal : std::int32_t {
    None = 0,
    UnknownOp = 1,
    BadRoot = 2,
    BadClass = 3,
    BadScatterCell = 4,
    DifferentCalls = 5,
    DifferentRoots = 6,
    DifferentValues = 7,
    // A lab failed inside the call (a value it could not unpack, an
    // operation that raised); the others completed their part of it.
    LabFailed = 8,
};

// One lab's part of a call, as the front end read it.
struct CollectiveCall {
    CollectiveKind kind = CollectiveKind::AllReduce;
    ReduceOp op = ReduceOp::None;
    // The host's function value for ReduceOp::Function: called through the
    // interpreter as feval(function, a, b).
    const kyArray* function = nullptr;
    // Reduce, Gather and Scatter; 0 for the others.
    LabRank root = 0;
    // The value (for a scatter the root's cell; null elsewhere).
    const kyArray* data = nullptr;
    // This lab's own refusal of its arguments.
    CollectiveRefusal refusal = CollectiveRefusal::None;
};

// What the agreement step found: the winning refusal and the lab (rank) it
// came from (kNoLab for the refusals that all labs found together).
struct CollectiveAgreement {
    CollectiveRefusal refusal = CollectiveRefusal::None;
    LabRank refusingLab = kNoLab;
    // For LabFailed: the identifier of the failed lab's error (may be empty).
    std::string failedIdentifier;
};

class LabCollectives : public LabCommunicationMethod {
public:
    // On success result is this lab's result (the caller owns it): the
    // combination, the cell of every lab's value, this lab's element, or an
    // empty 0-by-0 double where the call gives nothing. A refusal found by
    // the agreement leaves result unwritten with outcome {0, 0}. bytes: the
    // bytes this lab put on the wire for data.
    virtual void run(CommOutcome& outcome, const CollectiveCall& call, kyArray*& result, CollectiveAgreement& agreement,
                     LabCommunicatorsPtr set, std::uint64_t& bytes) = 0;
};

// The most dimensions an array a built-in operation combines may have.
constexpr int kMaxCombinedDims = 16;

// Whether a built-in operation (not Function) can combine arrays like data:
// full numeric or logical arrays of at most kMaxCombinedDims dimensions, of a class the
// operation takes (sum, prod, max, min: numeric, complex too, and logical,
// whose sums and products are doubles; and, or: logical).
bool collectiveCanCombine(ReduceOp op, const kyArray* data);

LabCollectives* blockingCollectives();
LabCollectives* pollingCollectives();
// blocking while deadlock detection is off, polling while it is on.
LabCollectives* currentCollectives();

// The two method sets, built on first use, never destroyed.
LabCommMethods* blockingMethods();
LabCommMethods* pollingMethods();
// The set the lab functions use now: blocking while deadlock detection is
// off, polling while it is on.
LabCommMethods* currentMethods();

// Throws away every transfer still waiting on the current lab communicator
// set (printing a warning for each), then runs a barrier on its header
// communicator. Also tests the abandoned requests again. Returns the
// barrier's MPI code.
int discardAllPending();

// The return to running after a failure: the current set's checker leaves
// the idle state and, while detection is on, every transfer still waiting on
// the set is thrown away (discardAllPending). Collective over the set.
// Returns the MPI code of the discard's barrier (MPI_SUCCESS when there was
// none).
int returnToRunning();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
