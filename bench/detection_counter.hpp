// The detection counter: a small MPI layer that labbench loads as the MPI
// implementation for the deadlock measurements. It forwards everything to
// MPICH and notes the time of every deadlock-detection message sent (seven
// MPI_INT with tag 29999 or 30000).
#ifndef QVMPI_BENCH_DETECTION_COUNTER_HPP
#define QVMPI_BENCH_DETECTION_COUNTER_HPP

extern "C" {
// Forgets the sends noted so far.
typedef void (*DetectionCounterResetFunction)(void);
// Detection messages sent by this process with a steady-clock time (seconds,
// CLOCK_MONOTONIC) in [fromSeconds, toSeconds).
typedef long (*DetectionCounterCountFunction)(double fromSeconds, double toSeconds);
}

#define QVBENCH_DETECTION_RESET_NAME "qvbenchDetectionCounterReset"
#define QVBENCH_DETECTION_COUNT_NAME "qvbenchDetectionSendsBetween"

#endif
