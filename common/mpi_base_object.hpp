// Common base of the gateway's objects that live on the host's allocator
// (messages, payloads, error checkers, log sinks, the log manager).
#ifndef QVMPI_COMMON_MPI_BASE_OBJECT_HPP
#define QVMPI_COMMON_MPI_BASE_OBJECT_HPP

#include <cstddef>

#include "host/ut.hpp"

// Allocation goes through the class's operator new, so create these objects
// with new (std::shared_ptr<T>(new T(...))), not std::make_shared, which would
// bypass the host allocator.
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

#endif
