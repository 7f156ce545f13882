// How both hosts show the profiler's message-passing records to users
// (mpiprofile('info')): records keep the gateway's 0-based lab ranks, the
// view shows lab indices as every other function does.
#ifndef QVMPI_HOSTSUPPORT_PROFILER_VIEW_HPP
#define QVMPI_HOSTSUPPORT_PROFILER_VIEW_HPP

#include <optional>

namespace qvhostsupport {

// A record's lab as users see it: rank + 1; -1 (no lab) and -2 (any lab, or
// every other lab for a broadcast's root) unchanged.
int shownLab(int labRank);

// The number of labs the view reports: the answer of the lab-count function
// the gateway registered at a session start, else, once MPI is initialised
// (a job that called mpiInit only), the size of MPI's world; nothing when
// neither is known.
std::optional<int> profilerNumLabs(int (*registeredNumLabs)(), bool mpiIsInitialised);

}  // namespace qvhostsupport

#endif
