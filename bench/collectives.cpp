// The collectives on every lab of the run against MPI's own on the same
// bytes: labAllReduce and labReduce (sums of doubles) against MPI_Allreduce
// and MPI_Reduce, labBroadcast, labGather, labAllGather and labScatter
// against MPI_Bcast, MPI_Gather, MPI_Allgather and MPI_Scatter, labBarrier
// against MPI_Barrier, and a labSendReceive ring shift against
// MPI_Sendrecv. The time of one iteration is the slowest lab's batch time
// divided by the iterations.
#include <mpi.h>

#include <functional>
#include <string>
#include <vector>

#include "bench/bench.hpp"
#include "bench/lab_calls.hpp"
#include "qvmpi/refhost.hpp"

namespace qvbench {

namespace {

constexpr int kTag = 2;

std::vector<std::uint64_t> collectiveSizes(bool isQuick) {
    if (isQuick) return {8, 1024};
    return {8, 1024, 64 * 1024, 1 << 20, 16 << 20};
}

// Times `iterations` calls of step on every lab; the figure is the slowest lab's.
template <class Step>
double timedOnAllLabs(Runtime& runtime, int iterations, Step step) {
    double start = nowSeconds();
    for (int i = 0; i < iterations; ++i) step();
    double usec = (nowSeconds() - start) * 1e6 / iterations;
    return runtime.maxOverLabs(usec);
}

// The operation through the gateway, in each method set, and through MPI.
std::vector<Contender> gatewayAndRaw(const std::string& op, int labs, std::uint64_t bytes, const std::string& note,
                                     const std::function<double()>& gateway, const std::function<double()>& raw) {
    return {{op, Method::Blocking, labs, bytes, gateway, note},
            {op, Method::Polling, labs, bytes, gateway, note},
            {op, Method::Raw, labs, bytes, raw, note}};
}

// What one size of a comparison works on: a double row of that size for the
// gateway, page-aligned buffers for MPI (the receive buffer receiveFactor
// times the size).
struct SizeCase {
    SizeCase(std::uint64_t size, std::uint64_t receiveFactor)
        : bytes(size),
          count(static_cast<int>(size / sizeof(double))),
          data(doubleRow(size)),
          sendBuffer(size),
          receiveBuffer(size * receiveFactor) {}

    std::uint64_t bytes;
    int count;
    qvhost::Array data;
    PageAlignedBuffer sendBuffer;
    PageAlignedBuffer receiveBuffer;
};

// The gateway's step (in each method set) against MPI's at one size, each
// timed on every lab.
void compareAtSize(Runtime& runtime, const Options& options, std::vector<Record>& records, const std::string& op,
                   const std::string& note, std::uint64_t bytes, const std::function<void()>& gatewayStep,
                   const std::function<void()>& rawStep) {
    if (!options.onlyOp.empty() && options.onlyOp != op) return;
    const int iterations = iterationsFor(bytes, options.isQuick);
    std::vector<Contender> contenders = gatewayAndRaw(
        op, runtime.labs(), bytes, note, [&] { return timedOnAllLabs(runtime, iterations, gatewayStep); },
        [&] { return timedOnAllLabs(runtime, iterations, rawStep); });
    measureInterleaved(runtime, contenders, roundsFor(bytes, options.isQuick), records);
}

}  // namespace

void runCollectives(Runtime& runtime, const Options& options, std::vector<Record>& records) {
    const int labs = runtime.labs();
    const bool isRoot = runtime.rank() == 0;
    const LabCalls calls;
    const std::string onCores = std::to_string(labs) + " labs on " + std::to_string(coreCount()) + " cores";
    const qvhost::Array rootLab = qvhost::Array::scalar(1);
    const qvhost::Array sum = qvhost::Array::string("sum");

    // Each size is the bytes of one lab's doubles (of one slice, for a
    // scatter); MPI moves the same bytes between buffers of its own.
    for (std::uint64_t bytes : collectiveSizes(options.isQuick)) {
        if (!options.isSelected(bytes)) continue;
        const SizeCase c(bytes, static_cast<std::uint64_t>(labs));
        double* send = c.sendBuffer.as<double>();
        double* recv = c.receiveBuffer.as<double>();
        const MPI_Comm world = MPI_COMM_WORLD;
        compareAtSize(
            runtime, options, records, "allreduce-sum", "sum of doubles on every lab; " + onCores, bytes,
            [&] { qvhost::Array total = calls.allReduce(c.data.get(), sum.get()); },
            [&] { MPI_Allreduce(send, recv, c.count, MPI_DOUBLE, MPI_SUM, world); });
        compareAtSize(
            runtime, options, records, "reduce-sum", "sum of doubles to lab 1; " + onCores, bytes,
            [&] { qvhost::Array total = calls.reduce(c.data.get(), sum.get(), rootLab.get()); },
            [&] { MPI_Reduce(send, recv, c.count, MPI_DOUBLE, MPI_SUM, 0, world); });
        const qvhost::Array broadcastData = isRoot ? doubleRow(bytes) : qvhost::Array();
        compareAtSize(
            runtime, options, records, "broadcast", "root lab 1; " + onCores, bytes,
            [&] { qvhost::Array result = calls.broadcast(rootLab.get(), broadcastData.get()); },
            [&] { MPI_Bcast(send, c.count, MPI_DOUBLE, 0, world); });
        compareAtSize(
            runtime, options, records, "gather", "each lab's doubles to lab 1, a cell there; " + onCores, bytes,
            [&] { qvhost::Array cell = calls.gather(c.data.get(), rootLab.get()); },
            [&] { MPI_Gather(send, c.count, MPI_DOUBLE, recv, c.count, MPI_DOUBLE, 0, world); });
        compareAtSize(
            runtime, options, records, "allgather", "each lab's doubles to every lab, a cell there; " + onCores,
            bytes, [&] { qvhost::Array cell = calls.allGather(c.data.get()); },
            [&] { MPI_Allgather(send, c.count, MPI_DOUBLE, recv, c.count, MPI_DOUBLE, world); });
        // The root's cell of one double row per lab.
        qvhost::Array slices;
        if (isRoot) {
            std::vector<qvhost::Array> rows;
            for (int k = 0; k < labs; ++k) rows.push_back(doubleRow(bytes));
            slices = qvhost::Array::cellRow(std::move(rows));
        }
        compareAtSize(
            runtime, options, records, "scatter", "a cell's elements from lab 1, one to each lab; " + onCores, bytes,
            [&] { qvhost::Array mine = calls.scatter(slices.get(), rootLab.get()); },
            [&] { MPI_Scatter(recv, c.count, MPI_DOUBLE, send, c.count, MPI_DOUBLE, 0, world); });
    }

    if (options.onlyOp.empty() || options.onlyOp == "barrier") {
        const int iterations = options.isQuick ? 20 : 500;
        std::vector<Contender> contenders = gatewayAndRaw(
            "barrier", labs, 0, onCores, [&] { return timedOnAllLabs(runtime, iterations, [&] { calls.barrier(); }); },
            [&] { return timedOnAllLabs(runtime, iterations, [] { MPI_Barrier(MPI_COMM_WORLD); }); });
        measureInterleaved(runtime, contenders, options.isQuick ? 2 : 15, records);
    }

    const int lab = runtime.rank() + 1;
    const int right = lab % labs + 1;              // send to the next lab
    const int left = (lab + labs - 2) % labs + 1;  // receive from the previous one
    const qvhost::Array rightLab = qvhost::Array::scalar(right);
    const qvhost::Array leftLab = qvhost::Array::scalar(left);
    const qvhost::Array tag = qvhost::Array::scalar(kTag);
    for (std::uint64_t bytes : collectiveSizes(options.isQuick)) {
        if (!options.isSelected(bytes)) continue;
        const SizeCase c(bytes, 1);
        compareAtSize(
            runtime, options, records, "sendreceive-ring",
            "each lab sends to the next and receives from the previous; " + onCores, bytes,
            [&] { qvhost::Array got = calls.sendReceive(rightLab.get(), leftLab.get(), c.data.get(), tag.get()); },
            [&] {
                MPI_Sendrecv(c.sendBuffer.as<double>(), c.count, MPI_DOUBLE, right - 1, kTag,
                             c.receiveBuffer.as<double>(), c.count, MPI_DOUBLE, left - 1, kTag, MPI_COMM_WORLD,
                             MPI_STATUS_IGNORE);
            });
    }
}

}  // namespace qvbench
