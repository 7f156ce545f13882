// A mutex for the host's caches, which are constant-initialised and never
// destroyed (so objects freed by other static destructors at exit still find
// them): std::mutex where it is both constexpr-constructible and trivially
// destructible; on Windows, where MinGW's std::mutex is neither, a slim
// reader/writer lock, which is both.
#ifndef QVMPI_REFHOST_DETAIL_CONSTANT_MUTEX_HPP
#define QVMPI_REFHOST_DETAIL_CONSTANT_MUTEX_HPP

#if defined(_WIN32)
#include <windows.h>
#else
#include <mutex>
#endif

namespace qvhost::detail {

#if defined(_WIN32)
class ConstantMutex {
public:
    constexpr ConstantMutex() = default;
    ConstantMutex(const ConstantMutex&) = delete;
    ConstantMutex& operator=(const ConstantMutex&) = delete;
    void lock() noexcept { AcquireSRWLockExclusive(&lock_); }
    void unlock() noexcept { ReleaseSRWLockExclusive(&lock_); }

private:
    SRWLOCK lock_ = SRWLOCK_INIT;
};
#else
using ConstantMutex = std::mutex;
#endif

}  // namespace qvhost::detail

#endif
