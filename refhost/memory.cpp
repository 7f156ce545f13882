// Host memory: the allocator behind array data blocks, utMallocWithCheck and
// kyMalloc, with two caches of freed blocks.
//
// Caches. Over plain malloc, a block above the C library's mmap threshold is
// fresh pages from the kernel, which page-fault (and are cleared by the
// kernel) as the data arrive, and whether a block of a few hundred KiB is one
// depends on the library's moving threshold (a page-aligned request just
// above it gets fresh pages every time). A host that receives arrays again
// and again would create each one at a fraction of memory speed. So, as an
// interpreter's allocator does, freed blocks are kept, their pages mapped and
// warm, and handed out again for a later request of the same or a slightly
// smaller size (the kept block is at most 1/8 larger than asked; the smallest
// that fits wins, the most recently kept among equals). Both caches are
// bounded; keeping a block beyond a bound frees the oldest kept ones first:
//  - medium blocks, 64 KiB to below 1 MiB: at most 16 blocks, 8 MiB in all
//    (smaller arrays are kept whole, their block with them, by the array
//    cache in array.cpp);
//  - large blocks, from 1 MiB: at most 8 blocks and 1.5 GiB in all, and a
//    block larger than 1.5 GiB is never kept. Eight, not fewer, because a
//    transfer of a cell frees its stream and one block per element each time.
//
// Alignment. Blocks of a page up to below 1 MiB start on a page boundary (as
// an interpreter's allocator aligns its larger blocks). MPI moves a
// rendezvous-sized message with one copy from the sender's block into the
// receiver's, and that copy slows down with the pages the two blocks span
// and, on some CPUs, to a fraction of its speed when the destination lies
// 1 to 63 bytes past the source modulo the page size; the C library's heap
// puts blocks at any 16-byte offset. Page-aligned blocks on both sides make
// every such copy the fast one. Blocks from 1 MiB come from calloc, whose
// fresh pages need no clearing; they are mapped 16 bytes into a page, the
// same offset on every lab.
//
// Every block is the C library's (malloc, calloc, posix_memalign), so
// freeBlock recognises a block to keep by its usable size
// (malloc_usable_size; _msize on Windows, where blocks are not page-aligned),
// and any block may still be freed by plain free. A zero-filled request
// served by a kept block is cleared with memset.
// Under AddressSanitizer kept blocks are poisoned, so a use after free is
// still reported, and so is an access past a reused block's requested size.
#include <malloc.h>

#include <array>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <type_traits>

#include "qvmpi/refhost.hpp"
#include "refhost/detail/constant_mutex.hpp"
#include "refhost/detail/host_state.hpp"
#include "refhost/detail/poisoning.hpp"

namespace qvhost::detail {
namespace {

#if defined(_WIN32)
std::size_t usableSize(void* block) noexcept { return _msize(block); }
#else
std::size_t usableSize(void* block) noexcept { return malloc_usable_size(block); }
#endif

constexpr std::size_t kPageBytes = 4096;
constexpr std::size_t kMinMediumBytes = std::size_t(64) << 10;
constexpr std::size_t kMinLargeBytes = std::size_t(1) << 20;

// Kept blocks of usable size MinBytes up to MaxBytes, oldest first, at most
// MaxBlocks of them and MaxBytes in all. Nothing here allocates, so the free
// path never re-enters the allocator.
template <std::size_t MinBytes, std::size_t MaxBlocks, std::size_t MaxBytes>
class BlockCache {
public:
    constexpr BlockCache() = default;

    static constexpr bool isKeepable(std::size_t usable) noexcept { return usable >= MinBytes && usable <= MaxBytes; }

    // A kept block of at least bytes and at most bytes + bytes / 8, taken out
    // of the cache; null when none fits.
    void* take(std::size_t bytes) noexcept {
        std::lock_guard<ConstantMutex> lock(mutex_);
        const std::size_t largest = bytes + bytes / 8;
        std::size_t best = count_;
        for (std::size_t i = count_; i-- > 0;) {
            const std::size_t usable = kept_[i].usable;
            if (usable >= bytes && usable <= largest && (best == count_ || usable < kept_[best].usable)) best = i;
        }
        if (best == count_) return nullptr;
        void* block = kept_[best].block;
        removeAt(best);
        QVHOST_UNPOISON(block, bytes);
        return block;
    }

    // Keeps a freed block of usable bytes, first freeing the oldest kept
    // blocks as the bounds require; false when the block is too large to keep.
    bool keep(void* block, std::size_t usable) noexcept {
        if (!isKeepable(usable)) return false;
        std::array<Kept, MaxBlocks> evicted;
        std::size_t evictedCount = 0;
        {
            std::lock_guard<ConstantMutex> lock(mutex_);
            while (count_ == MaxBlocks || keptBytes() + usable > MaxBytes) {
                evicted[evictedCount++] = kept_[0];
                removeAt(0);
            }
            QVHOST_POISON(block, usable);
            kept_[count_++] = Kept{block, usable};
        }
        // Unmapping takes a while; not under the lock.
        for (std::size_t i = 0; i < evictedCount; ++i) release(evicted[i]);
        return true;
    }

    void clear() noexcept {
        std::array<Kept, MaxBlocks> all;
        std::size_t allCount = 0;
        {
            std::lock_guard<ConstantMutex> lock(mutex_);
            for (std::size_t i = 0; i < count_; ++i) all[allCount++] = kept_[i];
            count_ = 0;
        }
        for (std::size_t i = 0; i < allCount; ++i) release(all[i]);
    }

    BlockCacheState state() const {
        std::lock_guard<ConstantMutex> lock(mutex_);
        BlockCacheState result;
        result.blocks = count_;
        result.bytes = keptBytes();
        result.minBlockBytes = MinBytes;
        result.maxBlocks = MaxBlocks;
        result.maxBytes = MaxBytes;
        return result;
    }

private:
    struct Kept {
        void* block = nullptr;
        std::size_t usable = 0;
    };

    // Under the lock.
    std::size_t keptBytes() const noexcept {
        std::size_t bytes = 0;
        for (std::size_t i = 0; i < count_; ++i) bytes += kept_[i].usable;
        return bytes;
    }

    void removeAt(std::size_t index) noexcept {
        for (std::size_t i = index + 1; i < count_; ++i) kept_[i - 1] = kept_[i];
        --count_;
    }

    static void release(const Kept& kept) noexcept {
        QVHOST_UNPOISON(kept.block, kept.usable);
        std::free(kept.block);
    }

    mutable ConstantMutex mutex_;
    std::array<Kept, MaxBlocks> kept_{};
    std::size_t count_ = 0;
};

using MediumBlockCache = BlockCache<kMinMediumBytes, 16, std::size_t(8) << 20>;
using LargeBlockCache = BlockCache<kMinLargeBytes, 8, (std::size_t(3) << 30) / 2>;
static_assert(MediumBlockCache::isKeepable(kMinLargeBytes - 1) && !LargeBlockCache::isKeepable(kMinLargeBytes - 1));

// Constant-initialised and never destroyed (so arrays freed by other static
// destructors at exit still find them); blocks kept at exit stay reachable
// from here, so the leak checker does not count them.
static_assert(std::is_trivially_destructible_v<MediumBlockCache>);
static_assert(std::is_trivially_destructible_v<LargeBlockCache>);
MediumBlockCache mediumBlocks;
LargeBlockCache largeBlocks;

void* takeKeptBlock(std::size_t size) noexcept {
    if (size >= kMinLargeBytes) return largeBlocks.take(size);
    if (size >= kMinMediumBytes) return mediumBlocks.take(size);
    return nullptr;
}

// A new block from the C library.
void* newBlock(std::size_t size, BlockFill fill) noexcept {
#if !defined(_WIN32)
    if (size >= kPageBytes && size < kMinLargeBytes) {
        void* block = nullptr;
        if (posix_memalign(&block, kPageBytes, size) != 0) return nullptr;
        if (fill == BlockFill::Zeroed) std::memset(block, 0, size);
        return block;
    }
#endif
    return fill == BlockFill::Zeroed ? std::calloc(size, 1) : std::malloc(size);
}

}  // namespace

void* allocateBlock(std::size_t bytes, BlockFill fill) noexcept {
    const std::size_t size = bytes == 0 ? 1 : bytes;
    if (void* block = takeKeptBlock(size)) {
        if (fill == BlockFill::Zeroed) std::memset(block, 0, size);
        return block;
    }
    return newBlock(size, fill);
}

void freeBlock(void* block) noexcept {
    if (block == nullptr) return;
    const std::size_t usable = usableSize(block);
    if (usable >= kMinLargeBytes ? largeBlocks.keep(block, usable) : mediumBlocks.keep(block, usable)) return;
    std::free(block);
}

}  // namespace qvhost::detail

namespace qvhost {

BlockCacheState mediumBlockCacheState() { return detail::mediumBlocks.state(); }

BlockCacheState largeBlockCacheState() { return detail::largeBlocks.state(); }

void releaseCachedBlocks() {
    detail::mediumBlocks.clear();
    detail::largeBlocks.clear();
}

}  // namespace qvhost
