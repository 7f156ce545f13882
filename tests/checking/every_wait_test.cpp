// Waits of every kind that can never all complete, with deadlock detection
// on: labs in different collectives, a collective against a send or a
// receive, a cycle across two split sets. Every lab involved ends within
// two seconds with the mismatch error naming its call and what the labs it
// waits for are in; then all labs recover and a collective gives the right
// answer. A lab merely late is never diagnosed.
#include <mpi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checking/checking.hpp"
#include "comms/lab_communicators.hpp"
#include "methods/methods.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

const std::string kMismatchId = "kelmor:labFcns:comminterrupted";
const std::string kHead = "A communication mismatch error was encountered:\nDeadlock detected during ";
constexpr double kBoundSeconds = 2.0;

int me() { return qvtest::labIndex(); }
int n() { return qvtest::numLabs(); }

enum class Act { Nothing, Barrier, Broadcast, Reduce, AllReduce, Gather, AllGather, Scatter, Receive, Send };

// What one lab does, and the line after "during " it must end with (empty:
// it must return normally).
struct LabDoes {
    Act act;
    int arg;  // a root, or the partner of a send or a receive
    std::string line;
};

struct Case {
    const char* name;
    std::vector<LabDoes> labs;  // lab 1 first; the case runs on exactly this many labs
};

Array bigArray() { return Array::doubles({1, 300000}, std::vector<double>(300000, 1.5)); }

Array cellOfLabs() {
    std::vector<Array> cells;
    for (int k = 1; k <= qvhost::numlabs(); ++k) cells.push_back(Array::scalar(k));
    return Array::cellRow(std::move(cells));
}

void run(Act act, int arg) {
    const Array mine = Array::scalar(me());
    switch (act) {
        case Act::Nothing:
            return;
        case Act::Barrier:
            qvhost::labBarrier();
            return;
        case Act::Broadcast:
            if (qvhost::labindex() == arg) {
                qvhost::labBroadcast(arg, mine);
            } else {
                qvhost::labBroadcast(arg);
            }
            return;
        case Act::Reduce:
            qvhost::labReduce(mine, "sum", arg);
            return;
        case Act::AllReduce:
            qvhost::labAllReduce(mine, "sum");
            return;
        case Act::Gather:
            qvhost::labGather(mine, arg);
            return;
        case Act::AllGather:
            qvhost::labAllGather(mine);
            return;
        case Act::Scatter:
            qvhost::labScatter(cellOfLabs(), arg);
            return;
        case Act::Receive:
            qvhost::labReceive(arg, 3);
            return;
        case Act::Send:
            qvhost::labSend(bigArray(), arg, 3);
            return;
    }
}

// Every lab becomes idle on the current set, then all return to running;
// the discarded transfers' warnings are swallowed.
void recoverCurrentSet() {
    getCurrentLabCommunicators()->getErrorChecking()->setIdle();
    qvtest::worldBarrier();
    qvhost::CommandWindowCapture capture;
    returnToRunning();
    capture.finish();
}

// Runs this lab's part of the case; checks the error and the time.
void expectOutcome(const LabDoes& does) {
    qvtest::worldBarrier();
    const auto start = std::chrono::steady_clock::now();
    try {
        run(does.act, does.arg);
        EXPECT_EQ(does.line, "") << "returned normally";
    } catch (const qvhost::HostError& error) {
        const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        EXPECT_NE(does.line, "") << error.message();
        EXPECT_EQ(error.identifier(), kMismatchId);
        EXPECT_EQ(error.message(), kHead + does.line);
        EXPECT_LT(seconds, kBoundSeconds) << does.line;
    }
}

void expectRightCollective() {
    EXPECT_EQ(qvhost::labAllReduce(Array::scalar(me()), "sum"), Array::scalar(n() * (n() + 1) / 2.0));
    qvhost::labBarrier();
}

class EveryWait : public ::testing::Test {
protected:
    void SetUp() override {
        setDeadlockDetectionDisabled(0);
        qvtest::worldBarrier();
    }
    void TearDown() override {
        setDeadlockDetectionDisabled(1);
        qvtest::worldBarrier();
    }
};

const std::vector<Case>& cases() {
    static const std::vector<Case> all = {
        // Two labs: the barrier and the broadcast against each collective
        // and each other, a receive and a send against a collective.
        {"AllReduceAgainstBarrier",
         {{Act::AllReduce, 0, "labAllReduce: lab 2 is in labBarrier"},
          {Act::Barrier, 0, "labBarrier: lab 1 is in labAllReduce"}}},
        {"BarrierAgainstAllReduce",
         {{Act::Barrier, 0, "labBarrier: lab 2 is in labAllReduce"},
          {Act::AllReduce, 0, "labAllReduce: lab 1 is in labBarrier"}}},
        {"BarrierAgainstBroadcast",
         {{Act::Barrier, 0, "labBarrier: lab 2 is in labBroadcast"},
          {Act::Broadcast, 2, "labBroadcast: lab 1 is in labBarrier"}}},
        {"ReduceAgainstBarrier",
         {{Act::Reduce, 1, "labReduce: lab 2 is in labBarrier"},
          {Act::Barrier, 0, "labBarrier: lab 1 is in labReduce"}}},
        {"GatherAgainstBarrier",
         {{Act::Barrier, 0, "labBarrier: lab 2 is in labGather"},
          {Act::Gather, 2, "labGather: lab 1 is in labBarrier"}}},
        {"AllGatherAgainstBarrier",
         {{Act::AllGather, 0, "labAllGather: lab 2 is in labBarrier"},
          {Act::Barrier, 0, "labBarrier: lab 1 is in labAllGather"}}},
        {"ScatterAgainstBarrier",
         {{Act::Scatter, 1, "labScatter: lab 2 is in labBarrier"},
          {Act::Barrier, 0, "labBarrier: lab 1 is in labScatter"}}},
        {"BroadcastAgainstReduce",
         {{Act::Broadcast, 1, "labBroadcast: lab 2 is in labReduce"},
          {Act::Reduce, 2, "labReduce: lab 1 is in labBroadcast"}}},
        {"AllReduceAgainstBroadcast",
         {{Act::AllReduce, 0, "labAllReduce: lab 2 is in labBroadcast"},
          {Act::Broadcast, 1, "labBroadcast: lab 1 is in labAllReduce"}}},
        {"BroadcastAgainstGather",
         {{Act::Broadcast, 2, "labBroadcast: lab 2 is in labGather"},
          {Act::Gather, 1, "labGather: lab 1 is in labBroadcast"}}},
        {"AllGatherAgainstBroadcast",
         {{Act::AllGather, 0, "labAllGather: lab 2 is in labBroadcast"},
          {Act::Broadcast, 2, "labBroadcast: lab 1 is in labAllGather"}}},
        {"BroadcastAgainstScatter",
         {{Act::Broadcast, 1, "labBroadcast: lab 2 is in labScatter"},
          {Act::Scatter, 2, "labScatter: lab 1 is in labBroadcast"}}},
        {"ReceiveAgainstAllReduce",
         {{Act::Receive, 2, "labReceive: lab 2 is in labAllReduce"},
          {Act::AllReduce, 0, "labAllReduce: lab 1 is in labReceive"}}},
        {"ReceiveAgainstBarrier",
         {{Act::Barrier, 0, "labBarrier: lab 2 is in labReceive"},
          {Act::Receive, 1, "labReceive: lab 1 is in labBarrier"}}},
        {"ReceiveAgainstBroadcast",
         {{Act::Receive, 2, "labReceive: lab 2 is in labBroadcast"},
          {Act::Broadcast, 2, "labBroadcast: lab 1 is in labReceive"}}},
        {"SendAgainstBarrier",
         {{Act::Send, 2, "labSend: lab 2 is in labBarrier"},
          {Act::Barrier, 0, "labBarrier: lab 1 is in labSend"}}},
        {"SendAgainstScatter",
         {{Act::Scatter, 1, "labScatter: lab 2 is in labSend"},
          {Act::Send, 1, "labSend: lab 1 is in labScatter"}}},
        // Three labs.
        {"TwoInAllReduceOneInBarrier",
         {{Act::AllReduce, 0, "labAllReduce: lab 3 is in labBarrier"},
          {Act::AllReduce, 0, "labAllReduce: lab 3 is in labBarrier"},
          {Act::Barrier, 0, "labBarrier: lab 1 is in labAllReduce, lab 2 is in labAllReduce"}}},
        {"GatherAgainstAReceiveFromItsRoot",
         {{Act::Gather, 1, "labGather: lab 3 is in labReceive"},
          {Act::Gather, 1, "labGather: lab 3 is in labReceive"},
          {Act::Receive, 1, "labReceive: lab 1 is in labGather"}}},
        {"ScatterBroadcastAndAReceive",
         {{Act::Scatter, 1, "labScatter: lab 2 is in labBroadcast, lab 3 is in labReceive"},
          {Act::Broadcast, 2, "labBroadcast: lab 1 is in labScatter, lab 3 is in labReceive"},
          {Act::Receive, 2, "labReceive: lab 2 is in labBroadcast"}}},
        // Four labs.
        {"AllGatherAgainstASend",
         {{Act::AllGather, 0, "labAllGather: lab 4 is in labSend"},
          {Act::AllGather, 0, "labAllGather: lab 4 is in labSend"},
          {Act::AllGather, 0, "labAllGather: lab 4 is in labSend"},
          {Act::Send, 2, "labSend: lab 2 is in labAllGather"}}},
        {"ReduceBarrierBroadcastAndReceive",
         {{Act::Reduce, 1, "labReduce: lab 2 is in labBarrier, lab 3 is in labBroadcast, lab 4 is in labReceive"},
          {Act::Barrier, 0, "labBarrier: lab 1 is in labReduce, lab 3 is in labBroadcast, lab 4 is in labReceive"},
          {Act::Broadcast, 3, "labBroadcast: lab 1 is in labReduce, lab 2 is in labBarrier, lab 4 is in labReceive"},
          {Act::Receive, 3, "labReceive: lab 3 is in labBroadcast"}}},
    };
    return all;
}

TEST_F(EveryWait, MismatchedWaitsEndOnEveryLabAndTheLabsRecover) {
    int ran = 0;
    for (const Case& c : cases()) {
        if (int(c.labs.size()) != n()) continue;
        SCOPED_TRACE(c.name);
        ++ran;
        expectOutcome(c.labs[std::size_t(me() - 1)]);
        recoverCurrentSet();
        expectRightCollective();
    }
    if (n() >= 2) {
        EXPECT_GT(ran, 0);
    }
}

// Collectives of two labs that disagree meet in the agreement step and
// refuse at once, with the labs still running.
TEST_F(EveryWait, DifferentArrayCollectivesAreRefusedNotDiagnosed) {
    QVTEST_REQUIRE_LABS(2);
    const Array mine = Array::scalar(me());
    const qvhost::HostError error = qvtest::errorOf([&] {
        if (me() == 1) {
            qvhost::labAllReduce(mine, "sum");
        } else {
            qvhost::labGather(mine, 1);
        }
    });
    EXPECT_EQ(error.identifier(), me() == 1 ? "kelmor:labAllReduce:mismatch" : "kelmor:labGather:mismatch");
    expectRightCollective();
}

// A lab that computes is no partner in a deadlock, however long: the
// others wait for it and the collective completes.
TEST_F(EveryWait, ALateLabIsNeverDiagnosed) {
    QVTEST_REQUIRE_LABS(2);
    if (me() == n()) std::this_thread::sleep_for(std::chrono::seconds(3));
    expectRightCollective();
    // A receive from the late lab while the others wait in a collective:
    // lab 2 (when there are 3 labs or more) waits for the late lab's transfer.
    if (n() >= 3) {
        if (me() == n()) {
            std::this_thread::sleep_for(std::chrono::seconds(3));
            qvhost::labSend(Array::scalar(9), 2, 4);
        }
        if (me() == 2) {
            EXPECT_EQ(qvhost::labReceive(n(), 4).data, Array::scalar(9));
        }
        expectRightCollective();
    }
}

Array handle(std::uint64_t value) { return Array::scalar(kyUINT64_CLASS, double(value)); }

// Labs 1 and 2 form one set, 3 and 4 another. Lab 1 reduces on its set while
// lab 2 receives from lab 3 on the world, lab 3 is in a barrier of its set
// and lab 4 receives from lab 1: a cycle through both sets.
TEST_F(EveryWait, ACycleThroughTwoSplitSetsEndsOnEveryLab) {
    QVTEST_REQUIRE_LABS(4);
    const Array made =
        std::move(qvhost::mpiCommManip({Array::string("split"), Array::scalar((me() - 1) / 2), Array::scalar(me())})[0]);
    const std::vector<LabDoes> does = {
        {Act::AllReduce, 0, "labAllReduce: lab 2 is in labReceive"},
        {Act::Receive, 3, "labReceive: lab 3 is in labBarrier"},
        {Act::Barrier, 0, "labBarrier: lab 2 is in labReceive"},
        {Act::Receive, 1, "labReceive: lab 1 is in labAllReduce"},
    };
    const bool onSplit = me() == 1 || me() == 3;
    if (onSplit) qvhost::mpiCommManip({Array::string("select"), made});
    expectOutcome(does[std::size_t(me() - 1)]);
    // Both sets return to running, the world first.
    qvhost::mpiCommManip({Array::string("select"), handle(kWorldSet)});
    recoverCurrentSet();
    qvhost::mpiCommManip({Array::string("select"), made});
    recoverCurrentSet();
    EXPECT_EQ(qvhost::labAllReduce(Array::scalar(me()), "sum"), Array::scalar(me() <= 2 ? 3 : 7));
    qvhost::mpiCommManip({Array::string("select"), handle(kWorldSet)});
    qvhost::mpiCommManip({Array::string("free"), made}, 0);
    expectRightCollective();
}

}  // namespace
