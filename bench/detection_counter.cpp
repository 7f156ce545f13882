// The detection counter MPI layer (see detection_counter.hpp). It defines
// MPI_Send only; every other MPI function comes from MPICH, which the gateway
// finds behind this library.
#include <mpi.h>
#include <time.h>

#include <atomic>

#include "bench/detection_counter.hpp"

#define QVBENCH_LAYER_API extern "C" __attribute__((visibility("default")))

namespace {

constexpr int kSendWaitTag = 29999;
constexpr int kReceiveWaitTag = 30000;
constexpr int kDetectionWords = 7;
constexpr long kCapacity = 1 << 20;  // sends noted; later ones are counted but not timed

double sendTimes[kCapacity];
std::atomic<long> sendCount{0};

double monotonicSeconds() {
    timespec now;
    clock_gettime(CLOCK_MONOTONIC, &now);
    return static_cast<double>(now.tv_sec) + now.tv_nsec * 1e-9;
}

}  // namespace

QVBENCH_LAYER_API int MPI_Send(const void* buffer, int count, MPI_Datatype datatype, int destination, int tag,
                               MPI_Comm comm) {
    if (count == kDetectionWords && datatype == MPI_INT && (tag == kSendWaitTag || tag == kReceiveWaitTag)) {
        long index = sendCount.fetch_add(1);
        if (index < kCapacity) sendTimes[index] = monotonicSeconds();
    }
    return PMPI_Send(buffer, count, datatype, destination, tag, comm);
}

QVBENCH_LAYER_API void qvbenchDetectionCounterReset() { sendCount.store(0); }

QVBENCH_LAYER_API long qvbenchDetectionSendsBetween(double fromSeconds, double toSeconds) {
    long noted = sendCount.load();
    if (noted > kCapacity) noted = kCapacity;
    long count = 0;
    for (long i = 0; i < noted; ++i)
        if (sendTimes[i] >= fromSeconds && sendTimes[i] < toSeconds) ++count;
    return count;
}
