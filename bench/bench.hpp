// What the suites of labbench share: options, the method being measured, the
// interleaved measurement loop and small helpers.
#ifndef QVMPI_BENCH_BENCH_HPP
#define QVMPI_BENCH_BENCH_HPP

#include <cstdint>
#include <cstdlib>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "bench/records.hpp"
#include "bench/runtime.hpp"
#include "qvmpi/refhost.hpp"

namespace qvbench {

struct Options {
    bool isQuick = false;      // a few small sizes and repetitions (smoke runs)
    std::string mpiLayerPath;  // MPI library loaded instead of MPICH (the detection counter), or empty
    // Only sizes in [minBytes, maxBytes] (for profiling one size).
    std::uint64_t minBytes = 0;
    std::uint64_t maxBytes = ~0ull;
    bool isSelected(std::uint64_t bytes) const { return bytes >= minBytes && bytes <= maxBytes; }
    std::string onlyOp;      // only this ping-pong operation ("pingpong-cell"...), or all
    std::string onlyMethod;  // only this gateway method set in the ping-pong ("blocking", "polling"), or both
    std::string opSuffix;    // appended to the ping-pong operations' names (runs under other host settings)
};

// "blocking" and "polling" are the gateway's two method sets, chosen with the
// deadlock detection switch; "raw" is MPI called directly.
enum class Method { Blocking, Polling, Raw };
const char* methodName(Method method);
// Switches deadlock detection off (blocking) or on (polling); collective, so
// every lab selects the same method at the same point. Raw leaves it alone.
void selectMethodSet(Method method);

double nowSeconds();  // steady clock
int coreCount();      // cores this process may run on

// One contestant of an interleaved measurement. batch runs iterations of the
// operation and returns the figure of one iteration in microseconds as this
// lab sees it (NaN on labs that do not measure).
struct Contender {
    std::string op;
    Method method;
    int labs;
    std::uint64_t bytes;
    std::function<double()> batch;
    std::string note;
};

// Runs one warm-up batch of each contender, then `rounds` rounds in which
// every contender runs one batch, so that drifts of the machine fall on all
// of them alike. The rounds take their orders from roundOrder: each
// contender runs in every place of a round and right after every other
// contender equally often, so no contender always inherits the caches of the
// same predecessor. Before each batch the contender's method set is selected
// and the labs meet at a barrier. Appends one record per contender (median
// of its rounds) on rank 0; a gateway contender measured beside a raw one of
// the same operation, labs and size also gets its paired ratio: the median
// over the rounds of its time over the raw contender's in the same round.
void measureInterleaved(Runtime& runtime, std::vector<Contender>& contenders, int rounds, std::vector<Record>& records);

// Iterations per batch: enough for about a millisecond or two of work.
int iterationsFor(std::uint64_t bytes, bool isQuick);
// Rounds per size: fewer for the large sizes.
int roundsFor(std::uint64_t bytes, bool isQuick);

// A touched, non-zero, page-aligned buffer for the raw and memcpy rows, so
// no page is first faulted in during a timed batch. Page alignment keeps the
// distance between two buffers a multiple of the page size: copies between
// blocks 16 bytes off a page multiple apart take, on some CPUs (AMD, rep
// movsb), a path twenty times slower, which would be no fair reference.
class PageAlignedBuffer {
public:
    explicit PageAlignedBuffer(std::size_t bytes);
    unsigned char* data() const { return data_.get(); }
    template <class T>
    T* as() const {
        return reinterpret_cast<T*>(data_.get());
    }

private:
    struct Free {
        void operator()(unsigned char* pointer) const { std::free(pointer); }
    };
    std::unique_ptr<unsigned char, Free> data_;
};

// A 1-by-n double row of `bytes` bytes with non-zero values (every page touched).
qvhost::Array doubleRow(std::uint64_t bytes);

// The suites. Each appends its figures (rank 0 only) to records.
void runPointToPoint(Runtime& runtime, const Options& options, std::vector<Record>& records);
void runCollectives(Runtime& runtime, const Options& options, std::vector<Record>& records);
void runDeadlockDetection(Runtime& runtime, const Options& options, std::vector<Record>& records);
void runAnySourceDeadlock(Runtime& runtime, const Options& options, std::vector<Record>& records);
void runMemory(Runtime& runtime, const Options& options, std::vector<Record>& records);

// The report: results.json, the table, the targets.
int runReport(const std::string& directory, const std::vector<std::string>& partPaths, const std::string& skippedPath);

}  // namespace qvbench

#endif
