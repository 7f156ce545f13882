#include "comms/communicators.hpp"

#include <algorithm>

#include "comms/ports.hpp"
#include "gateway/mpi_check.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {
char portNameBuffer[kPortNameLength] = {};
bool portIsOpen = false;
}  // namespace

char* portName() { return portNameBuffer; }
bool& portOpen() { return portIsOpen; }

bool isSpecialCommunicator(MPI_Comm comm) {
    return comm == MPI_COMM_NULL || comm == MPI_COMM_WORLD || comm == MPI_COMM_SELF;
}

void dupCommunicator(MPI_Comm src, MPI_Comm& dst) {
    if (src == MPI_COMM_NULL) {
        dst = MPI_COMM_NULL;
        return;
    }
    mpiCheck(MPI_Comm_dup(src, &dst));
    mpiCheck(MPI_Errhandler_set(dst, MPI_ERRORS_RETURN));
}

void disconnectCommunicator(MPI_Comm& comm) {
    if (isSpecialCommunicator(comm)) return;
    mpiCheck(MPI_Comm_disconnect(&comm));
}

bool isTruncation(int code) noexcept {
    int errorClass = MPI_SUCCESS;
    return MPI_Error_class(code, &errorClass) == MPI_SUCCESS && errorClass == MPI_ERR_TRUNCATE;
}

void discardWaitingMessages(MPI_Comm comm, int tag) noexcept {
    if (comm == MPI_COMM_NULL) return;
    for (;;) {
        // The first probe may only make MPI progress; the second counts.
        int flag = 0;
        MPI_Status status;
        MPI_Iprobe(MPI_ANY_SOURCE, tag, comm, &flag, &status);
        if (MPI_Iprobe(MPI_ANY_SOURCE, tag, comm, &flag, &status) != MPI_SUCCESS || !flag) return;
        const int code = MPI_Recv(nullptr, 0, MPI_BYTE, status.MPI_SOURCE, status.MPI_TAG, comm, &status);
        if (code != MPI_SUCCESS && !isTruncation(code)) return;
    }
}

Communicators* getCommunicators() {
    static CommunicatorsImpl* registry = new CommunicatorsImpl();
    return registry;
}

CommunicatorsImpl::CommunicatorsImpl() : communicator_(MPI_COMM_SELF) { addParallelListener(this); }

CommunicatorsImpl::~CommunicatorsImpl() { removeParallelListener(this); }

void CommunicatorsImpl::addOwner(CommunicatorOwner* owner) { owners_.push_back(owner); }

void CommunicatorsImpl::removeOwner(CommunicatorOwner* owner) {
    owners_.erase(std::remove(owners_.begin(), owners_.end(), owner), owners_.end());
}

void CommunicatorsImpl::releaseCommunicator() {
    for (CommunicatorOwner* owner : owners_) owner->communicatorReleased();
    disconnectCommunicator(communicator_);
}

void CommunicatorsImpl::setCommunicator(MPI_Comm comm) {
    if (comm == communicator_) return;
    releaseCommunicator();
    dupCommunicator(comm, communicator_);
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
