// Distributed deadlock detection driven as the polling wait loop drives it:
// each lab calls beginWait with its peer and kind, then checkWait about once a
// millisecond until a verdict or a time limit. A lab whose wait fails with a
// deadlock or an idle peer becomes idle, as the front end makes it.
#include <mpi.h>

#include <gtest/gtest.h>

#include <cstdio>
#include <memory>
#include <vector>

#include "checking/checking.hpp"
#include "checking/detail/error_checking_impl.hpp"
#include "gateway/base/platform.hpp"
#include "tests/checking/checking_test_support.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;

struct WaitResult {
    int reason = None;
    int calls = 0;  // checkWait calls, the one with the verdict included
    int rounds = 0;
    double seconds = 0;
};

class DeadlockDetection : public qvtest::CheckerOnWorld {
protected:
    void SetUp() override {
        CheckerOnWorld::SetUp();
        if (HasFatalFailure()) return;
        setDeadlockDetectionDisabled(0);
        ASSERT_TRUE(impl_->isEnabled());
    }

    void TearDown() override {
        // Queries still in flight are drained, every lab returns to running
        // (a reset needs all labs idle), and detection goes off again.
        MPI_Barrier(comm_);
        platform::sleepMillis(50);
        checker_->beginWait(kAnyLab, SendWait);
        checker_->endWait();
        checker_->setIdle();
        checker_->setRunning();
        CheckerOnWorld::TearDown();
    }

    WaitResult wait(LabRank peer, int kind, double maxSeconds) {
        MPI_Barrier(comm_);
        WaitResult result;
        checker_->beginWait(peer, kind);
        const double start = MPI_Wtime();
        while (MPI_Wtime() - start < maxSeconds) {
            result.reason = checker_->checkWait(0);
            ++result.calls;
            if (result.reason != None) break;
            platform::sleepMillis(1);
        }
        result.seconds = MPI_Wtime() - start;
        result.rounds = impl_->completedRounds();
        checker_->endWait();
        if (result.reason == Deadlock || result.reason == PeerIdle) checker_->setIdle();
        std::printf("[lab %d/%d] %s: reason %d after %d checks, %.2f s, %d rounds\n", rank_ + 1, size_,
                    ::testing::UnitTest::GetInstance()->current_test_info()->name(), result.reason, result.calls,
                    result.seconds, result.rounds);
        std::fflush(stdout);
        return result;
    }

    std::vector<int> gatherReasons(const WaitResult& result) {
        std::vector<int> reasons(size_);
        MPI_Allgather(&result.reason, 1, MPI_INT, reasons.data(), 1, MPI_INT, comm_);
        return reasons;
    }

    static int count(const std::vector<int>& reasons, int reason) {
        int n = 0;
        for (int r : reasons) n += r == reason;
        return n;
    }
};

// A verdict needs two answered rounds and then more than a thousand checks:
// about 1.1 s at one check a millisecond. Even when the first queries are
// lost (drained by a peer that had not started waiting yet) the rounds of the
// queries at checks 1023 and 3034 bring it by about check 4100.
void expectVerdictSchedule(const WaitResult& result) {
    EXPECT_GT(result.calls, ErrorCheckingImpl::kChecksBeforeVerdict);
    EXPECT_LE(result.calls, 4100);
    EXPECT_GE(result.seconds, 1.0);
}

TEST_F(DeadlockDetection, TwoLabsWaitingOnEachOtherAreFoundDeadlocked) {
    if (size_ % 2 != 0) GTEST_SKIP() << "labs are paired";
    const WaitResult result = wait(rank_ ^ 1, ReceiveWait, 20.0);
    EXPECT_TRUE(result.reason == Deadlock || result.reason == PeerIdle) << result.reason;
    if (result.reason == Deadlock) {
        expectVerdictSchedule(result);
        EXPECT_GE(result.rounds, 2);
    }
    const std::vector<int> reasons = gatherReasons(result);
    for (int pair = 0; pair < size_; pair += 2) {
        EXPECT_TRUE(reasons[pair] == Deadlock || reasons[pair + 1] == Deadlock)
            << "labs " << pair + 1 << " and " << pair + 2;
    }
}

TEST_F(DeadlockDetection, ARingOfSpecificPeersIsFoundDeadlocked) {
    const WaitResult result = wait((rank_ + 1) % size_, ReceiveWait, 20.0);
    EXPECT_TRUE(result.reason == Deadlock || result.reason == PeerIdle) << result.reason;
    if (result.reason == Deadlock) expectVerdictSchedule(result);
    EXPECT_GE(count(gatherReasons(result), Deadlock), 1);
}

TEST_F(DeadlockDetection, LabsAllWaitingOnAnyLabNeedTwoRoundsPerOtherLab) {
    // Rounds start at checks 1, 12, 1023, 3034, 6045, 10056: on 4 labs the
    // sixth round, and so the verdict, comes after about ten seconds.
    const WaitResult result = wait(kAnyLab, ReceiveWait, 60.0);
    EXPECT_TRUE(result.reason == Deadlock || result.reason == PeerIdle) << result.reason;
    if (result.reason == Deadlock) {
        EXPECT_EQ(result.rounds, 2 * (size_ - 1));
        EXPECT_GT(result.calls, ErrorCheckingImpl::kChecksBeforeVerdict);
    }
    EXPECT_GE(count(gatherReasons(result), Deadlock), 1);
}

// The other labs compute (waiting in no checker) until lab 1 says its wait
// is over, however long the wait takes on a loaded machine.
TEST_F(DeadlockDetection, AWaitOnALabThatIsComputingGetsNoVerdict) {
    constexpr int kWaitOverTag = 91;
    WaitResult result;
    if (rank_ == 0) {
        result = wait(1, ReceiveWait, 3.0);
        EXPECT_EQ(result.reason, None);
        EXPECT_EQ(result.rounds, 0);
        EXPECT_GT(result.calls, 1000);
        int over = 1;
        for (int lab = 1; lab < size_; ++lab) MPI_Send(&over, 1, MPI_INT, lab, kWaitOverTag, comm_);
    } else {
        MPI_Barrier(comm_);  // the barrier of lab 1's wait
        int over = 0;
        MPI_Recv(&over, 1, MPI_INT, 0, kWaitOverTag, comm_, MPI_STATUS_IGNORE);
    }
}

TEST_F(DeadlockDetection, WaitsOfTheTwoKindsDoNotAnswerEachOther) {
    if (size_ % 2 != 0) GTEST_SKIP() << "labs are paired";
    const int kind = rank_ % 2 == 0 ? ReceiveWait : SendWait;
    const WaitResult result = wait(rank_ ^ 1, kind, 3.0);
    EXPECT_EQ(result.reason, None);
    EXPECT_EQ(result.rounds, 0);
    EXPECT_EQ(count(gatherReasons(result), None), size_);
}

}  // namespace
