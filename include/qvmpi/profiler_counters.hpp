// Counter classes used by the host profiler, exported from libqvmpi.so. Each
// holds one unsigned 64-bit count and nothing else.
#ifndef QVMPI_PROFILER_COUNTERS_HPP
#define QVMPI_PROFILER_COUNTERS_HPP

#include <cstdint>
#include <iosfwd>

#include "qvmpi/export.hpp"

class QVMPI_COUNTER_API svCallCount {
public:
    svCallCount();
    svCallCount(std::uint64_t value);  // NOLINT: converting on purpose
    svCallCount& operator=(std::uint64_t value);
    svCallCount& operator=(const svCallCount& other);
    operator std::uint64_t() const;
    void Reset();
    // Writes "Call Count: ", the count, then a blank.
    void Dump(std::ostream& out) const;

private:
    std::uint64_t count_;
};

class QVMPI_COUNTER_API svHitCount {
public:
    svHitCount();
    svHitCount(std::uint64_t value);  // NOLINT: converting on purpose
    svHitCount& operator=(std::uint64_t value);
    svHitCount& operator=(const svHitCount& other);
    operator std::uint64_t() const;
    void Reset();
    // Writes "Hit Count: ", the count, then a blank.
    void Dump(std::ostream& out) const;

private:
    std::uint64_t count_;
};

class QVMPI_COUNTER_API svPointCount {
public:
    svPointCount();
    svPointCount(std::uint64_t value);  // NOLINT: converting on purpose
    svPointCount& operator=(std::uint64_t value);
    svPointCount& operator=(const svPointCount& other);
    operator std::uint64_t() const;
    void Reset();
    // Writes "Hit Count: " (the same label as svHitCount), the count, then a blank.
    void Dump(std::ostream& out) const;

private:
    std::uint64_t count_;
};

#endif
