#include "hostsupport/profiler_view.hpp"

#if defined(_WIN32)
#include <windows.h>
#include <psapi.h>
#else
#include <dlfcn.h>
#endif

namespace qvhostsupport {
namespace {

// The address of name among what the process has loaded.
#if defined(_WIN32)
// Windows has no global symbol scope: every module is asked, in load order.
void* findLoadedSymbol(const char* name) {
    HMODULE modules[512];
    DWORD bytes = 0;
    if (!K32EnumProcessModules(GetCurrentProcess(), modules, sizeof modules, &bytes)) return nullptr;
    const DWORD count = bytes / sizeof(HMODULE) < 512 ? bytes / sizeof(HMODULE) : 512;
    for (DWORD i = 0; i < count; ++i) {
        if (FARPROC address = GetProcAddress(modules[i], name)) return reinterpret_cast<void*>(address);
    }
    return nullptr;
}
#else
void* findLoadedSymbol(const char* name) { return dlsym(RTLD_DEFAULT, name); }
#endif

}  // namespace

int shownLab(int labRank) { return labRank >= 0 ? labRank + 1 : labRank; }

std::optional<int> profilerNumLabs(int (*registeredNumLabs)(), bool mpiIsInitialised) {
    if (registeredNumLabs != nullptr) return registeredNumLabs();
    if (!mpiIsInitialised) return std::nullopt;
    // The gateway re-exports MPI under the standard names, loaded globally.
    using CommSize = int (*)(int comm, int* size);
    auto commSize = reinterpret_cast<CommSize>(findLoadedSymbol("MPI_Comm_size"));
    constexpr int kMpiCommWorld = 0x44000000;
    int size = 0;
    if (commSize == nullptr || commSize(kMpiCommWorld, &size) != 0) return std::nullopt;
    return size;
}

}  // namespace qvhostsupport
