// Two threads of one lab: while one thread is inside the gateway, a call on
// another thread is refused with a clear error and the call in progress
// completes undisturbed, in both method sets. A thread other than the main
// one may be the caller.
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "checking/checking.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

class TwoThreads : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        QVTEST_REQUIRE_LABS(2);
        setDeadlockDetectionDisabled(GetParam() ? 0 : 1);
        qvtest::worldBarrier();
    }
    void TearDown() override {
        setDeadlockDetectionDisabled(1);
        qvtest::worldBarrier();
    }
};

struct Intruder {
    std::string name;
    std::function<void()> call;
};

// Lab 2 sends late, so lab 1's receive on a second thread is in progress
// while lab 1's main thread tries every kind of entry.
TEST_P(TwoThreads, ACallWhileAnotherIsInProgressIsRefused) {
    const Array sent = Array::doubles({1, 4}, {1, 2, 3, 4});
    if (qvtest::labIndex() == 1) {
        Array received;
        // The main thread's probes below may hold the gateway for a moment
        // when the receiver first tries: it tries again then.
        std::thread receiver([&] {
            for (;;) {
                try {
                    received = qvhost::labReceive(2, 7).data;
                    return;
                } catch (const qvhost::HostError& error) {
                    if (error.identifier() != "kelmor:gateway:concurrentcall") {
                        ADD_FAILURE() << error.message();
                        return;
                    }
                }
            }
        });
        const std::vector<Intruder> intruders = {
            {"numlabs", [] { qvhost::numlabs(); }},
            {"labSend", [] { qvhost::labSend(Array::scalar(1), 2, 8); }},
            {"labProbe", [] { qvhost::labProbe(); }},
            {"mpigateway", [] { qvhost::call("mpigateway", 0, {Array::string("dddon")}); }},
            {"mpiCommManip", [] { qvhost::call("mpiCommManip", 1, {Array::string("queryState")}); }},
            {"mpiParallelSessionEnd", [] { qvhost::sessionEnd(); }},
            {"labAllReduce", [] { qvhost::labAllReduce(Array::scalar(1), "sum"); }},
        };
        // The receiver is inside once the first intruder is refused.
        const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        bool inside = false;
        while (!inside && std::chrono::steady_clock::now() < deadline) {
            try {
                qvhost::numlabs();
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            } catch (const qvhost::HostError&) {
                inside = true;
            }
        }
        ASSERT_TRUE(inside) << "the receive on the other thread was never seen in progress";
        for (const Intruder& intruder : intruders) {
            SCOPED_TRACE(intruder.name);
            try {
                intruder.call();
                ADD_FAILURE() << "no error raised";
            } catch (const qvhost::HostError& error) {
                EXPECT_EQ(error.identifier(), "kelmor:gateway:concurrentcall");
                EXPECT_EQ(error.message(), intruder.name +
                                               " was called on one thread while labReceive is in progress on "
                                               "another: QvMPI serves one call at a time in a process");
            }
        }
        receiver.join();
        EXPECT_EQ(received, sent);
    } else if (qvtest::labIndex() == 2) {
        std::this_thread::sleep_for(std::chrono::seconds(3));
        qvhost::labSend(sent, 1, 7);
    }
}

// One thread other than the main one does all the communication.
TEST_P(TwoThreads, OneOtherThreadIsAsGoodACallerAsTheMainOne) {
    const int me = qvtest::labIndex();
    const int n = qvtest::numLabs();
    std::thread worker([&] {
        const int right = me % n + 1;
        const int left = (me + n - 2) % n + 1;
        EXPECT_EQ(qvhost::labindex(), me);
        EXPECT_EQ(qvhost::labSendReceive(right, left, Array::scalar(me), 3), Array::scalar(left));
        qvhost::labBarrier();
    });
    worker.join();
    // And the main thread again, once the worker is done.
    qvhost::labBarrier();
}

INSTANTIATE_TEST_SUITE_P(BothSets, TwoThreads, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& set) {
                             return std::string(set.param ? "polling" : "blocking");
                         });

}  // namespace
