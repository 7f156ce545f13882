// GoogleTest main for tests that run on several labs.
//
// Every lab runs every test. MPI is initialised through the gateway's own
// built-ins (session start), so tests can use the gateway's internals and the
// re-exported MPI functions. After each test the labs' failure texts are
// gathered to lab 1 and printed there with a "[lab r/n]" prefix; at the end
// every lab returns failure when any lab failed, so mpiexec's exit code
// reflects the whole job. The main also checks that the launcher started as
// many labs as QVMPI_EXPECTED_LABS says (a foreign launcher starts singletons).
//
// A watchdog on each lab ends a test that runs longer than
// QVMPI_TEST_WATCHDOG_SECONDS (60 by default): the lab prints the test, how
// long it has run and the stack of the test's thread, and exits with 124, so
// a hang fails in seconds and says where every lab was. At the end lab 1
// prints one line per lab with its passed and failed tests.
#include <execinfo.h>
#include <mpi.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "qvmpi/gateway.hpp"
#include "tests/support/mpi_test.hpp"

namespace qvtest {
namespace {

int worldRank = 0;
int worldSize = 1;

void callBuiltin(QvmpiBuiltin which) {
    kyArray* outputs[1] = {nullptr};
    QueryZNFcns_libqvmpi()[which](0, outputs, 0, nullptr);
}

// Gathers a text from every lab to lab 1 (rank 0).
std::vector<std::string> gatherTexts(const std::string& text) {
    int length = static_cast<int>(text.size());
    std::vector<int> lengths(worldSize);
    MPI_Gather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> offsets(worldSize, 0);
    int total = 0;
    for (int r = 0; r < worldSize; ++r) {
        offsets[r] = total;
        total += lengths[r];
    }
    std::vector<char> all(total > 0 ? total : 1);
    MPI_Gatherv(text.data(), length, MPI_CHAR, all.data(), lengths.data(), offsets.data(), MPI_CHAR, 0, MPI_COMM_WORLD);
    std::vector<std::string> texts;
    if (worldRank == 0) {
        for (int r = 0; r < worldSize; ++r) texts.emplace_back(all.data() + offsets[r], lengths[r]);
    }
    return texts;
}

// The stack of the thread that receives SIGUSR2, written to stderr.
void printStack(int) {
    void* frames[64];
    const int count = backtrace(frames, 64);
    backtrace_symbols_fd(frames, count, STDERR_FILENO);
}

class Watchdog {
public:
    explicit Watchdog(double limitSeconds) : limit_(limitSeconds), testThread_(pthread_self()) {
        void* frame[1];
        backtrace(frame, 1);  // loads what backtrace needs now, not in the signal handler
        struct sigaction action {};
        action.sa_handler = printStack;
        sigemptyset(&action.sa_mask);
        sigaction(SIGUSR2, &action, nullptr);
        thread_ = std::thread([this] { run(); });
    }
    ~Watchdog() {
        {
            std::lock_guard<std::mutex> lock(mutex_);
            stopping_ = true;
        }
        changed_.notify_one();
        thread_.join();
    }
    Watchdog(const Watchdog&) = delete;
    Watchdog& operator=(const Watchdog&) = delete;

    void begin(std::string test) {
        std::lock_guard<std::mutex> lock(mutex_);
        test_ = std::move(test);
        started_ = std::chrono::steady_clock::now();
        ++generation_;
        running_ = true;
        changed_.notify_one();
    }
    void end() {
        std::lock_guard<std::mutex> lock(mutex_);
        running_ = false;
        changed_.notify_one();
    }

private:
    void run() {
        std::unique_lock<std::mutex> lock(mutex_);
        for (;;) {
            if (stopping_) return;
            if (!running_) {
                changed_.wait(lock);
                continue;
            }
            const unsigned long generation = generation_;
            const auto deadline = started_ + std::chrono::duration<double>(limit_);
            if (changed_.wait_until(lock, deadline,
                                    [&] { return stopping_ || generation_ != generation || !running_; }))
                continue;
            std::fprintf(stderr,
                         "[lab %d/%d] watchdog: %s has run for %.0f s; the test's thread is at (addr2line -f -C -e "
                         "BINARY OFFSET names a frame):\n",
                         worldRank + 1, worldSize, test_.c_str(), limit_);
            std::fflush(stderr);
            pthread_kill(testThread_, SIGUSR2);
            std::this_thread::sleep_for(std::chrono::seconds(1));  // lets the stack be written
            std::fflush(stderr);
            _exit(124);
        }
    }

    const double limit_;
    const pthread_t testThread_;
    std::mutex mutex_;
    std::condition_variable changed_;
    std::thread thread_;
    std::string test_;
    std::chrono::steady_clock::time_point started_;
    unsigned long generation_ = 0;
    bool running_ = false;
    bool stopping_ = false;
};

class WatchdogListener : public ::testing::EmptyTestEventListener {
public:
    explicit WatchdogListener(Watchdog& watchdog) : watchdog_(watchdog) {}
    void OnTestStart(const ::testing::TestInfo& info) override {
        watchdog_.begin(std::string(info.test_suite_name()) + "." + info.name());
    }
    void OnTestEnd(const ::testing::TestInfo&) override { watchdog_.end(); }

private:
    Watchdog& watchdog_;
};

// One line per lab on lab 1: how many tests passed and which failed.
void printSummary() {
    const ::testing::UnitTest& unit = *::testing::UnitTest::GetInstance();
    std::string failedNames;
    for (int i = 0; i < unit.total_test_suite_count(); ++i) {
        const ::testing::TestSuite& suite = *unit.GetTestSuite(i);
        for (int j = 0; j < suite.total_test_count(); ++j) {
            const ::testing::TestInfo& info = *suite.GetTestInfo(j);
            if (info.result() != nullptr && info.result()->Failed())
                failedNames += std::string(" ") + suite.name() + "." + info.name();
        }
    }
    // The first character says whether the lab failed.
    const std::string line = std::string(unit.failed_test_count() != 0 ? "F" : "P") +
                             std::to_string(unit.successful_test_count()) + " passed, " +
                             std::to_string(unit.failed_test_count()) + " failed" +
                             (failedNames.empty() ? std::string() : ":" + failedNames);
    const auto lines = gatherTexts(line);
    if (worldRank != 0) return;
    int labsFailed = 0;
    for (int r = 0; r < worldSize; ++r) {
        std::fprintf(stderr, "[lab %d/%d] %s\n", r + 1, worldSize, lines[r].c_str() + 1);
        if (lines[r][0] == 'F') ++labsFailed;
    }
    if (labsFailed == 0) {
        std::fprintf(stderr, "[all %d labs] PASSED\n", worldSize);
    } else {
        std::fprintf(stderr, "[%d of %d labs] FAILED\n", labsFailed, worldSize);
    }
    std::fflush(stderr);
}

class GatheringListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        failures_ += std::string(result.file_name() ? result.file_name() : "?") + ":" +
                     std::to_string(result.line_number()) + ": " + result.summary() + "\n";
    }

    void OnTestEnd(const ::testing::TestInfo& info) override {
        const auto texts = gatherTexts(failures_);
        failures_.clear();
        if (worldRank != 0) return;
        for (int r = 0; r < worldSize; ++r) {
            if (texts[r].empty()) continue;
            std::fprintf(stderr, "[lab %d/%d] %s.%s failed:\n%s", r + 1, worldSize, info.test_suite_name(), info.name(),
                         texts[r].c_str());
        }
        std::fflush(stderr);
    }

private:
    std::string failures_;
};

}  // namespace

int labIndex() { return worldRank + 1; }
int numLabs() { return worldSize; }
void worldBarrier() { MPI_Barrier(MPI_COMM_WORLD); }

}  // namespace qvtest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    try {
        qvtest::callBuiltin(QvmpiBuiltinSessionStart);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "could not start a parallel session: %s\n", error.what());
        return 2;
    }
    MPI_Comm_rank(MPI_COMM_WORLD, &qvtest::worldRank);
    MPI_Comm_size(MPI_COMM_WORLD, &qvtest::worldSize);

    if (const char* expected = std::getenv("QVMPI_EXPECTED_LABS")) {
        if (std::atoi(expected) != qvtest::worldSize) {
            std::fprintf(stderr, "expected %s labs but MPI_COMM_WORLD has %d: start the test with mpiexec.mpich\n",
                         expected, qvtest::worldSize);
            return 3;
        }
    }

    double watchdogSeconds = 60.0;
    if (const char* text = std::getenv("QVMPI_TEST_WATCHDOG_SECONDS")) watchdogSeconds = std::atof(text);
    qvtest::Watchdog watchdog(watchdogSeconds > 0 ? watchdogSeconds : 60.0);

    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    listeners.Append(new qvtest::WatchdogListener(watchdog));
    listeners.Append(new qvtest::GatheringListener);
    if (qvtest::worldRank != 0) delete listeners.Release(listeners.default_result_printer());

    int failed = RUN_ALL_TESTS() != 0 ? 1 : 0;
    qvtest::printSummary();
    int anyFailed = 0;
    MPI_Allreduce(&failed, &anyFailed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    try {
        qvtest::callBuiltin(QvmpiBuiltinSessionEnd);
        qvtest::callBuiltin(QvmpiBuiltinFinalize);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[lab %d] finalisation failed: %s\n", qvtest::worldRank + 1, error.what());
        return 1;
    }
    return anyFailed;
}
