// Ping-pong between labs 1 and 2 (one-way time = half the round trip) of
// double arrays, cells of double arrays (the serialised path) and char data,
// through labSend / labReceive in both method sets and through raw
// MPI_Send / MPI_Recv; raw MPI in the gateway's message pattern (header, then
// data); and, as ceilings, the single-thread memcpy of the same sizes and the
// host's creation of a new array of each size.
#include <mpi.h>

#include <cmath>
#include <cstring>
#include <vector>

#include "bench/bench.hpp"
#include "bench/lab_calls.hpp"
#include "qvmpi/refhost.hpp"

namespace qvbench {

namespace {

constexpr int kTag = 1;

std::vector<std::uint64_t> pingPongSizes(bool isQuick) {
    if (isQuick) return {8, 64, 1024, 64 * 1024};
    std::vector<std::uint64_t> sizes{8};  // one double
    for (std::uint64_t bytes = 16; bytes <= (256ull << 20); bytes *= 4) sizes.push_back(bytes);
    return sizes;
}

// The arguments of the ping-pong's lab function calls, made once.
struct PingPongArguments {
    qvhost::Array lab1 = qvhost::Array::scalar(1);
    qvhost::Array lab2 = qvhost::Array::scalar(2);
    qvhost::Array tag = qvhost::Array::scalar(kTag);
};

// One batch of a ping-pong: `untimed` rounds, then `iterations` timed ones.
struct Batch {
    int iterations;
    int untimed;
};

// Sizes whose buffers the caches can hold, in part, from one batch to the
// next start each batch with an untimed round, so that the batch finds its
// own buffers as warm as the transfer keeps them, whatever the contender
// before it touched. Larger ones gain nothing from it.
Batch pingPongBatch(std::uint64_t bytes, bool isQuick) {
    return {iterationsFor(bytes, isQuick), bytes <= (16ull << 20) ? 1 : 0};
}

// Rounds per ping-pong size. From 256 KiB up a batch's time varies by
// several per cent from one round to the next (MPI's copy shares the memory
// system with everything else on the machine), so the double arrays there
// take many rounds of short batches: enough for the median to resolve a
// 2 % difference, in one to six seconds a size. The smaller double arrays,
// whose rounds take a few milliseconds, take three times the usual rounds.
int pingPongRounds(std::uint64_t bytes, bool isDouble, bool isQuick) {
    if (isQuick || !isDouble) return roundsFor(bytes, isQuick);
    if (bytes < (256ull << 10)) return 3 * roundsFor(bytes, isQuick);
    if (bytes <= (1ull << 20)) return 150;
    if (bytes <= (4ull << 20)) return 75;
    if (bytes <= (16ull << 20)) return 45;
    if (bytes <= (64ull << 20)) return 21;
    return 13;
}

// The ping-pong's timing frame: lab 1 runs its round (send, then receive)
// batch.untimed and then batch.iterations times and returns the one-way time
// of the timed rounds in microseconds; lab 2 runs its round (receive, then
// send back) as often; other labs take no part.
template <typename Lab1Round, typename Lab2Round>
double timePingPong(Runtime& runtime, const Batch& batch, Lab1Round lab1Round, Lab2Round lab2Round) {
    if (runtime.rank() == 0) {
        for (int i = 0; i < batch.untimed; ++i) lab1Round();
        double start = nowSeconds();
        for (int i = 0; i < batch.iterations; ++i) lab1Round();
        return (nowSeconds() - start) * 1e6 / batch.iterations / 2;
    }
    if (runtime.rank() == 1) {
        for (int i = 0; i < batch.untimed + batch.iterations; ++i) lab2Round();
    }
    return std::nan("");
}

// What the contenders of one ping-pong size move. Lab 1 sends `data` and
// receives into `back`; lab 2 receives into `got` and sends it back. A
// gateway round drops its last received array just before the next receive,
// so the host's block cache hands the same block to the new array; the raw
// rows of double arrays move their bytes between the same blocks. So every
// contender of the size works on the same memory: MPI's copy between blocks
// on other physical pages runs a few per cent faster or slower, at the
// largest sizes up to tens of per cent, for all rounds of a run (see
// bench/README.md).
struct PingPongArrays {
    qvhost::Array data;
    qvhost::Array back;
    qvhost::Array got;
};

void* blockOf(const qvhost::Array& array) { return kyGetData(array.get()); }

double gatewayPingPong(Runtime& runtime, const LabCalls& calls, const PingPongArguments& args,
                       PingPongArrays& arrays, const Batch& batch) {
    return timePingPong(
        runtime, batch,
        [&] {
            calls.send(arrays.data.get(), args.lab2.get(), args.tag.get());
            arrays.back.reset();
            arrays.back = calls.receive(args.lab2.get(), args.tag.get());
        },
        [&] {
            arrays.got.reset();
            arrays.got = calls.receive(args.lab1.get(), args.tag.get());
            calls.send(arrays.got.get(), args.lab1.get(), args.tag.get());
        });
}

// Where a raw row's bytes go: lab 1 sends from `send` and receives into
// `back`, lab 2 receives into `got` and sends from there.
struct RawBuffers {
    void* send;
    void* back;
    void* got;
};

double rawPingPong(Runtime& runtime, const RawBuffers& buffers, int count, MPI_Datatype type, const Batch& batch) {
    return timePingPong(
        runtime, batch,
        [&] {
            MPI_Send(buffers.send, count, type, 1, kTag, MPI_COMM_WORLD);
            MPI_Recv(buffers.back, count, type, 1, kTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
        },
        [&] {
            MPI_Recv(buffers.got, count, type, 0, kTag, MPI_COMM_WORLD, MPI_STATUS_IGNORE);
            MPI_Send(buffers.got, count, type, 0, kTag, MPI_COMM_WORLD);
        });
}

// Raw MPI in the gateway's own message pattern for a 1-by-n double row: the
// sender puts a 20-word header on one duplicated communicator and then the
// data on another; the receiver takes a header of up to 128 words, reads the
// count from it and then receives the data. What the protocol itself costs
// over one raw message, measured in the same run as the gateway's rows.
struct PatternCommunicators {
    PatternCommunicators() {
        MPI_Comm_dup(MPI_COMM_WORLD, &header);
        MPI_Comm_dup(MPI_COMM_WORLD, &data);
    }
    ~PatternCommunicators() {
        MPI_Comm_free(&header);
        MPI_Comm_free(&data);
    }
    PatternCommunicators(const PatternCommunicators&) = delete;
    PatternCommunicators& operator=(const PatternCommunicators&) = delete;
    MPI_Comm header = MPI_COMM_NULL;
    MPI_Comm data = MPI_COMM_NULL;
};

double rawPatternPingPong(Runtime& runtime, const PatternCommunicators& comms, const RawBuffers& buffers, int count,
                          MPI_Datatype type, const Batch& batch) {
    constexpr int kSentHeaderWords = 20;
    constexpr int kReceivedHeaderWords = 128;
    unsigned sentHeader[kSentHeaderWords] = {};
    sentHeader[0] = static_cast<unsigned>(count);
    unsigned receivedHeader[kReceivedHeaderWords];
    auto send = [&](void* buffer, int peer) {
        MPI_Send(sentHeader, kSentHeaderWords, MPI_UNSIGNED, peer, kTag, comms.header);
        MPI_Send(buffer, count, type, peer, kTag, comms.data);
    };
    auto receive = [&](void* buffer, int peer) {
        MPI_Recv(receivedHeader, kReceivedHeaderWords, MPI_UNSIGNED, peer, kTag, comms.header, MPI_STATUS_IGNORE);
        MPI_Recv(buffer, static_cast<int>(receivedHeader[0]), type, peer, kTag, comms.data, MPI_STATUS_IGNORE);
    };
    return timePingPong(
        runtime, batch,
        [&] {
            send(buffers.send, 1);
            receive(buffers.back, 1);
        },
        [&] {
            receive(buffers.got, 0);
            send(buffers.got, 0);
        });
}

double memcpyBatch(Runtime& runtime, unsigned char* destination, const unsigned char* source, std::size_t bytes,
                   int iterations) {
    if (runtime.rank() != 0) return std::nan("");
    auto copy = [&] {
        std::memcpy(destination, source, bytes);
        asm volatile("" : : "r"(destination) : "memory");  // the copy must happen
    };
    copy();  // untimed, as the ping-pong's first round
    double start = nowSeconds();
    for (int i = 0; i < iterations; ++i) copy();
    return (nowSeconds() - start) * 1e6 / iterations;
}

// What every receive of a new array pays before data arrive: the host
// creates a zero-filled array, whose pages are first touched when MPI writes
// into them, and the program destroys it later.
double arrayCreationBatch(Runtime& runtime, std::uint64_t bytes, int iterations) {
    if (runtime.rank() != 0) return std::nan("");
    const kySize count = bytes / sizeof(double);
    const kySize doublesPerPage = 4096 / sizeof(double);
    auto create = [&] {
        qvhost::Array array = qvhost::Array::numeric(kyDOUBLE_CLASS, {1, count});
        double* values = array.data<double>();
        for (kySize k = 0; k < count; k += doublesPerPage) values[k] = 1.0;
    };
    create();  // untimed, as the ping-pong's first round
    double start = nowSeconds();
    for (int i = 0; i < iterations; ++i) create();
    return (nowSeconds() - start) * 1e6 / iterations;
}

// A 1-by-k cell of double rows holding `bytes` of doubles in all.
qvhost::Array cellOfDoubles(std::uint64_t bytes) {
    kySize count = bytes / sizeof(double);
    kySize parts = count >= 4 ? 4 : 1;
    std::vector<qvhost::Array> elements;
    for (kySize p = 0; p < parts; ++p) {
        kySize share = count / parts + (p + 1 == parts ? count % parts : 0);
        elements.push_back(doubleRow(share * sizeof(double)));
    }
    return qvhost::Array::cellRow(std::move(elements));
}

qvhost::Array charArray(std::uint64_t bytes) {
    kySize count = bytes / 2;
    qvhost::Array array = qvhost::Array::numeric(kyCHAR_CLASS, {1, count});
    auto* units = array.data<std::uint16_t>();
    for (kySize i = 0; i < count; ++i) units[i] = static_cast<std::uint16_t>('a' + i % 26);
    return array;
}

// labProbe for a message that never comes, called through the registered
// table or by name through the host's qvhost::call: the difference is what
// finding a function by name costs.
double probeBatch(Runtime& runtime, const LabCalls& calls, const PingPongArguments& args, bool isByName,
                  int iterations) {
    if (runtime.rank() != 0) return std::nan("");
    double start = nowSeconds();
    for (int i = 0; i < iterations; ++i) {
        if (isByName) {
            std::vector<qvhost::Array> found = qvhost::call("labProbe", 1, {args.lab2, args.tag});
        } else {
            qvhost::Array found = calls.probe(args.lab2.get(), args.tag.get());
        }
    }
    return (nowSeconds() - start) * 1e6 / iterations;
}

void measureCallByName(Runtime& runtime, const LabCalls& calls, const PingPongArguments& args, const Options& options,
                       std::vector<Record>& records) {
    const bool isQuick = options.isQuick;
    const int iterations = isQuick ? 50 : 2000;
    std::vector<Contender> contenders;
    for (Method method : {Method::Blocking, Method::Polling}) {
        if (!options.onlyMethod.empty() && options.onlyMethod != methodName(method)) continue;
        contenders.push_back({"labProbe-by-table", method, 1, 0,
                              [&] { return probeBatch(runtime, calls, args, false, iterations); },
                              "labProbe(2, tag) that finds nothing, through the registered table"});
        contenders.push_back({"labProbe-by-name", method, 1, 0,
                              [&] { return probeBatch(runtime, calls, args, true, iterations); },
                              "the same through qvhost::call(\"labProbe\", ...)"});
    }
    measureInterleaved(runtime, contenders, isQuick ? 2 : 15, records);
}

struct Kind {
    const char* op;
    qvhost::Array (*make)(std::uint64_t bytes);
    MPI_Datatype rawType;
    std::size_t rawElementSize;
    const char* note;
};

}  // namespace

void runPointToPoint(Runtime& runtime, const Options& options, std::vector<Record>& records) {
    if (runtime.labs() < 2) return;
    const LabCalls calls;
    const PingPongArguments args;
    const PatternCommunicators patternComms;
    if (options.onlyOp.empty() || options.onlyOp.rfind("labProbe", 0) == 0) {
        measureCallByName(runtime, calls, args, options, records);
    }
    const Kind kinds[] = {
        {"pingpong-double", doubleRow, MPI_DOUBLE, sizeof(double), ""},
        {"pingpong-cell", cellOfDoubles, MPI_DOUBLE, sizeof(double),
         "1-by-4 cell of double rows (serialised); raw moves the same bytes of doubles"},
        {"pingpong-char", charArray, MPI_UNSIGNED_SHORT, 2, "char row (serialised); raw moves the same bytes"},
    };
    for (const Kind& kind : kinds) {
        if (!options.onlyOp.empty() && options.onlyOp != kind.op) continue;
        for (std::uint64_t bytes : pingPongSizes(options.isQuick)) {
            if (!options.isSelected(bytes)) continue;
            const Batch batch = pingPongBatch(bytes, options.isQuick);
            const int iterations = batch.iterations;
            const bool isPingPongLab = runtime.rank() < 2;
            const bool isDouble = std::strcmp(kind.op, "pingpong-double") == 0;
            PingPongArrays arrays;
            if (isPingPongLab) {
                arrays.data = kind.make(bytes);
                // Doubles received take these arrays' blocks over (see PingPongArrays).
                if (isDouble) arrays.back = doubleRow(bytes);
                if (isDouble) arrays.got = doubleRow(bytes);
            }
            PageAlignedBuffer sendBuffer(isPingPongLab ? bytes : 0);
            PageAlignedBuffer receiveBuffer(isPingPongLab ? bytes : 0);
            // The raw rows of double arrays move them between the arrays'
            // blocks, read at each batch as the gateway's receives may have
            // replaced them; those of cells and chars, whose received arrays
            // hold several blocks, between page-aligned buffers.
            const RawBuffers ownBuffers{sendBuffer.data(), receiveBuffer.data(), receiveBuffer.data()};
            auto rawBuffers = [&]() -> RawBuffers {
                if (isDouble) return {blockOf(arrays.data), blockOf(arrays.back), blockOf(arrays.got)};
                return ownBuffers;
            };
            const int count = static_cast<int>(bytes / kind.rawElementSize);
            std::vector<Contender> contenders;
            for (Method method : {Method::Blocking, Method::Polling}) {
                if (!options.onlyMethod.empty() && options.onlyMethod != methodName(method)) continue;
                contenders.push_back({kind.op, method, 2, bytes,
                                      [&] { return gatewayPingPong(runtime, calls, args, arrays, batch); },
                                      kind.note});
            }
            contenders.push_back({kind.op, Method::Raw, 2, bytes,
                                  [&] { return rawPingPong(runtime, rawBuffers(), count, kind.rawType, batch); },
                                  isDouble ? "raw MPI between the blocks of the gateway rows' arrays" : kind.note});
            // A scalar travels in its header alone: one message, as in the raw row.
            if (isDouble && bytes > sizeof(double)) {
                contenders.push_back({"raw-gateway-pattern", Method::Raw, 2, bytes,
                                      [&] {
                                          return rawPatternPingPong(runtime, patternComms, rawBuffers(), count,
                                                                    kind.rawType, batch);
                                      },
                                      "raw MPI: a 20-word header on one communicator, then the data on another"});
                contenders.push_back(
                    {"raw-page-aligned", Method::Raw, 2, bytes,
                     [&] { return rawPingPong(runtime, ownBuffers, count, kind.rawType, batch); },
                     "raw MPI between page-aligned buffers of its own: other pages than the raw row's"});
            }
            if (isDouble) {
                contenders.push_back(
                    {"memcpy", Method::Raw, 1, bytes,
                     [&] { return memcpyBatch(runtime, receiveBuffer.data(), sendBuffer.data(), bytes, iterations); },
                     "single-thread memcpy, buffers already touched"});
                contenders.push_back({"host-array-create", Method::Raw, 1, bytes,
                                      [&] { return arrayCreationBatch(runtime, bytes, iterations); },
                                      "create a zero-filled double array in the host, touch every page, destroy"});
            }
            for (Contender& contender : contenders) contender.op += options.opSuffix;
            measureInterleaved(runtime, contenders, pingPongRounds(bytes, isDouble, options.isQuick), records);
        }
    }
}

}  // namespace qvbench
