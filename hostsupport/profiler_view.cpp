#include "hostsupport/profiler_view.hpp"

#include <dlfcn.h>

namespace qvhostsupport {

int shownLab(int labRank) { return labRank >= 0 ? labRank + 1 : labRank; }

std::optional<int> profilerNumLabs(int (*registeredNumLabs)(), bool mpiIsInitialised) {
    if (registeredNumLabs != nullptr) return registeredNumLabs();
    if (!mpiIsInitialised) return std::nullopt;
    // The gateway re-exports MPI under the standard names, loaded globally.
    using CommSize = int (*)(int comm, int* size);
    auto commSize = reinterpret_cast<CommSize>(dlsym(RTLD_DEFAULT, "MPI_Comm_size"));
    constexpr int kMpiCommWorld = 0x44000000;
    int size = 0;
    if (commSize == nullptr || commSize(kMpiCommWorld, &size) != 0) return std::nullopt;
    return size;
}

}  // namespace qvhostsupport
