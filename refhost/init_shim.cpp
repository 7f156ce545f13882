// An init shim: it defines MPI_Init, MPI_Init_thread and MPI_Finalize so that
// an MPI program linked against the gateway (or a program linked against
// MPICH, with the gateway and this shim preloaded ahead of it) has its MPI
// initialised and finalised through the reference host, as a host module
// finds it: the host's mpiInit loads and initialises MPI, mpiFinalize ends
// it. Every other MPI call of the program goes to the gateway's exports.
//
// The gateway's own calls of these three functions bind to its own exports,
// so they reach MPICH and not these definitions.
#include <mpi.h>

#include <cstdio>

#include "qvmpi/refhost.hpp"

namespace {

int failed(const char* step, const char* message) {
    std::fprintf(stderr, "init shim: %s failed: %s\n", step, message);
    return MPI_ERR_OTHER;
}

int initialiseThroughHost() {
    try {
        qvhost::mpiInit();
    } catch (const qvhost::HostError& error) {
        return failed("mpiInit", error.what());
    }
    return MPI_SUCCESS;
}

}  // namespace

extern "C" {

// MPI_Init asks for the gateway's level (MPI_THREAD_FUNNELED unless
// QVMPI_THREAD_LEVEL says otherwise).
__attribute__((visibility("default"))) int MPI_Init(int*, char***) { return initialiseThroughHost(); }

// The gateway asks MPI for the level the program asks for; the level MPI
// provides is reported as MPI reports it.
__attribute__((visibility("default"))) int MPI_Init_thread(int*, char***, int required, int* provided) {
    try {
        qvhost::setMpiThreadLevel(required);
    } catch (const qvhost::HostError& error) {
        return failed("asking for the thread level", error.what());
    }
    const int code = initialiseThroughHost();
    if (code != MPI_SUCCESS) return code;
    return MPI_Query_thread(provided);
}

__attribute__((visibility("default"))) int MPI_Finalize() {
    try {
        qvhost::mpiFinalize();
    } catch (const qvhost::HostError& error) {
        return failed("mpiFinalize", error.what());
    }
    return MPI_SUCCESS;
}

}  // extern "C"
