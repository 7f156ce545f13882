// A lab that leaves after a failed communication ends the whole job.
//
// When a lab or a machine of a job is gone (its link down, its power off),
// the labs that notice get an MPI error or a wait past its time limit, and
// then usually leave without finalising MPI. MPICH's launcher would then wait
// for ever for its proxy on the lost machine; MPI_Abort makes it end the job
// on every machine it can reach. So, once a lab function has raised such a
// failure to the host, a lab of a job of several that exits without
// mpiFinalize calls MPI_Abort on its way out, after saying why.
#ifndef QVMPI_GATEWAY_BASE_FAILED_LAB_EXIT_HPP
#define QVMPI_GATEWAY_BASE_FAILED_LAB_EXIT_HPP

namespace Tavrix {
namespace QvMPI {

// Called where a communication failure (an MPI error, a wait past its time
// limit) is raised to the host.
void noteCommunicationFailure();

// Called at the first initialisation: arms the exit hook (once per process).
void armFailedLabExit();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
