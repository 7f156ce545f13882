// Counting the MPI calls the gateway makes, through the test MPI layer that
// the test binary loads as its MPI implementation (QVMPI_MPI_LIBRARY, set by
// the test's CMake entry to QVMPI_TEST_LAYER).
#ifndef QVMPI_TESTS_SUPPORT_MPI_CALL_COUNTS_HPP
#define QVMPI_TESTS_SUPPORT_MPI_CALL_COUNTS_HPP

#include <dlfcn.h>

#include <map>
#include <string>

#include "gateway/binding/mpi_binding.hpp"
#include "tests/mpilayer/test_layer.hpp"

namespace qvtest {

inline long mpiCallCount(const char* name) {
    static auto* count = [] {
        auto* found = reinterpret_cast<decltype(&qvTestLayerCallCount)>(dlsym(RTLD_DEFAULT, "qvTestLayerCallCount"));
        if (!found) {
            // The layer was opened with local symbols: find it by name.
            void* layer = dlopen(QVMPI_TEST_LAYER, RTLD_NOW | RTLD_NOLOAD);
            if (layer) found = reinterpret_cast<decltype(&qvTestLayerCallCount)>(dlsym(layer, "qvTestLayerCallCount"));
        }
        return found;
    }();
    return count ? count(name) : -1;
}

// Calls of every MPI function so far, by name.
inline std::map<std::string, long> mpiCallCounts() {
    std::map<std::string, long> counts;
    for (std::size_t i = 0; i < Tavrix::QvMPI::kMpiFunctionCount; ++i) {
        const char* name = Tavrix::QvMPI::mpiFunctionName(i);
        counts[name] = mpiCallCount(name);
    }
    return counts;
}

// The functions called between two snapshots, with their number of calls.
inline std::map<std::string, long> mpiCallsBetween(const std::map<std::string, long>& before,
                                                   const std::map<std::string, long>& after) {
    std::map<std::string, long> calls;
    for (const auto& entry : after) {
        const auto old = before.find(entry.first);
        const long made = entry.second - (old == before.end() ? 0 : old->second);
        if (made != 0) calls[entry.first] = made;
    }
    return calls;
}

// Snapshot around a piece of code: the MPI calls it made.
template <class Action>
std::map<std::string, long> mpiCallsOf(Action action) {
    const auto before = mpiCallCounts();
    action();
    return mpiCallsBetween(before, mpiCallCounts());
}

typedef std::map<std::string, long> MpiCalls;

}  // namespace qvtest

#endif
