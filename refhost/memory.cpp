// Host memory: the allocator behind array data blocks, utMallocWithCheck and
// kyMalloc, with a cache of large blocks.
//
// Large-block cache. Over plain malloc, every block above the C library's
// mmap threshold is fresh pages from the kernel, which page-fault (and are
// cleared by the kernel) as the data arrive: a host that receives big arrays
// again and again would create each one at a fraction of memory speed. So,
// as an interpreter's allocator does, blocks of at least 1 MiB that are freed
// are kept, their pages mapped and warm, and handed out again for a later
// request of the same or a slightly smaller size (the kept block is at most
// 1/8 larger than asked; the smallest that fits wins, the most recently kept
// among equals). The cache is bounded: at most 8 blocks and 1.5 GiB in all;
// keeping a block beyond either bound frees the oldest kept ones first, and a
// block larger than 1.5 GiB is never kept. Eight, not fewer, because a
// transfer of a cell frees its stream and one block per element each time.
//
// Every block is the C library's (malloc, calloc), so freeBlock recognises a
// large one by its usable size (malloc_usable_size; _msize on Windows), and
// any block may still be freed by plain free. A zero-filled request served
// by a kept block is cleared with memset; a fresh one comes from calloc,
// which knows newly mapped pages are zero.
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

constexpr std::size_t kMinCachedBytes = std::size_t(1) << 20;
constexpr std::size_t kMaxCachedBlocks = 8;
constexpr std::size_t kMaxCachedBytes = (std::size_t(3) << 30) / 2;

// Kept blocks, oldest first. Nothing here allocates, so the free path never
// re-enters the allocator.
class LargeBlockCache {
public:
    constexpr LargeBlockCache() = default;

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
        if (usable > kMaxCachedBytes) return false;
        std::array<Kept, kMaxCachedBlocks> evicted;
        std::size_t evictedCount = 0;
        {
            std::lock_guard<ConstantMutex> lock(mutex_);
            while (count_ == kMaxCachedBlocks || keptBytes() + usable > kMaxCachedBytes) {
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
        std::array<Kept, kMaxCachedBlocks> all;
        std::size_t allCount = 0;
        {
            std::lock_guard<ConstantMutex> lock(mutex_);
            for (std::size_t i = 0; i < count_; ++i) all[allCount++] = kept_[i];
            count_ = 0;
        }
        for (std::size_t i = 0; i < allCount; ++i) release(all[i]);
    }

    LargeBlockCacheState state() const {
        std::lock_guard<ConstantMutex> lock(mutex_);
        LargeBlockCacheState result;
        result.blocks = count_;
        result.bytes = keptBytes();
        result.minBlockBytes = kMinCachedBytes;
        result.maxBlocks = kMaxCachedBlocks;
        result.maxBytes = kMaxCachedBytes;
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
    std::array<Kept, kMaxCachedBlocks> kept_{};
    std::size_t count_ = 0;
};

// Constant-initialised and never destroyed (so arrays freed by other static
// destructors at exit still find it); blocks kept at exit stay reachable
// from here, so the leak checker does not count them.
static_assert(std::is_trivially_destructible_v<LargeBlockCache>);
LargeBlockCache largeBlocks;

}  // namespace

void* allocateBlock(std::size_t bytes, BlockFill fill) noexcept {
    const std::size_t size = bytes == 0 ? 1 : bytes;
    if (size >= kMinCachedBytes) {
        if (void* block = largeBlocks.take(size)) {
            if (fill == BlockFill::Zeroed) std::memset(block, 0, size);
            return block;
        }
    }
    return fill == BlockFill::Zeroed ? std::calloc(size, 1) : std::malloc(size);
}

void freeBlock(void* block) noexcept {
    if (block == nullptr) return;
    const std::size_t usable = usableSize(block);
    if (usable >= kMinCachedBytes && largeBlocks.keep(block, usable)) return;
    std::free(block);
}

}  // namespace qvhost::detail

namespace qvhost {

LargeBlockCacheState largeBlockCacheState() { return detail::largeBlocks.state(); }

void releaseCachedBlocks() { detail::largeBlocks.clear(); }

}  // namespace qvhost
