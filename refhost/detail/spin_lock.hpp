// A lock for the small-array cache, taken twice for every small array the
// host creates and frees: an atomic flag, one exchange to take and one store
// to give back, where a mutex costs two atomic operations and two calls. Held
// only for a few loads and stores, so a thread that finds it taken spins
// briefly, then yields its time slice until it is free. Constant-initialised
// and trivially destructible, like the caches it guards.
#ifndef QVMPI_REFHOST_DETAIL_SPIN_LOCK_HPP
#define QVMPI_REFHOST_DETAIL_SPIN_LOCK_HPP

#include <atomic>
#include <thread>

namespace qvhost::detail {

class SpinLock {
public:
    constexpr SpinLock() = default;
    SpinLock(const SpinLock&) = delete;
    SpinLock& operator=(const SpinLock&) = delete;

    void lock() noexcept {
        while (taken_.exchange(true, std::memory_order_acquire)) waitUntilFree();
    }
    void unlock() noexcept { taken_.store(false, std::memory_order_release); }

private:
    // Reads only, so that the waiting thread does not take the flag's cache
    // line from the holder.
    void waitUntilFree() const noexcept {
        for (int spins = 0; taken_.load(std::memory_order_relaxed); ++spins) {
            if (spins >= 64) std::this_thread::yield();
        }
    }

    std::atomic<bool> taken_{false};
};

}  // namespace qvhost::detail

#endif
