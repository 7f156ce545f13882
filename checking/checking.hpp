// Error checking: the per-set error checker with distributed deadlock
// detection, the for-drange ban and the idle-state protocol.
//
// Every lab communicator set owns one ErrorChecking object. Communication
// methods ask it whether they may start (checkCanCommunicate) and, in the
// polling method set, bracket every wait with beginWait / checkWait / endWait.
// Deadlock detection and idle checking are switched on and off together for
// every checker of the process (setDeadlockDetectionDisabled); the switch is
// off when the library starts.
#ifndef QVMPI_CHECKING_CHECKING_HPP
#define QVMPI_CHECKING_CHECKING_HPP

#include <mpi.h>

#include <cstdint>
#include <string>

#include "common/mpi_base_object.hpp"
#include "common/types.hpp"

namespace Tavrix {
namespace QvMPI {

class ErrorChecking : public MpiBaseObject {
public:
    ~ErrorChecking() override = default;

    // A wait on one request starts. peer is the lab waited for (kAnyLab for a
    // receive from any lab, kAllLabs for a collective, which is checked with
    // skipDeadlockCheck 1 only and ends once any other lab is idle); kind is
    // SendWait (29999) or ReceiveWait (30000).
    virtual void beginWait(LabRank peer, int kind) = 0;
    // Called repeatedly during the wait (about once a millisecond). Returns
    // PeerIdle, SelfIdle or Deadlock when the wait must be broken off, None
    // otherwise. skipDeadlockCheck = 1 checks the idle state only.
    virtual FailReason checkWait(int skipDeadlockCheck) = 0;
    // The wait has ended (completed or broken off).
    virtual void endWait() = 0;
    // Before a communication starts: InForDrange inside a for-drange loop,
    // SelfIdle while switched on and this lab is idle (this takes precedence),
    // None otherwise.
    virtual FailReason checkCanCommunicate() = 0;
    // Leave the idle state (collective over the set). The communication
    // methods' returnToRunning calls this, then throws away every transfer
    // still waiting on the set.
    virtual void setRunning() = 0;
    // Enter the idle state and tell the other labs of the set.
    virtual void setIdle() = 0;
    // 1 switches this checker off, 0 on. A change runs the idle protocol's
    // collective reset, so all labs of the set must switch together.
    virtual void setDisabled(int disabled) = 0;

protected:
    ErrorChecking() = default;
    ErrorChecking(const ErrorChecking&) = delete;
    ErrorChecking& operator=(const ErrorChecking&) = delete;
};

// A new checker for the set whose communicator is comm (not MPI_COMM_NULL).
// The caller owns it (delete it through ErrorChecking). It makes two private
// duplicates of comm and is switched on at once when detection is on, which
// is collective over comm. MPI failures raise "default:mpi:error" for the
// rank and size queries, "kelmor:labFcns:distdeadlock" or "kelmor:idleCheck"
// for the rest.
ErrorChecking* createErrorChecking(MPI_Comm comm);

// True while distributed deadlock detection and idle checking are off (the
// initial state); the front end then uses the blocking method set.
bool isDeadlockDetectionDisabled();

// 1 switches detection off for every checker of the process, 0 on, in the
// order the checkers were created. Collective over every set's communicator.
void setDeadlockDetectionDisabled(int disabled);

// --- Waits of every kind (an extension beside the detector above) ----------------
//
// The detector above follows sends and receives that wait on one lab. Beside
// it, every wait of the polling set reports what the lab is in (a lab
// function, with its partner or, for a collective, its set, its number on
// the set and its root) to a job-wide board. A lab waiting in a collective
// asks every lab what it is in, twice, and when both answers show the same
// waits that can never all complete (labs in different collectives, a
// collective against a send or a receive, cycles across sets), every lab of
// them ends its wait with Deadlock and a description of what its partners
// are in. A lab that does not answer (it computes) is never judged blocked.

// What a lab is in while it waits; the values of the lab functions' log
// kinds (30003 for a send-receive, which has no log kind of its own).
enum class WaitActivity : std::int32_t {
    None = 0,
    Send = 29999,
    Receive = 30000,
    Barrier = 30001,
    Broadcast = 30002,
    SendReceive = 30003,
    Reduce = 30005,
    AllReduce = 30006,
    Gather = 30007,
    AllGather = 30008,
    Scatter = 30009,
};

// Declares, for as long as it lives, that the waits of this lab belong to
// one call of a lab function on the set checker belongs to (root: a rank
// of the set, kNoLab where the call has none). A collective counts itself
// on its set, so that labs can tell one call from the next. Does nothing
// while detection is off, and nothing when a scope is active already.
class WaitActivityScope {
public:
    WaitActivityScope(ErrorChecking* checker, WaitActivity activity, LabRank root = kNoLab);
    ~WaitActivityScope();
    WaitActivityScope(const WaitActivityScope&) = delete;
    WaitActivityScope& operator=(const WaitActivityScope&) = delete;

private:
    bool isActive_ = false;
};

// The wait loop's hooks, beside the checker's own: a wait on request begins
// (peer and kind as for beginWait), is checked (about once a millisecond;
// Deadlock ends it), ends. They do nothing while detection is off.
void boardWaitBegins(ErrorChecking* checker, LabRank peer, int kind);
FailReason boardCheckWait();
void boardWaitEnds();

// The description of the last Deadlock the board found, for the error:
// "labAllReduce: lab 3 is in labBarrier". Empty when the last wait's
// Deadlock (if any) came from the detector of sends and receives.
const std::string& boardVerdictText();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
