// The interleaved measurement loop and the method switch.
#include "bench/bench.hpp"

#include <sched.h>

#include <algorithm>
#include <chrono>
#include <thread>
#include <cmath>
#include <cstring>
#include <new>

#include "bench/round_order.hpp"
#include "qvmpi/refhost.hpp"

namespace qvbench {

const char* methodName(Method method) {
    switch (method) {
        case Method::Blocking:
            return "blocking";
        case Method::Polling:
            return "polling";
        case Method::Raw:
            return "raw";
    }
    return "?";
}

void selectMethodSet(Method method) {
    if (method == Method::Raw) return;
    qvhost::mpigateway(method == Method::Polling ? "dddon" : "dddoff");
}

double nowSeconds() {
    using Clock = std::chrono::steady_clock;
    return std::chrono::duration<double>(Clock::now().time_since_epoch()).count();
}

void measureInterleaved(Runtime& runtime, std::vector<Contender>& contenders, int rounds,
                        std::vector<Record>& records) {
    const std::size_t count = contenders.size();
    // One figure per kept round goes in here, NaN included, so entry r of any two contenders comes
    // from the same round. The paired ratios below index by round and would pair the wrong figures
    // if a round were skipped.
    std::vector<std::vector<double>> figures(count);
    auto runOne = [&](std::size_t index, bool isKept) {
        Contender& contender = contenders[index];
        selectMethodSet(contender.method);
        runtime.barrier();
        double usec = contender.batch();
        if (isKept) figures[index].push_back(usec);  // NaN on labs that do not measure
    };
    for (std::size_t i = 0; i < count; ++i) runOne(i, false);
    // roundOrder is given no rank, only the count and the round. Batches that communicate need
    // every lab to run the same contender at the same time, so all labs must pass equally long
    // contender lists in the same order and the same number of rounds.
    for (int round = 0; round < rounds; ++round)
        for (std::size_t index : roundOrder(count, round)) runOne(index, true);
    if (runtime.rank() != 0) return;
    // A gateway contender's rounds paired with raw MPI's of the same
    // operation and size: what slows the machine down for a while (another
    // program's memory traffic) falls on both figures of a round alike.
    auto rawOf = [&](std::size_t i) {
        // The first match wins, and count, which is no valid index, means there is no raw partner.
        for (std::size_t j = 0; j < count; ++j) {
            if (contenders[j].method == Method::Raw && contenders[j].op == contenders[i].op &&
                contenders[j].labs == contenders[i].labs && contenders[j].bytes == contenders[i].bytes)
                return j;
        }
        return count;
    };
    for (std::size_t i = 0; i < count; ++i) {
        Record record;
        record.op = contenders[i].op;
        record.method = methodName(contenders[i].method);
        record.labs = contenders[i].labs;
        record.bytes = contenders[i].bytes;
        std::vector<double> measured;
        for (double usec : figures[i])
            if (std::isfinite(usec)) measured.push_back(usec);
        record.usec = median(measured);
        record.note = contenders[i].note;
        const std::size_t raw = rawOf(i);
        if (contenders[i].method != Method::Raw && raw != count) {
            std::vector<double> ratios;
            for (std::size_t r = 0; r < figures[i].size(); ++r) {
                // Dividing round by round keeps a slow round from distorting the result: 12 us
                // over 10, 30 over 20 and 11 over 10 give 1.2, 1.5 and 1.1, so the median is 1.2.
                // Rounds with a NaN or a zero raw time are dropped.
                const double ratio = figures[i][r] / figures[raw][r];
                if (std::isfinite(ratio) && figures[raw][r] > 0) ratios.push_back(ratio);
            }
            if (!ratios.empty()) record.pairedRatio = median(ratios);
        }
        records.push_back(std::move(record));
    }
}

int iterationsFor(std::uint64_t bytes, bool isQuick) {
    // The floor of 4096 avoids a division by zero for bytes 0. It gives 1024 iterations for small
    // sizes, which the clamp cuts to 1000; 64 KiB gives 64 (3 when quick), and 8 MiB gives 0,
    // raised to 1.
    std::uint64_t iterations = (4ull << 20) / std::max<std::uint64_t>(bytes, 4096);
    iterations = std::clamp<std::uint64_t>(iterations, 1, 1000);
    if (isQuick) iterations = std::max<std::uint64_t>(1, iterations / 20);
    return static_cast<int>(iterations);
}

int roundsFor(std::uint64_t bytes, bool isQuick) {
    if (isQuick) return 2;
    if (bytes <= (1ull << 20)) return 15;
    if (bytes <= (16ull << 20)) return 9;
    return 5;
}

// aligned_alloc wants a size that is a multiple of the alignment, so bytes is rounded up to whole
// pages. The extra page keeps the request above zero: 0 bytes asks for 4096, 1 byte for 8192.
PageAlignedBuffer::PageAlignedBuffer(std::size_t bytes)
    : data_(static_cast<unsigned char*>(std::aligned_alloc(4096, (bytes + 4095) / 4096 * 4096 + 4096))) {
    if (!data_) throw std::bad_alloc();
    std::memset(data_.get(), 0x5a, bytes);
}

int coreCount() {
    cpu_set_t set;
    // The affinity mask honours a restriction to some cores. The call fails if the kernel's mask
    // is larger than cpu_set_t; the fallback then ignores such restrictions and may return 0.
    if (sched_getaffinity(0, sizeof set, &set) == 0) return CPU_COUNT(&set);
    return static_cast<int>(std::thread::hardware_concurrency());
}

qvhost::Array doubleRow(std::uint64_t bytes) {
    // A size that is no multiple of 8 is rounded down: 20 bytes give 2 doubles.
    kySize count = bytes / sizeof(double);
    qvhost::Array array = qvhost::Array::numeric(kyDOUBLE_CLASS, {1, count});
    double* values = array.data<double>();
    for (kySize i = 0; i < count; ++i) values[i] = static_cast<double>(i) + 0.5;
    return array;
}

}  // namespace qvbench
