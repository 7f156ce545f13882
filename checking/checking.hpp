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

}  // namespace QvMPI
}  // namespace Tavrix

#endif
