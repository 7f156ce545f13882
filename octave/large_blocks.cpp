// Large blocks kept warm. Octave's arrays take their data blocks from
// malloc, and glibc's malloc maps every block above its mmap threshold
// (128 KiB at first, rising with the blocks freed up to 32 MiB) from the
// kernel and unmaps it when the array is freed. A lab that receives big
// arrays again and again then has MPI write each one into fresh pages,
// which fault (and are cleared by the kernel) on first touch at a fraction
// of memory speed: Octave moved 64 MiB rows at a quarter of the reference
// host's bandwidth, which keeps freed large blocks for reuse.
//
// So, once the gateway is loaded, blocks up to 256 MiB come from the heap,
// where a freed block stays mapped and warm for the next array of about its
// size, and the heap returns free memory at its top to the kernel once that
// exceeds 512 MiB. Octave's arrays cannot take another allocator (Debian's
// Octave 7 builds them on std::allocator), so this is the C library's
// setting, for the whole process. Whoever set glibc's allocator otherwise
// (MALLOC_MMAP_THRESHOLD_, MALLOC_TRIM_THRESHOLD_ or a glibc.malloc tunable
// in GLIBC_TUNABLES) keeps that setting.
#include <malloc.h>

#include <cstdlib>
#include <cstring>

#include "octave/detail/octave_host.hpp"

namespace {

constexpr int kMmapThresholdBytes = 256 << 20;
constexpr int kTrimThresholdBytes = 512 << 20;

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool userTunedMalloc() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return isSet("MALLOC_MMAP_THRESHOLD_") || isSet("MALLOC_TRIM_THRESHOLD_") ||
           (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr);
}

}  // namespace

void qvoctave::keepLargeBlocksWarm() {
    static const bool tuned = [] {
        if (userTunedMalloc()) return false;
        return mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes) == 1 && mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes) == 1;
    }();
    (void)tuned;
}
