// Deadlock detection (polling set): the time from the start of a wait to its
// error for a 2-lab cycle and for labs that all receive from any lab, and the
// detection messages a wait that is not a deadlock sends (counted by the
// detection counter layer, when labbench runs on it).
#include <dlfcn.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>
#include <string>
#include <vector>

#include "bench/bench.hpp"
#include "bench/detection_counter.hpp"
#include "qvmpi/refhost.hpp"

namespace qvbench {

namespace {

constexpr int kTag = 3;
constexpr unsigned kWatchdogSeconds = 90;

// Runs as a signal handler, possibly in the middle of an MPI call, so it uses only write and
// _exit, which are async-signal-safe. No destructors or exit handlers run, and the process ends
// with status 3.
extern "C" void watchdogExpired(int) {
    static const char text[] = "labbench: a deadlock measurement did not end within its time limit\n";
    ssize_t ignored = write(2, text, sizeof text - 1);
    (void)ignored;
    _exit(3);
}

// Ends the process if a wait that should be broken off never is.
class Watchdog {
public:
    explicit Watchdog(unsigned seconds) {
        // The handler must be in place before the alarm is armed. A process has a single alarm, so
        // watchdogs must not overlap: a second one would replace the first one's time, and its
        // destructor would cancel both.
        signal(SIGALRM, watchdogExpired);
        alarm(seconds);
    }
    ~Watchdog() { alarm(0); }
    // A copy's destructor would switch off the alarm while the original still relies on it.
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;
};

// The defaults also serve labs that take no part in a wait: zero seconds, no error and an empty
// message.
struct Verdict {
    double seconds = 0;
    bool isRaised = false;
    std::string message;
};

// source 0: from any lab.
Verdict timedReceive(int source) {
    Verdict verdict;
    double start = nowSeconds();
    // The error is the expected outcome. A receive that completes leaves isRaised false, which the
    // callers count as a missed deadlock, and the time is taken either way. Exceptions other than
    // HostError pass through.
    try {
        qvhost::Received got = source > 0 ? qvhost::labReceive(source, kTag) : qvhost::labReceive();
    } catch (const qvhost::HostError& error) {
        verdict.isRaised = true;
        verdict.message = error.message();
    }
    verdict.seconds = nowSeconds() - start;
    return verdict;
}

// Without a newline, find returns npos and substr keeps the whole text.
std::string firstLine(const std::string& text) { return text.substr(0, text.find('\n')); }

// The first and the last lab's time to its error, over the labs taking part.
struct Spread {
    double first;
    double last;
};

Spread spreadOver(Runtime& runtime, bool isTakingPart, double seconds) {
    const double infinity = std::numeric_limits<double>::infinity();
    // The minimum is found as the negated maximum of the negated times: 2.0 s and 2.5 s give
    // -max(-2.0, -2.5) = 2.0. Labs not taking part offer minus infinity, which cannot win either
    // maximum, but they must still call this because both reductions span all labs.
    double first = -runtime.maxOverLabs(isTakingPart ? -seconds : -infinity);
    double last = runtime.maxOverLabs(isTakingPart ? seconds : -infinity);
    return {first, last};
}

Record secondsRecord(const std::string& op, int labs, double seconds, const std::string& note) {
    Record record;
    record.op = op;
    record.method = "polling";
    record.labs = labs;
    record.usec = seconds * 1e6;
    record.value = seconds;
    record.unit = "s";
    record.note = note;
    return record;
}

// Called on every lab after each deadlock wait, before the next repetition or the switch back to
// the blocking set.
void leaveIdleState() { qvhost::mpigateway("setrunning"); }

struct DetectionCounter {
    DetectionCounterResetFunction reset = nullptr;
    DetectionCounterCountFunction count = nullptr;
};

DetectionCounter findDetectionCounter(const Options& options) {
    DetectionCounter counter;
    if (options.mpiLayerPath.empty()) return counter;
    // RTLD_NOLOAD yields a handle only if the layer is already in the process, so the counts come
    // from the copy that sees the MPI calls. The handle is never closed, which keeps the two
    // function pointers valid.
    void* layer = dlopen(options.mpiLayerPath.c_str(), RTLD_NOW | RTLD_NOLOAD);
    if (layer == nullptr) return counter;
    counter.reset = reinterpret_cast<DetectionCounterResetFunction>(dlsym(layer, QVBENCH_DETECTION_RESET_NAME));
    counter.count = reinterpret_cast<DetectionCounterCountFunction>(dlsym(layer, QVBENCH_DETECTION_COUNT_NAME));
    // Both functions or neither, so callers may test just the one they are about to use.
    if (counter.reset == nullptr || counter.count == nullptr) counter = DetectionCounter();
    return counter;
}

// Labs 1 and 2 each receive from the other.
void measureTwoLabCycle(Runtime& runtime, const Options& options, std::vector<Record>& records) {
    const int repetitions = options.isQuick ? 1 : 3;
    const bool isTakingPart = runtime.rank() < 2;
    std::vector<double> firsts, lasts;
    std::string message;
    int missed = 0;
    for (int i = 0; i < repetitions; ++i) {
        // Labs beyond the second skip the receive but run everything else in the loop, since the
        // barrier and the reductions need every lab. The barrier also lets both waits start close
        // together.
        runtime.barrier();
        Verdict verdict;
        {
            // The scope ends with the receive, so the alarm covers just this wait and not the
            // reductions that follow.
            Watchdog watchdog(kWatchdogSeconds);
            // Labs count from 1 and ranks from 0: rank 0 waits for lab 2 and rank 1 for lab 1,
            // which closes the cycle.
            if (isTakingPart) verdict = timedReceive(runtime.rank() == 0 ? 2 : 1);
        }
        if (isTakingPart && !verdict.isRaised) ++missed;
        if (runtime.rank() == 0) message = firstLine(verdict.message);
        Spread spread = spreadOver(runtime, isTakingPart, verdict.seconds);
        firsts.push_back(spread.first);
        lasts.push_back(spread.last);
        leaveIdleState();
    }
    // Has to come before the return of the other ranks, as every lab must join the sum.
    missed = static_cast<int>(runtime.sumOverLabs(missed));
    if (runtime.rank() != 0) return;
    std::string note = "median of " + std::to_string(repetitions) + "; lab 1 saw: " + message;
    if (missed > 0) note += "; " + std::to_string(missed) + " waits ended without an error";
    records.push_back(secondsRecord("deadlock-2lab-first", 2, median(firsts), "first lab's error; " + note));
    records.push_back(secondsRecord("deadlock-2lab-all", 2, median(lasts), "last lab's error; " + note));
}

// Lab 1 receives from lab 2 while lab 2 computes for a while, then sends.
void measureDetectionTraffic(Runtime& runtime, const Options& options, std::vector<Record>& records) {
    const double waitSeconds = options.isQuick ? 1.5 : 5.0;
    DetectionCounter counter = findDetectionCounter(options);
    // Reset before the barrier, so that no message of the coming wait is forgotten.
    if (counter.reset) counter.reset();
    runtime.barrier();
    double start = nowSeconds();
    // Labs that receive nothing keep received equal to start and add 0 to the maximum below, which
    // leaves lab 1's waiting time.
    double received = start;
    if (runtime.rank() == 0) {
        Watchdog watchdog(kWatchdogSeconds);
        qvhost::Received got = qvhost::labReceive(2, kTag);
        received = nowSeconds();
    } else if (runtime.rank() == 1) {
        while (nowSeconds() - start < waitSeconds) usleep(1000);  // computing, not communicating
        qvhost::labSend(qvhost::Array::scalar(1.0), 1, kTag);
    }
    double waited = runtime.maxOverLabs(received - start);
    double firstSecond = 0, later = 0;
    // The sums are collective, so the counter must be found on all labs or on none. Each process
    // counts its own sends against its own start; the windows are half-open, so a send at exactly
    // start + 1.0 falls in the second one only.
    if (counter.count) {
        firstSecond = runtime.sumOverLabs(static_cast<double>(counter.count(start, start + 1.0)));
        later = runtime.sumOverLabs(static_cast<double>(counter.count(start + 1.0, start + waited + 1.0)));
    }
    if (runtime.rank() != 0) return;
    Record record;
    record.op = "detection-messages";
    record.method = "polling";
    record.labs = 2;
    record.usec = waited * 1e6;
    char note[200];
    if (counter.count) {
        // The rate leaves out the first second: 12 later messages in a wait of 5.0 s give 12 / 4.0
        // = 3 per second. A wait of one second or less gives NaN instead of a division by zero or
        // a negative rate.
        record.value = waited > 1.0 ? later / (waited - 1.0) : std::nan("");
        std::snprintf(note, sizeof note,
                      "lab 1 waits %.1f s for lab 2, which computes; %.0f sent in the first second, %.0f in the "
                      "%.1f s after it",
                      waited, firstSecond, later, waited - 1.0);
    } else {
        record.value = std::nan("");
        std::snprintf(note, sizeof note, "not counted: labbench ran without the detection counter layer");
    }
    record.unit = "msg/s";
    record.note = note;
    records.push_back(record);
}

}  // namespace

void runDeadlockDetection(Runtime& runtime, const Options& options, std::vector<Record>& records) {
    if (runtime.labs() < 2) return;
    // Detection must be on for these waits to be broken off. Both measurements run under this one
    // selection, and the blocking set is restored on every lab afterwards.
    selectMethodSet(Method::Polling);
    measureTwoLabCycle(runtime, options, records);
    measureDetectionTraffic(runtime, options, records);
    selectMethodSet(Method::Blocking);
}

void runAnySourceDeadlock(Runtime& runtime, const Options&, std::vector<Record>& records) {
    if (runtime.labs() < 2) return;
    selectMethodSet(Method::Polling);
    runtime.barrier();
    Verdict verdict;
    {
        Watchdog watchdog(kWatchdogSeconds);
        // Every lab waits at once, so none is left to send and the wait can end only by an error.
        verdict = timedReceive(0);
    }
    Spread spread = spreadOver(runtime, true, verdict.seconds);
    // Summed on every lab before the ranks other than 0 leave.
    int missed = static_cast<int>(runtime.sumOverLabs(verdict.isRaised ? 0 : 1));
    leaveIdleState();
    selectMethodSet(Method::Blocking);
    if (runtime.rank() != 0) return;
    const int labs = runtime.labs();
    std::string note =
        std::to_string(labs) + " labs each receive from any lab; lab 1 saw: " + firstLine(verdict.message);
    if (missed > 0) note += "; " + std::to_string(missed) + " waits ended without an error";
    records.push_back(secondsRecord("deadlock-anysource-first", labs, spread.first, "first lab's error; " + note));
    records.push_back(secondsRecord("deadlock-anysource-all", labs, spread.last, "last lab's error; " + note));
}

}  // namespace qvbench
