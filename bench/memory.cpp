// Memory: how much the peak resident size of lab 2 rises while it receives a
// 1 GiB double array from lab 1, in both method sets and with raw MPI_Recv
// into a freshly allocated buffer. The peak is reset before each receive
// (/proc/self/clear_refs), so the three are measured in one run. Then the
// extra memory an integer sum takes on each lab.
#include <malloc.h>
#include <mpi.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <vector>

#include "bench/bench.hpp"
#include "qvmpi/refhost.hpp"

namespace qvbench {

namespace {

constexpr int kTag = 4;

// A field of /proc/self/status in bytes ("VmRSS", "VmHWM"); -1 if missing.
double statusBytes(const char* field) {
    std::ifstream status("/proc/self/status");
    std::string line;
    std::string prefix = std::string(field) + ":";
    while (std::getline(status, line)) {
        if (line.compare(0, prefix.size(), prefix) == 0) return std::atof(line.c_str() + prefix.size()) * 1024.0;
    }
    return -1;
}

bool resetPeakResidentSize() {
    std::FILE* file = std::fopen("/proc/self/clear_refs", "w");
    if (file == nullptr) return false;
    bool isWritten = std::fputs("5", file) >= 0;
    return std::fclose(file) == 0 && isWritten;
}

struct Rise {
    double bytes = std::nan("");
    double usec = std::nan("");
    bool isPeakReset = false;
};

// The extra memory of a collective: how much each lab's peak resident size
// rises above its own data and the result while it sums a 64 MiB int8 array
// with labAllReduce (exact, saturating integer sums), in both method sets.
void runIntegerSumMemory(Runtime& runtime, const Options& options, std::vector<Record>& records) {
    const std::uint64_t bytes = options.isQuick ? (4ull << 20) : (64ull << 20);
    qvhost::Array data = qvhost::Array::numeric(kyINT8_CLASS, {1, kySize(bytes)});
    std::memset(kyGetData(data.get()), 3, bytes);
    const qvhost::Array sum = qvhost::Array::string("sum");
    for (Method method : {Method::Blocking, Method::Polling}) {
        selectMethodSet(method);
        runtime.barrier();
        qvhost::releaseCachedBlocks();
        malloc_trim(0);
        const bool isPeakReset = resetPeakResidentSize();
        const double before = statusBytes("VmRSS");
        const double start = nowSeconds();
        double extra = std::nan("");
        {
            qvhost::Array total = qvhost::labAllReduce(data, "sum");
            // The result itself is not extra: it is what the caller asked for.
            extra = statusBytes("VmHWM") - before - double(bytes);
        }
        const double usec = runtime.maxOverLabs((nowSeconds() - start) * 1e6);
        extra = runtime.maxOverLabs(extra);
        const bool everyReset = runtime.maxOverLabs(isPeakReset ? 0.0 : 1.0) == 0;
        if (runtime.rank() != 0) continue;
        Record record;
        record.op = "peak-extra-int8-sum";
        record.method = methodName(method);
        record.labs = runtime.labs();
        record.bytes = bytes;
        record.usec = usec;
        record.value = extra;
        record.unit = "bytes";
        char note[160];
        std::snprintf(note, sizeof note, "labAllReduce sum of int8: peak extra memory of the worst lab = %.3f x its data%s",
                      extra / double(bytes), everyReset ? "" : " (peak could not be reset)");
        record.note = note;
        records.push_back(record);
    }
    selectMethodSet(Method::Blocking);
}

}  // namespace

void runMemory(Runtime& runtime, const Options& options, std::vector<Record>& records) {
    if (runtime.labs() < 2) return;
    const std::uint64_t bytes = options.isQuick ? (8ull << 20) : (1ull << 30);
    const kySize count = bytes / sizeof(double);
    qvhost::Array data;
    if (runtime.rank() == 0) {
        data = qvhost::Array::numeric(kyDOUBLE_CLASS, {1, count});
        double* values = data.data<double>();
        for (kySize i = 0; i < count; ++i) values[i] = static_cast<double>(i);
    }

    for (Method method : {Method::Raw, Method::Blocking, Method::Polling}) {
        selectMethodSet(method);
        runtime.barrier();
        Rise rise;
        if (runtime.rank() == 0) {
            if (method == Method::Raw) {
                // One message per chunk of at most 2^30 - 1 bytes, as the gateway sends it.
                const kySize chunk = ((1ull << 30) - 1) / sizeof(double);
                for (kySize offset = 0; offset < count; offset += chunk) {
                    kySize n = std::min<kySize>(chunk, count - offset);
                    MPI_Send(data.data<double>() + offset, static_cast<int>(n), MPI_DOUBLE, 1, kTag, MPI_COMM_WORLD);
                }
            } else {
                qvhost::labSend(data, 2, kTag);
            }
        } else if (runtime.rank() == 1) {
            // What earlier receives freed (the host keeps large blocks for
            // reuse) is handed back, so that it is not counted as resident.
            qvhost::releaseCachedBlocks();
            malloc_trim(0);
            rise.isPeakReset = resetPeakResidentSize();
            double before = statusBytes("VmRSS");
            double start = nowSeconds();
            if (method == Method::Raw) {
                auto* buffer = static_cast<double*>(std::malloc(bytes));
                const kySize chunk = ((1ull << 30) - 1) / sizeof(double);
                for (kySize offset = 0; offset < count; offset += chunk) {
                    kySize n = std::min<kySize>(chunk, count - offset);
                    MPI_Recv(buffer + offset, static_cast<int>(n), MPI_DOUBLE, 0, kTag, MPI_COMM_WORLD,
                             MPI_STATUS_IGNORE);
                }
                rise.usec = (nowSeconds() - start) * 1e6;
                rise.bytes = statusBytes("VmHWM") - before;
                std::free(buffer);
            } else {
                qvhost::Received got = qvhost::labReceive(1, kTag);
                rise.usec = (nowSeconds() - start) * 1e6;
                rise.bytes = statusBytes("VmHWM") - before;
            }
        }
        double riseBytes = runtime.maxOverLabs(runtime.rank() == 1 ? rise.bytes : -1.0);
        double usec = runtime.maxOverLabs(runtime.rank() == 1 ? rise.usec : -1.0);
        bool isPeakReset = runtime.maxOverLabs(runtime.rank() == 1 && rise.isPeakReset ? 1.0 : 0.0) > 0;
        if (runtime.rank() != 0) continue;
        Record record;
        record.op = "peak-rss-receive";
        record.method = methodName(method);
        record.labs = 2;
        record.bytes = bytes;
        record.usec = usec;
        record.value = riseBytes;
        record.unit = "bytes";
        char note[160];
        std::snprintf(note, sizeof note, "rise of lab 2's peak resident size = %.3f x the array%s", riseBytes / bytes,
                      isPeakReset ? "" : " (peak could not be reset: figure includes earlier peaks)");
        record.note = note;
        records.push_back(record);
    }
    selectMethodSet(Method::Blocking);
    runIntegerSumMemory(runtime, options, records);
}

}  // namespace qvbench
