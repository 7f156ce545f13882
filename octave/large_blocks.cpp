// Large blocks kept warm and backed by huge pages.
//
// Warm. Octave's arrays take their data blocks from malloc, and glibc's
// malloc maps every block above its mmap threshold (128 KiB at first,
// rising with the blocks freed up to 32 MiB) from the kernel and unmaps it
// when the array is freed. A lab that receives big arrays again and again
// then has MPI write each one into fresh pages, which fault (and are cleared
// by the kernel) on first touch at a fraction of memory speed: Octave moved
// 64 MiB rows at a quarter of the reference host's bandwidth, which keeps
// freed large blocks for reuse. So, once the gateway is loaded, blocks up to
// 256 MiB come from the heap, where a freed block stays mapped and warm for
// the next array of about its size, and the heap returns free memory at its
// top to the kernel once that exceeds 512 MiB. Octave's arrays cannot take
// another allocator (Debian's Octave 7 builds them on std::allocator), so
// this is the C library's setting, for the whole process.
//
// Huge pages. MPI moves a large message between labs of one machine with one
// copy by the kernel from the sender's pages into the receiver's, and that
// copy spends as much time looking up and pinning the sender's pages as it
// spends copying when they are 4 KiB pages; with 2 MiB pages on both sides
// it ran 2.4 times as fast at 1 MiB and 1.8 times at 64 MiB here. So the
// memory of arrays from 1 MiB up that the module creates (received arrays,
// serialised streams) or hands to the gateway (the arguments of a call) is
// backed by huge pages: each 2 MiB stretch of address space that such an
// array touches (the heap's neighbouring blocks in its first and last
// stretch too), once the same range of memory has served such an array
// eight times: it is then advised for huge pages and collapsed into them,
// which copies what it holds into huge pages. Arrays sent or received again
// and again, whose blocks the heap hands out again, so sit in huge pages
// from their eighth transfer on, and a transfer of a block used fewer times
// costs what it did. Coming by a huge page is not free: the kernel may have
// to compact memory, and on a virtual machine whose host backs guest memory
// only when it is touched, free huge pages are slow to touch (here a
// collapse took about 4 ms per 2 MiB: 0.3 s once for the blocks of a 64 MiB
// ping-pong, won back by some 70 transfers). The heap grows in steps of
// 64 MiB of address space (untouched until used), so that the stretches of
// an array seldom straddle the boundary of two growth steps, which cannot be
// collapsed. Nothing changes when the system's huge pages are off ("never"),
// and collapsing stops for the process once the kernel has found no huge
// page eight times.
//
// Whoever set glibc's allocator otherwise (MALLOC_MMAP_THRESHOLD_,
// MALLOC_TRIM_THRESHOLD_, MALLOC_TOP_PAD_ or a glibc.malloc tunable in
// GLIBC_TUNABLES) keeps that setting, and arrays keep their small pages:
// there freed blocks may go back to the kernel at once, so the same range
// may not hold the same memory from one array to the next.
#include <malloc.h>
#include <sys/mman.h>

#include <array>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>

#include "octave/detail/octave_host.hpp"

namespace {

constexpr int kMmapThresholdBytes = 256 << 20;
constexpr int kTrimThresholdBytes = 512 << 20;
constexpr int kTopPadBytes = 64 << 20;

constexpr std::size_t kMinHugePageBackedBytes = std::size_t(1) << 20;
constexpr std::uintptr_t kHugePageBytes = std::uintptr_t(2) << 20;
// madvise's synchronous collapse into huge pages (<linux/mman.h>, Linux 6.1;
// glibc 2.36 does not name it). Older kernels refuse it with EINVAL.
constexpr int kMadvCollapse = 25;

constexpr int kUsesBeforeCollapse = 8;
constexpr int kMaxCollapseFailures = 8;

bool hugePageBacking = false;

// The ranges of 2 MiB stretches of the last large arrays, with the number of
// times each served one, to tell memory used again and again from memory
// used a few times. A range is collapsed at its eighth use and then left.
class RecentStretches {
public:
    void use(std::uintptr_t start, std::uintptr_t end) {
        const std::lock_guard<std::mutex> lock(mutex_);
        Entry* entry = find(start, end);
        if (entry == nullptr) {
            entries_[next_] = Entry{start, end, 1};
            next_ = (next_ + 1) % entries_.size();
            return;
        }
        if (entry->uses >= kUsesBeforeCollapse) return;  // collapsed already
        if (++entry->uses < kUsesBeforeCollapse || collapseFailures_ >= kMaxCollapseFailures) return;
        // Collapsed as far as it goes: a stretch that straddles two growth
        // steps of the heap, or lies partly outside it, stays as it is.
        void* const range = reinterpret_cast<void*>(start);
        (void)madvise(range, end - start, MADV_HUGEPAGE);
        if (madvise(range, end - start, kMadvCollapse) != 0 && (errno == EAGAIN || errno == ENOMEM)) {
            ++collapseFailures_;
        }
    }

private:
    struct Entry {
        std::uintptr_t start = 0;
        std::uintptr_t end = 0;
        int uses = 0;
    };

    Entry* find(std::uintptr_t start, std::uintptr_t end) {
        for (Entry& entry : entries_) {
            if (entry.start == start && entry.end == end) return &entry;
        }
        return nullptr;
    }

    std::mutex mutex_;
    std::array<Entry, 16> entries_{};
    std::size_t next_ = 0;
    int collapseFailures_ = 0;
};

RecentStretches recentStretches;

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

bool userTunedMalloc() {
    const char* tunables = std::getenv("GLIBC_TUNABLES");
    return isSet("MALLOC_MMAP_THRESHOLD_") || isSet("MALLOC_TRIM_THRESHOLD_") || isSet("MALLOC_TOP_PAD_") ||
           (tunables != nullptr && std::strstr(tunables, "glibc.malloc.") != nullptr);
}

// False when the system's transparent huge pages are off: a collapse would
// make them all the same.
bool hugePagesAllowed() {
    std::ifstream setting("/sys/kernel/mm/transparent_hugepage/enabled");
    std::string text;
    std::getline(setting, text);
    return setting && text.find("[never]") == std::string::npos;
}

}  // namespace

void qvoctave::keepLargeBlocksWarm() {
    static const bool kept = [] {
        if (userTunedMalloc()) return false;
        return mallopt(M_MMAP_THRESHOLD, kMmapThresholdBytes) == 1 &&
               mallopt(M_TRIM_THRESHOLD, kTrimThresholdBytes) == 1 && mallopt(M_TOP_PAD, kTopPadBytes) == 1;
    }();
    static const bool huge = kept && hugePagesAllowed();
    hugePageBacking = huge;
}

void qvoctave::backWithHugePages(const void* data, std::size_t bytes) {
    // A block from the mmap threshold up is mapped on its own and unmapped
    // when freed: its huge pages would not outlast it.
    if (!hugePageBacking || data == nullptr || bytes < kMinHugePageBackedBytes ||
        bytes >= std::size_t(kMmapThresholdBytes)) {
        return;
    }
    const auto address = reinterpret_cast<std::uintptr_t>(data);
    const std::uintptr_t start = address & ~(kHugePageBytes - 1);
    const std::uintptr_t end = (address + bytes + kHugePageBytes - 1) & ~(kHugePageBytes - 1);
    recentStretches.use(start, end);
}

void qvoctave::backWithHugePages(const octave_value& argument) {
    if (!hugePageBacking || !argument.isnumeric() || argument.iscomplex() || argument.issparse()) return;
    const std::size_t bytes = std::size_t(argument.byte_size());
    if (bytes >= kMinHugePageBackedBytes) backWithHugePages(argument.mex_get_data(), bytes);
}
