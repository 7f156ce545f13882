// Common base of the gateway's objects that live on the host's allocator
// (messages, payloads, error checkers, log sinks, the log manager).
#ifndef QVMPI_COMMON_MPI_BASE_OBJECT_HPP
#define QVMPI_COMMON_MPI_BASE_OBJECT_HPP

#include <cstddef>
#include <memory>
#include <new>
#include <utility>

#include "host/ut.hpp"

// Allocation goes through the class's operator new, so create these objects
// with new (std::shared_ptr<T>(new T(...))), or with makeHostShared, never
// with std::make_shared, which would bypass the host allocator.
class MpiBaseObject {
public:
    virtual ~MpiBaseObject() = default;

    static void* operator new(std::size_t bytes) { return utMallocWithCheck(bytes); }
    static void operator delete(void* pointer) noexcept { utFree(pointer); }

protected:
    MpiBaseObject() = default;
    MpiBaseObject(const MpiBaseObject&) = default;
    MpiBaseObject& operator=(const MpiBaseObject&) = default;
};

// A standard allocator over the host's allocator (utMallocWithCheck, which
// raises a host error when out of memory, and utFree).
template <typename T>
struct HostAllocator {
    typedef T value_type;

    HostAllocator() = default;
    template <typename U>
    HostAllocator(const HostAllocator<U>&) noexcept {}

    T* allocate(std::size_t n) {
        if (n > std::size_t(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(utMallocWithCheck(n * sizeof(T)));
    }
    void deallocate(T* pointer, std::size_t) noexcept { utFree(pointer); }
};

template <typename T, typename U>
bool operator==(const HostAllocator<T>&, const HostAllocator<U>&) noexcept {
    return true;
}
template <typename T, typename U>
bool operator!=(const HostAllocator<T>&, const HostAllocator<U>&) noexcept {
    return false;
}

// A new T and its shared-pointer control block in one block from the host
// allocator (std::shared_ptr<T>(new T(...)) makes two allocations, one of
// them outside the host allocator).
template <typename T, typename... Args>
std::shared_ptr<T> makeHostShared(Args&&... args) {
    return std::allocate_shared<T>(HostAllocator<T>(), std::forward<Args>(args)...);
}

#endif
