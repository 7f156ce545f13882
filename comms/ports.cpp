// Joining jobs through MPI ports.
#include "comms/ports.hpp"

#include <cstring>

#include "comms/communicators.hpp"
#include "comms/world_errors_returned.hpp"
#include "gateway/base/mpi_check.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

constexpr const char* kPortFailed = "kelmor:mpigateway:openportfailed";

// One accept of a client job on portName with work as the local
// communicator (root 0); work becomes the merged communicator, this side first.
void acceptOne(const char* portName, MPI_Comm& work) {
    MPI_Comm inter = MPI_COMM_NULL;
    mpiCheck(callWithWorldErrorsReturned([&] { return MPI_Comm_accept(portName, MPI_INFO_NULL, 0, work, &inter); }),
             kPortFailed);
    MPI_Comm merged = MPI_COMM_NULL;
    mpiCheck(MPI_Intercomm_merge(inter, 0, &merged), kPortFailed);
    disconnectCommunicator(work);
    disconnectCommunicator(inter);
    work = merged;
}

// Installs work in the registry, which keeps its own duplicate.
void install(MPI_Comm& work) {
    getCommunicators()->setCommunicator(work);
    disconnectCommunicator(work);
}

}  // namespace

int closePortReturningErrors(const char* portName) {
    return callWithWorldErrorsReturned([&] { return MPI_Close_port(portName); });
}

std::string openPort() {
    // The name is written to a buffer of our own first, so that a failed
    // open leaves the registry's port (closed at the session end) as it was.
    char name[kPortNameLength] = {};
    mpiCheck(callWithWorldErrorsReturned([&] { return MPI_Open_port(MPI_INFO_NULL, name); }), kPortFailed);
    name[kPortNameLength - 1] = '\0';
    std::memcpy(portName(), name, kPortNameLength);
    portOpen() = true;
    return name;
}

void acceptConnections(const char* portName, int count) {
    MPI_Comm work = MPI_COMM_NULL;
    dupCommunicator(getCommunicators()->getCommunicator(), work);
    for (int i = 0; i < count; ++i) acceptOne(portName, work);
    install(work);
}

void connectToPort(const char* portName, int total) {
    MPI_Comm current = getCommunicators()->getCommunicator();
    MPI_Comm inter = MPI_COMM_NULL;
    mpiCheck(
        callWithWorldErrorsReturned([&] { return MPI_Comm_connect(portName, MPI_INFO_NULL, 0, current, &inter); }));
    MPI_Comm work = MPI_COMM_NULL;
    mpiCheck(MPI_Intercomm_merge(inter, 1, &work));
    disconnectCommunicator(inter);
    int size = 0;
    int rank = 0;
    mpiCheck(MPI_Comm_size(work, &size));
    mpiCheck(MPI_Comm_rank(work, &rank));
    for (int i = rank; i < total; ++i) acceptOne(portName, work);
    install(work);
}

}  // namespace QvMPI
}  // namespace Tavrix
