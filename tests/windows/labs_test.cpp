// Several Windows labs under Wine, each a host program that loads the
// gateway DLL by name, with msmpi.dll being Linux's MPICH behind Wine
// (wine_msmpi.cpp): started as mpiexec.mpich -n N wine64 windows_labs_test.exe.
// Every lab runs every test; a lab's failures are printed with its number,
// and the job fails when any lab does. The host is one built under another
// name than the reference host's.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "qvmpi/refhost.hpp"
#include "tests/refhost/samples.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using qvhost::Array;
using qvhost::HostError;

int me() { return qvhost::labindex(); }
int labs() { return qvhost::numlabs(); }
int rightOf(int lab) { return lab % labs() + 1; }
int leftOf(int lab) { return (lab + labs() - 2) % labs() + 1; }

// A 1-by-2 cell {a, b}.
Array pair(Array a, Array b) {
    std::vector<Array> elements;
    elements.push_back(std::move(a));
    elements.push_back(std::move(b));
    return Array::cellRow(std::move(elements));
}

std::string labName(int lab) { return "lab " + std::to_string(lab); }

// {"lab 1", ..., "lab n"}.
Array labNames() {
    std::vector<Array> names;
    for (int lab = 1; lab <= qvhost::numlabs(); ++lab) names.push_back(Array::string(labName(lab)));
    return Array::cellRow(std::move(names));
}

class Labs : public ::testing::Test {
protected:
    void SetUp() override {
        refhosttest::registerSampleClass();
        qvhost::labBarrier();
    }
    void TearDown() override {
        qvhost::mpigateway("dddoff");
        qvhost::labBarrier();
        qvhost::clearObjectClasses();
    }
};

// Lab 1 sends every sample to all other labs, which compare it with their
// own copy, in both method sets.
TEST_F(Labs, EveryClassTravelsFromLabOneToEveryOtherLab) {
    ASSERT_EQ(labs(), std::atoi(std::getenv("QVMPI_EXPECTED_LABS")));
    const auto samples = refhosttest::sampleArrays();
    for (const char* detection : {"dddoff", "dddon"}) {
        qvhost::mpigateway(detection);
        std::vector<int> others;
        for (int lab = 2; lab <= labs(); ++lab) others.push_back(lab);
        for (std::size_t i = 0; i < samples.size(); ++i) {
            const int tag = static_cast<int>(i) + 1;
            if (me() == 1) {
                qvhost::labSend(samples[i].second, others, tag);
            } else {
                const qvhost::Received got = qvhost::labReceive(1, tag);
                EXPECT_EQ(got.data, samples[i].second) << samples[i].first << " after " << detection;
                EXPECT_EQ(got.source, 1);
                EXPECT_EQ(got.tag, tag);
            }
        }
        // Around the ring at once, each lab's own array.
        const Array mine = pair(Array::scalar(me()), Array::string("lab"));
        const Array got = qvhost::labSendReceive(rightOf(me()), leftOf(me()), mine, 3);
        EXPECT_EQ(got, pair(Array::scalar(leftOf(me())), Array::string("lab"))) << detection;
    }
}

TEST_F(Labs, CollectivesCombineEveryLab) {
    const int n = labs();
    for (const char* detection : {"dddoff", "dddon"}) {
        qvhost::mpigateway(detection);
        for (const auto& [name, data] : refhosttest::sampleArrays()) {
            const Array got = me() == n ? qvhost::labBroadcast(n, data) : qvhost::labBroadcast(n);
            EXPECT_EQ(got, data) << name << " after " << detection;
        }
        qvhost::labBarrier();
        EXPECT_EQ(qvhost::labAllReduce(Array::row({1.0 * me(), 2}), "sum"), Array::row({n * (n + 1) / 2.0, 2.0 * n}));
        // MPICH's own max compares unsigned bytes as signed: the gateway
        // reduces them with a function of its own, which MPICH calls back.
        // Lab k holds 50 + 50 k: 100, 150, 200 (the last two negative as signed).
        const auto byte = [](int lab) {
            return Array::of<std::uint8_t>(kyUINT8_CLASS, {1, 1}, {static_cast<std::uint8_t>(50 + 50 * lab)});
        };
        EXPECT_EQ(qvhost::labAllReduce(byte(me()), "max"), byte(n));
        const Array product = qvhost::labReduce(Array::scalar(me()), "prod", n);
        if (me() == n) {
            double factorial = 1;
            for (int lab = 2; lab <= n; ++lab) factorial *= lab;
            EXPECT_EQ(product, Array::scalar(factorial));
        }
        const Array mine = Array::string(labName(me()));
        EXPECT_EQ(qvhost::labAllGather(mine), labNames());
        const Array gathered = qvhost::labGather(mine, 1);
        if (me() == 1) {
            EXPECT_EQ(gathered, labNames());
        }
        EXPECT_EQ(qvhost::labScatter(me() == 1 ? labNames() : Array(), 1), mine);
    }
}

// With detection on, a cycle of receives ends on every lab with the
// verdict; the labs are idle, refuse to communicate, and work again after
// setidle and setrunning.
TEST_F(Labs, ADeadlockIsFoundAndTheLabsRecover) {
    qvhost::mpigateway("dddon");
    qvhost::labBarrier();
    const HostError verdict = qvtest::errorOf([] { qvhost::labReceive(rightOf(me()), 5); });
    EXPECT_EQ(verdict.identifier(), "kelmor:labFcns:comminterrupted");
    const std::string message = verdict.message();
    const std::string prefix = "A communication mismatch error was encountered:\n";
    const std::string during = " during receiving from lab " + std::to_string(rightOf(me())) + " (tag: 5)";
    EXPECT_TRUE(message == prefix + "Deadlock detected" + during ||
                message == prefix + "The other lab became idle" + during)
        << message;
    EXPECT_EQ(qvtest::errorOf([] { qvhost::labSend(Array::scalar(1), rightOf(me())); }).identifier(),
              "kelmor:idleCheck");
    qvhost::mpigateway("setidle");
    qvhost::mpigateway("setrunning");
    const Array got = qvhost::labSendReceive(rightOf(me()), leftOf(me()), Array::scalar(me()), 6);
    EXPECT_EQ(got, Array::scalar(leftOf(me())));
}

// The host's interrupt flag, which the gateway reaches through the address
// it found in the host: a pending interrupt ends lab 1's wait, and the labs
// recover.
TEST_F(Labs, APendingInterruptEndsAWait) {
    qvhost::mpigateway("dddon");
    if (me() == 1) {
        qvhost::setInterruptPending();
        qvtest::expectHostError([] { qvhost::labReceive(2, 77); }, "kelmor:labFcns:comminterrupted",
                                "A communication mismatch error was encountered:\n"
                                "User interrupt detected during receiving from lab 2 (tag: 77)");
        EXPECT_FALSE(qvhost::isInterruptPending()) << "the interrupt was handled";
    }
    // Lab 1 is idle now; all labs go idle and running again together.
    qvhost::mpigateway("setidle");
    qvhost::mpigateway("setrunning");
    EXPECT_EQ(qvhost::labSendReceive(rightOf(me()), leftOf(me()), Array::scalar(me()), 8), Array::scalar(leftOf(me())));
}

std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

// Each lab logs to a file of its own: a transfer's start and end, with the
// lab's number, in lines ended by CR LF.
TEST_F(Labs, EachLabLogsToAFile) {
    const char* folder = std::getenv("QVMPI_TEST_LOG_DIR");
    ASSERT_NE(folder, nullptr);
    const std::string path =
        std::string(folder) + "/windows_labs_log_" + std::to_string(labs()) + "_" + std::to_string(me()) + ".txt";
    std::remove(path.c_str());
    qvhost::mpigateway("logfname", {Array::string(path)});
    qvhost::mpigateway("logon");
    if (me() == 1) qvhost::labSend(Array::row({1, 2, 3}), 2, 4);
    if (me() == 2) qvhost::labReceive(1, 4);
    qvhost::mpigateway("logcmdwindow");  // closes the file
    qvhost::mpigateway("logoff");
    const std::string file = readFile(path);
    std::remove(path.c_str());
    const std::string lab = std::string(me() < 10 ? "  " : " ") + std::to_string(me()) + ": ";
    const std::string stamp = "\\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d ";
    if (me() == 1) {
        EXPECT_TRUE(std::regex_search(file, std::regex(lab + stamp + "Send .*2.*\r\n"))) << file;
        EXPECT_TRUE(std::regex_search(file, std::regex(lab + stamp + "Send .*done\r\n"))) << file;
    } else if (me() == 2) {
        EXPECT_TRUE(std::regex_search(file, std::regex(lab + stamp + "Receive .*done\r\n"))) << file;
    } else {
        EXPECT_EQ(file, "");
    }
}

// Prints another lab's failures with its number (lab 1 keeps GoogleTest's
// own printer).
class LabFailurePrinter : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        std::fprintf(stderr, "[lab %d/%d] %s:%d: %s\n", me(), labs(), result.file_name() ? result.file_name() : "?",
                     result.line_number(), result.summary());
        std::fflush(stderr);
    }
};

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    try {
        qvhost::mpiInit();  // msmpi.dll
        qvhost::sessionStart();
    } catch (const HostError& error) {
        std::fprintf(stderr, "could not start a parallel session: %s: %s\n", error.identifier().c_str(),
                     error.message().c_str());
        return 2;
    }
    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    if (me() != 1) {
        delete listeners.Release(listeners.default_result_printer());
        listeners.Append(new LabFailurePrinter);
    }
    const int failed = RUN_ALL_TESTS() != 0 ? 1 : 0;
    const int lab = me();
    try {
        qvhost::labBarrier();
        qvhost::sessionEnd();
        qvhost::mpiFinalize();
    } catch (const HostError& error) {
        std::fprintf(stderr, "[lab %d] finalisation failed: %s\n", lab, error.message().c_str());
        return 1;
    }
    return failed;
}
