/*
 * Keeps an atomic flag that a communication has failed and reads it in an atexit hook, which
 * aborts the job. Noting a failure only sets the flag; the abort also needs the hook registered
 * before the process exits.
 */
#include "gateway/base/failed_lab_exit.hpp"

#include <mpi.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>

#include "host/mpihost.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

std::atomic<bool> communicationFailed{false};

extern "C" void abortJobOfFailedLab() {
    if (!communicationFailed.load() || !mpiInitialized()) return;
    // Starts as finalised, so the hook aborts only when MPI clearly answers that it is not.
    int finalized = 1;
    if (MPI_Finalized(&finalized) != MPI_SUCCESS || finalized) return;
    int size = 1;
    int rank = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    if (size < 2) return;
    std::fprintf(stderr,
                 "QvMPI: lab %d leaves without mpiFinalize after a failed communication: it ends the job "
                 "(MPI_Abort), so that the launcher does not wait for a lab or machine that may be gone.\n",
                 rank + 1);
    std::fflush(stderr);
    MPI_Abort(MPI_COMM_WORLD, 1);
}

}  // namespace

void noteCommunicationFailure() { communicationFailed.store(true); }

void armFailedLabExit() {
    static const bool armed = std::atexit(abortJobOfFailedLab) == 0;
    (void)armed;
}

}  // namespace QvMPI
}  // namespace Tavrix
