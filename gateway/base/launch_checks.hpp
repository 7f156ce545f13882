// What the launcher's environment says about the job, against what MPI says:
// a start that made every process a job of its own, and a job with more labs
// than its Slurm allocation has tasks.
#ifndef QVMPI_GATEWAY_BASE_LAUNCH_CHECKS_HPP
#define QVMPI_GATEWAY_BASE_LAUNCH_CHECKS_HPP

#include <string>

namespace Tavrix {
namespace QvMPI {

// Looks up an environment variable; null when it is not set.
using EnvironmentLookup = const char* (*)(const char* name);

// The warning for a process whose MPI world has worldSize labs while its
// launcher says it started more processes as one job; empty when they agree.
std::string notOneJobWarning(int worldSize, EnvironmentLookup lookup);

// The warning for a job under Slurm with more labs than its allocation has
// tasks (or, started by srun itself, other than srun's tasks); empty when
// there is no Slurm, or the counts agree.
std::string allocationWarning(int worldSize, EnvironmentLookup lookup);

// Writes, once per process, the warning that applies to this lab at the
// first initialisation: every process of a split start says it is alone;
// the allocation's warning is said by lab 1 only.
void warnAboutLaunch(int worldSize, int worldRank);

}  // namespace QvMPI
}  // namespace Tavrix

#endif
