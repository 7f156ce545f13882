// The error checker: the switch, the for-drange ban, the idle state, the
// discard hook of setRunning and the handling of malformed detection messages.
#include <mpi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <array>
#include <memory>
#include <vector>

#include "checking/checking.hpp"
#include "checking/detail/error_checking_impl.hpp"
#include "gateway/base/platform.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/checking/checking_test_support.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvtest::eventually;

// A checker on a private duplicate of the world.
class ErrorCheckerTest : public qvtest::CheckerOnWorld {
protected:
    void TearDown() override {
        qvhost::setParforDepth(0);
        CheckerOnWorld::TearDown();
    }

    // Every lab of the set becomes idle, then all return to running together.
    void allIdleThenRunning() {
        checker_->setIdle();
        checker_->setRunning();
    }
};

TEST_F(ErrorCheckerTest, SwitchedOffOnlyTheForDrangeBanIsActive) {
    EXPECT_TRUE(isDeadlockDetectionDisabled());
    EXPECT_FALSE(impl_->isEnabled());
    EXPECT_EQ(impl_->idle().state(), IdleCheckingImpl::Off);

    EXPECT_EQ(checker_->checkCanCommunicate(), None);
    qvhost::setParforDepth(1);
    EXPECT_EQ(checker_->checkCanCommunicate(), InForDrange);
    qvhost::setParforDepth(0);

    checker_->setIdle();
    EXPECT_FALSE(impl_->idle().isIdle());
    EXPECT_EQ(checker_->checkCanCommunicate(), None);
    checker_->beginWait(kAnyLab, ReceiveWait);
    EXPECT_EQ(checker_->checkWait(0), None);
    checker_->endWait();
    checker_->setRunning();
}

TEST_F(ErrorCheckerTest, SwitchingOnTwiceRunsTheIdleResetOnce) {
    setDeadlockDetectionDisabled(0);
    setDeadlockDetectionDisabled(0);
    EXPECT_FALSE(isDeadlockDetectionDisabled());
    EXPECT_TRUE(impl_->isEnabled());
    EXPECT_EQ(impl_->idle().state(), IdleCheckingImpl::Running);
    EXPECT_EQ(impl_->idle().epochTag(), 1);

    setDeadlockDetectionDisabled(1);
    EXPECT_FALSE(impl_->isEnabled());
    EXPECT_EQ(impl_->idle().state(), IdleCheckingImpl::Off);
    setDeadlockDetectionDisabled(0);
    EXPECT_EQ(impl_->idle().epochTag(), 2);
}

TEST_F(ErrorCheckerTest, AnIdleLabIsRefusedEvenInsideForDrangeUntilItRunsAgain) {
    setDeadlockDetectionDisabled(0);
    checker_->setIdle();
    EXPECT_EQ(checker_->checkCanCommunicate(), SelfIdle);
    qvhost::setParforDepth(2);
    EXPECT_EQ(checker_->checkCanCommunicate(), SelfIdle);
    qvhost::setParforDepth(0);

    checker_->setRunning();
    EXPECT_EQ(checker_->checkCanCommunicate(), None);
    EXPECT_EQ(impl_->idle().epochTag(), 2);

    allIdleThenRunning();
    EXPECT_EQ(impl_->idle().state(), IdleCheckingImpl::Running);
}

TEST_F(ErrorCheckerTest, AWaitOnAnIdlePeerIsBrokenOffEvenWithoutDeadlockChecks) {
    QVTEST_REQUIRE_LABS(2);
    setDeadlockDetectionDisabled(0);
    if (rank_ == 1) checker_->setIdle();
    if (rank_ == 0) {
        checker_->beginWait(1, ReceiveWait);
        EXPECT_TRUE(eventually([&] { return checker_->checkWait(1) == PeerIdle; }));
        checker_->endWait();
    }
    if (rank_ == 1) {
        // This lab's own idle state: the peer (lab 1) is running.
        checker_->beginWait(0, SendWait);
        EXPECT_EQ(checker_->checkWait(1), SelfIdle);
        checker_->endWait();
    }
    MPI_Barrier(comm_);
    allIdleThenRunning();
}

TEST_F(ErrorCheckerTest, AloneAWaitOnAnyLabSeesEveryOtherLabIdle) {
    if (size_ != 1) GTEST_SKIP() << "a single lab only";
    setDeadlockDetectionDisabled(0);
    checker_->beginWait(kAnyLab, ReceiveWait);
    EXPECT_EQ(checker_->checkWait(0), PeerIdle);
    checker_->endWait();
}

TEST_F(ErrorCheckerTest, ACheckerMadeWhileDetectionIsOnIsSwitchedOnAtOnce) {
    setDeadlockDetectionDisabled(0);
    std::unique_ptr<ErrorChecking> second(createErrorChecking(comm_));
    auto* secondImpl = dynamic_cast<ErrorCheckingImpl*>(second.get());
    ASSERT_NE(secondImpl, nullptr);
    EXPECT_TRUE(secondImpl->isEnabled());
    EXPECT_EQ(secondImpl->idle().state(), IdleCheckingImpl::Running);
    EXPECT_NE(secondImpl->detectionComm(), impl_->detectionComm());
    EXPECT_NE(secondImpl->idleComm(), secondImpl->detectionComm());
    // Once destroyed it leaves the registry: switching off must not reach it.
    second.reset();
    setDeadlockDetectionDisabled(1);
    EXPECT_FALSE(impl_->isEnabled());
}

// Lab 2 sends lab 1 detection messages that name labs outside the set, an
// unknown type, and one good query. Lab 1 must drop the bad ones without using
// them (as indices or destinations) and pass the good query on; everything lab
// 1 sends carries zeros in the spare words.
TEST_F(ErrorCheckerTest, MalformedDetectionMessagesAreDroppedAndSpareWordsAreZero) {
    QVTEST_REQUIRE_LABS(2);
    setDeadlockDetectionDisabled(0);
    const MPI_Comm detection = impl_->detectionComm();
    if (rank_ == 0) checker_->beginWait(1, ReceiveWait);
    MPI_Barrier(comm_);
    const std::vector<std::array<int, 7>> sent = {
        {0, 99, 1, 1, 0, 0, 0},       // initiator beyond the set
        {0, -1, 1, 1, 0, 0, 0},       // negative initiator
        {0, 1, 5, 42, 0, 0, 0},       // sender beyond the set
        {1, 0, 1, -7, 0, 0, 0},       // reply from a negative sender
        {1, size_, 1, 1, 0, 0, 0},    // reply for an initiator just beyond
        {5, 1, 1, 1, 0, 0, 0},        // unknown type
        {0, 1, 1, 1, 111, 222, 333},  // a good query of lab 2's (spare words ignored)
    };
    if (rank_ == 1) {
        for (const auto& words : sent) MPI_Send(words.data(), 7, MPI_INT, 0, ReceiveWait, detection);
    }
    MPI_Barrier(comm_);
    if (rank_ == 0) {
        int calls = 0;
        int waiting = 1;
        while (calls < 50 || waiting) {
            EXPECT_EQ(checker_->checkWait(0), None);
            ++calls;
            MPI_Iprobe(1, ReceiveWait, detection, &waiting, MPI_STATUS_IGNORE);
            ASSERT_LT(calls, 10000);
        }
        EXPECT_EQ(impl_->completedRounds(), 0);
        checker_->endWait();
    }
    MPI_Barrier(comm_);
    if (rank_ == 1) {
        // Two own queries of lab 1 (calls 1 and 12 of its wait) and the good
        // query passed on; nothing else.
        std::vector<std::array<int, 7>> received;
        auto takeWaiting = [&] {
            for (;;) {
                int flag = 0;
                MPI_Iprobe(0, MPI_ANY_TAG, detection, &flag, MPI_STATUS_IGNORE);
                if (!flag) return received.size();
                std::array<int, 7> words{};
                MPI_Status status;
                MPI_Recv(words.data(), 7, MPI_INT, 0, MPI_ANY_TAG, detection, &status);
                EXPECT_EQ(status.MPI_TAG, ReceiveWait);
                received.push_back(words);
            }
        };
        EXPECT_TRUE(eventually([&] { return takeWaiting() >= 3; }));
        platform::sleepMillis(100);
        takeWaiting();
        const std::vector<std::array<int, 7>> expected = {
            {0, 0, 1, 0, 0, 0, 0},
            {0, 1, 1, 0, 0, 0, 0},
            {0, 0, 2, 0, 0, 0, 0},
        };
        std::vector<std::array<int, 7>> sortedReceived = received;
        std::sort(sortedReceived.begin(), sortedReceived.end());
        std::vector<std::array<int, 7>> sortedExpected = expected;
        std::sort(sortedExpected.begin(), sortedExpected.end());
        EXPECT_EQ(sortedReceived, sortedExpected);
    }
    MPI_Barrier(comm_);
}

}  // namespace
