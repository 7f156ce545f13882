// Soak: the labs exchange many random transfers (random class and shape, up
// to QVMPI_SOAK_MAX_BYTES, random destinations and tags, receives from any
// lab or any tag, probes first, broadcasts, send-receives around the ring),
// first with the blocking method set, then with the polling one. Every array
// is followed by a record from the same lab with the same tag that names its
// step and carries its checksum, so the receiver sees whether anything was
// lost, duplicated, misdelivered or corrupted. In long runs (20,000 steps or
// more) the resident size, less what the host's block caches keep, must stay
// within 5 percent over the second half of the run (in builds without
// sanitisers, whose quarantine grows on purpose).
//
// All labs derive the same schedule from one seed; each lab plays its part
// in schedule order, so no cycle of blocked sends can form. A send-receive
// step starts with a barrier, since its messages could otherwise be taken by
// a receive from any lab that is still at an earlier step.
//
// Environment: QVMPI_SOAK_TRANSFERS (per method set, default 1000),
// QVMPI_SOAK_MAX_BYTES (default 8 MiB), QVMPI_SOAK_SEED (default 20261222).
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <malloc.h>
#include <unistd.h>
#include <vector>

#include "qvmpi/refhost.hpp"
#include "tests/reliability/reliability_support.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using qvhost::Array;
using qvreliability::checksumOf;
using qvreliability::randomArray;

constexpr std::uint32_t kRecordMagic = 0x51565352u;  // "QVSR"
// Runs of at least this many steps check the resident size.
constexpr std::size_t kStepsForResidentCheck = 20000;

long environmentNumber(const char* name, long fallback) {
    const char* text = std::getenv(name);
    return text && *text ? std::strtol(text, nullptr, 10) : fallback;
}

#if defined(__SANITIZE_ADDRESS__)
constexpr bool kSanitised = true;
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
constexpr bool kSanitised = true;
#else
constexpr bool kSanitised = false;
#endif
#else
constexpr bool kSanitised = false;
#endif

// The resident size less the blocks the host keeps for reuse on purpose
// (its block caches are bounded, and fill as the sizes received vary).
long residentBytesInUse() {
    std::ifstream statm("/proc/self/statm");
    long size = 0;
    long resident = 0;
    statm >> size >> resident;
    const std::size_t kept = qvhost::mediumBlockCacheState().bytes + qvhost::largeBlockCacheState().bytes;
    return resident * sysconf(_SC_PAGESIZE) - static_cast<long>(kept);
}

enum class Kind { PointToPoint, Broadcast, SendReceiveRing };
// How a point-to-point receiver names what it waits for.
enum class Match { SourceAndTag, SourceOnly, TagOnly, Anything };

struct Step {
    Kind kind;
    int sender;    // 1-based; the root of a broadcast
    int receiver;  // point to point only
    int tag;
    Match match;
    bool probeFirst;
};

std::vector<Step> makeSchedule(std::uint64_t seed, long transfers, int labs) {
    std::mt19937_64 random(seed);
    std::vector<Step> steps;
    long counted = 0;
    while (counted < transfers) {
        Step step{};
        const int roll = int(random() % 20);
        step.kind = roll < 16 ? Kind::PointToPoint : roll < 18 ? Kind::Broadcast : Kind::SendReceiveRing;
        step.sender = int(random() % labs) + 1;
        step.receiver = int(random() % (labs - 1)) + 1;
        if (step.receiver >= step.sender) ++step.receiver;
        step.tag = int(random() % 1000);
        step.match = static_cast<Match>(random() % 4);
        step.probeFirst = random() % 3 == 0;
        steps.push_back(step);
        counted += step.kind == Kind::SendReceiveRing ? labs : 1;
    }
    return steps;
}

double median(std::vector<long> values) {
    if (values.empty()) return 0;
    std::nth_element(values.begin(), values.begin() + values.size() / 2, values.end());
    return double(values[values.size() / 2]);
}

qvhost::Probed probeAnySource(int tag) {
    std::vector<Array> out = qvhost::call("labProbe", 3, {Array::string("any"), Array::scalar(tag)});
    qvhost::Probed probed;
    probed.isAvailable = out.at(0).scalarValue() != 0;
    if (probed.isAvailable) {
        probed.source = int(out.at(1).scalarValue());
        probed.tag = int(out.at(2).scalarValue());
    }
    return probed;
}

Array recordFor(std::uint32_t step, std::uint64_t checksum) {
    Array record = Array::numeric(kyUINT32_CLASS, {1, 5});
    auto* words = record.data<std::uint32_t>();
    words[0] = kRecordMagic;
    words[1] = step;
    words[2] = std::uint32_t(checksum);
    words[3] = std::uint32_t(checksum >> 32);
    words[4] = ~kRecordMagic;
    return record;
}

// The step a record names, after checking that it is a record of array.
bool readRecord(const Array& record, const Array& array, std::uint32_t& step, std::string& problem) {
    if (!record || record.classId() != kyUINT32_CLASS || record.numel() != 5 ||
        record.data<std::uint32_t>()[0] != kRecordMagic || record.data<std::uint32_t>()[4] != ~kRecordMagic) {
        problem = "the message after an array is not its record";
        return false;
    }
    const auto* words = record.data<std::uint32_t>();
    step = words[1];
    const std::uint64_t sent = std::uint64_t(words[2]) | (std::uint64_t(words[3]) << 32);
    if (sent != checksumOf(array.get())) {
        problem = "checksum mismatch for step " + std::to_string(step) + " (" + qvhost::describe(array.get()) + ")";
        return false;
    }
    return true;
}

class Soak {
public:
    Soak(std::vector<Step> schedule, std::size_t maxBytes, std::uint64_t seed)
        : schedule_(std::move(schedule)), maxBytes_(maxBytes), random_(seed * 1000003u + qvhost::labindex()) {}

    void run(const char* methodSet) {
        const int me = qvhost::labindex();
        // Resident sizes every eighth step: the first half is the warm-up
        // (with random sizes up to several MiB the allocator's heap and MPI's
        // pools keep growing, ever more slowly, for some 10,000 steps); the
        // medians of the third and the last quarters are compared (single
        // samples swing by a third with the transfers MPI has in flight).
        const std::size_t quarter = schedule_.size() / 4;
        std::vector<long> earlySamples, lateSamples;
        for (std::size_t k = 0; k < schedule_.size(); ++k) {
            if (k % 8 == 0 && k >= 2 * quarter) {
                (k < 3 * quarter ? earlySamples : lateSamples).push_back(residentBytesInUse());
            }
            const Step& step = schedule_[k];
            try {
                runStep(std::uint32_t(k), step, me);
            } catch (const qvhost::HostError& error) {
                problems_.push_back("step " + std::to_string(k) + ": " + error.identifier() + ": " + error.message());
            }
        }
        qvhost::labBarrier();
        EXPECT_TRUE(stash_.empty()) << stash_.size() << " transfers arrived that the schedule does not explain";
        EXPECT_EQ(received_, expectedReceives(me)) << "transfers lost";
        for (const std::string& problem : problems_) ADD_FAILURE() << methodSet << ": " << problem;
        EXPECT_FALSE(qvhost::labProbe().isAvailable) << "a transfer is left over";
        const double early = median(earlySamples) / 1048576.0;
        const double late = median(lateSamples) / 1048576.0;
        std::printf(
            "[lab %d] %s: %zu steps, %ld arrays received, median resident size in use %.1f MiB in the third quarter, "
            "%.1f MiB in the last\n",
            me, methodSet, schedule_.size(), received_, early, late);
        // A short run has no warm-up to speak of: MPI's pools are still growing.
        if (!kSanitised && early > 0 && schedule_.size() >= kStepsForResidentCheck) {
            EXPECT_LE(late, 1.05 * early) << methodSet << ": the resident size grew";
        }
    }

private:
    void runStep(std::uint32_t k, const Step& step, int me) {
        switch (step.kind) {
            case Kind::PointToPoint:
                if (step.sender == me) send(k, step.receiver, step.tag);
                if (step.receiver == me) receive(k);
                break;
            case Kind::Broadcast:
                broadcast(k, step.sender);
                break;
            case Kind::SendReceiveRing:
                // Its messages travel like point-to-point ones: a lab still
                // receiving from any lab at an earlier step would take them.
                qvhost::labBarrier();
                sendReceiveRing(k, step.tag);
                break;
        }
    }

    long expectedReceives(int me) const {
        long count = 0;
        for (const Step& step : schedule_) {
            if (step.kind == Kind::PointToPoint && step.receiver == me) ++count;
            if (step.kind == Kind::Broadcast && step.sender != me) ++count;
            if (step.kind == Kind::SendReceiveRing) ++count;
        }
        return count;
    }

    void send(std::uint32_t k, int destination, int tag) {
        Array array = randomArray(random_, maxBytes_);
        qvhost::labSend(array, destination, tag);
        qvhost::labSend(recordFor(k, checksumOf(array.get())), destination, tag);
    }

    // Takes transfers until the one of step k is in; any other that arrives
    // first (a later step of another sender) is kept for its own step.
    void receive(std::uint32_t k) {
        if (stash_.erase(k) == 1) {
            ++received_;
            return;
        }
        const Step& step = schedule_[k];
        const int source = step.match == Match::SourceAndTag || step.match == Match::SourceOnly ? step.sender : 0;
        const int tag = step.match == Match::SourceAndTag || step.match == Match::TagOnly ? step.tag : -1;
        for (int attempts = 0; attempts < 1000000; ++attempts) {
            if (step.probeFirst) {
                qvhost::Probed probed;
                for (;;) {
                    probed = source == 0 ? (tag < 0 ? qvhost::labProbe() : probeAnySource(tag))
                                         : (tag < 0 ? qvhost::labProbe(source) : qvhost::labProbe(source, tag));
                    if (probed.isAvailable) break;
                }
                if ((source != 0 && probed.source != source) || (tag >= 0 && probed.tag != tag)) {
                    problems_.push_back("a probe found a message it was not asked for");
                    return;
                }
            }
            qvhost::Received got = source == 0
                                       ? (tag < 0 ? qvhost::labReceive() : qvhost::labReceiveAnySource(tag))
                                       : (tag < 0 ? qvhost::labReceive(source) : qvhost::labReceive(source, tag));
            qvhost::Received record = qvhost::labReceive(got.source, got.tag);
            std::uint32_t j = 0;
            std::string problem;
            if (!readRecord(record.data, got.data, j, problem)) {
                problems_.push_back(problem);
                return;
            }
            if (j >= schedule_.size() || schedule_[j].kind != Kind::PointToPoint ||
                schedule_[j].receiver != qvhost::labindex() || schedule_[j].sender != got.source ||
                schedule_[j].tag != got.tag || j < k || seen_.count(j) != 0) {
                problems_.push_back("step " + std::to_string(j) + " from lab " + std::to_string(got.source) + " tag " +
                                    std::to_string(got.tag) + " is misdelivered or duplicated (waiting for step " +
                                    std::to_string(k) + ", " + (seen_.count(j) ? "seen before" : "not seen") + ")");
                return;
            }
            seen_.insert({j, true});
            if (j == k) {
                ++received_;
                return;
            }
            stash_.insert({j, true});
        }
    }

    void broadcast(std::uint32_t k, int root) {
        if (root == qvhost::labindex()) {
            Array array = randomArray(random_, maxBytes_);
            qvhost::labBroadcast(root, array);
            qvhost::labBroadcast(root, recordFor(k, checksumOf(array.get())));
            return;
        }
        Array array = qvhost::labBroadcast(root);
        Array record = qvhost::labBroadcast(root);
        checkArrival(k, "broadcast", record, array);
    }

    void sendReceiveRing(std::uint32_t k, int tag) {
        const int labs = qvhost::numlabs();
        const int me = qvhost::labindex();
        const int next = me % labs + 1;
        const int previous = (me + labs - 2) % labs + 1;
        Array array = randomArray(random_, maxBytes_);
        Array got = qvhost::labSendReceive(next, previous, array, tag);
        Array record = qvhost::labSendReceive(next, previous, recordFor(k, checksumOf(array.get())), tag);
        checkArrival(k, "send-receive", record, got);
    }

    // Counts an array of a collective step k that arrived intact with its
    // record; notes a damaged one or one of another step.
    void checkArrival(std::uint32_t k, const std::string& operation, const Array& record, const Array& array) {
        std::uint32_t j = 0;
        std::string problem;
        if (!readRecord(record, array, j, problem)) {
            problems_.push_back(operation + ": " + problem);
        } else if (j != k) {
            problems_.push_back(operation + " of step " + std::to_string(j) + " arrived at step " + std::to_string(k));
        } else {
            ++received_;
        }
    }

    std::vector<Step> schedule_;
    std::size_t maxBytes_;
    std::mt19937_64 random_;
    std::map<std::uint32_t, bool> stash_;
    std::map<std::uint32_t, bool> seen_;
    long received_ = 0;
    struct Problems : std::vector<std::string> {
        // Printed at once as well, for the record of a run that then hangs.
        void push_back(const std::string& problem) {
            std::fprintf(stderr, "[lab %d] %s\n", qvhost::labindex(), problem.c_str());
            std::vector<std::string>::push_back(problem);
        }
    } problems_;
};

void soak(const char* methodSet) {
    QVTEST_REQUIRE_LABS(2);
    // A fixed threshold: large arrays are mapped and unmapped, and freed heap
    // is trimmed, so the resident size follows what is held instead of the
    // allocator's adaptive threshold (which keeps freed megabytes resident).
    mallopt(M_MMAP_THRESHOLD, 256 * 1024);
    mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
    const long transfers = environmentNumber("QVMPI_SOAK_TRANSFERS", 1000);
    const std::size_t maxBytes = std::size_t(environmentNumber("QVMPI_SOAK_MAX_BYTES", 8L << 20));
    const std::uint64_t seed = std::uint64_t(environmentNumber("QVMPI_SOAK_SEED", 20261222));
    Soak run(makeSchedule(seed, transfers, qvhost::numlabs()), maxBytes, seed);
    run.run(methodSet);
}

TEST(Soak, BlockingMethodSet) {
    qvhost::mpigateway("dddoff");
    soak("blocking");
}

TEST(Soak, PollingMethodSet) {
    qvhost::mpigateway("dddon");
    soak("polling");
    qvhost::mpigateway("dddoff");
}

}  // namespace
