/*
 * Keeps the parent communicator and tells its registered owners when it changes. A session start
 * or end reaches setCommunicator, which has owners drop what they derived, disconnects the old
 * parent, duplicates the new one and lets owners rebuild.
 */
#include "comms/communicators.hpp"

#include <algorithm>

#include "comms/ports.hpp"
#include "gateway/base/mpi_check.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {
char portNameBuffer[kPortNameLength] = {};
bool portIsOpen = false;
}  // namespace

char* portName() { return portNameBuffer; }
bool& portOpen() { return portIsOpen; }

Communicators* getCommunicators() {
    static CommunicatorsImpl* registry = new CommunicatorsImpl();
    return registry;
}

CommunicatorsImpl::CommunicatorsImpl() : communicator_(MPI_COMM_SELF) { addParallelListener(this); }

CommunicatorsImpl::~CommunicatorsImpl() { removeParallelListener(this); }

void CommunicatorsImpl::addOwner(CommunicatorOwner* owner) { owners_.push_back(owner); }

void CommunicatorsImpl::removeOwner(CommunicatorOwner* owner) {
    // Removes every occurrence of the pointer; an owner that was never added changes nothing.
    owners_.erase(std::remove(owners_.begin(), owners_.end(), owner), owners_.end());
}

void CommunicatorsImpl::releaseCommunicator() {
    // Owners go first, while the parent still exists. They must not add or remove owners from this
    // callback, which would invalidate the loop's iterators.
    for (CommunicatorOwner* owner : owners_) owner->communicatorReleased();
    disconnectCommunicator(communicator_);
}

void CommunicatorsImpl::setCommunicator(MPI_Comm comm) {
    // Compares handles, not groups: a different handle over the same processes still causes a full
    // rebuild.
    if (comm == communicator_) return;
    releaseCommunicator();
    dupCommunicator(comm, communicator_);
    // Owners receive the caller's handle, not communicator_.
    for (CommunicatorOwner* owner : owners_) owner->communicatorChanged(comm);
}

MPI_Comm CommunicatorsImpl::getCommunicator() { return communicator_; }

void CommunicatorsImpl::parallelSessionStarted() { setCommunicator(MPI_COMM_WORLD); }

void CommunicatorsImpl::parallelSessionEnded() {
    setCommunicator(MPI_COMM_NULL);
    if (portIsOpen) {
        // Returned, not fatal: the close's result is not examined.
        closePortReturningErrors(portNameBuffer);
        portIsOpen = false;
    }
}

}  // namespace QvMPI
}  // namespace Tavrix
