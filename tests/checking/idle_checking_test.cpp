// The idle-state protocol driven directly on a private communicator.
#include <mpi.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "checking/detail/idle_checking.hpp"
#include "gateway/base/platform.hpp"
#include "tests/checking/checking_test_support.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvtest::eventually;

// Whether any message at all is queued on comm, watched for a short while so
// that a late one is not missed.
bool anyMessageQueued(MPI_Comm comm) {
    for (int i = 0; i < 100; ++i) {
        int flag = 0;
        MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm, &flag, MPI_STATUS_IGNORE);
        if (flag) return true;
        platform::sleepMillis(1);
    }
    return false;
}

// An idle object on a private duplicate of base (the world, or this lab alone).
class IdleProtocol : public ::testing::Test {
protected:
    void open(MPI_Comm base) {
        ASSERT_EQ(MPI_Comm_dup(base, &comm_), MPI_SUCCESS);
        MPI_Comm_rank(comm_, &rank_);
        MPI_Comm_size(comm_, &size_);
        idle_.reset(new IdleCheckingImpl(comm_));
    }
    void SetUp() override { open(MPI_COMM_WORLD); }
    void TearDown() override {
        idle_.reset();
        if (comm_ != MPI_COMM_NULL) {
            MPI_Barrier(comm_);
            MPI_Comm_free(&comm_);
        }
        qvtest::worldBarrier();
    }

    // Every lab's epoch, gathered.
    std::vector<int> allEpochs() {
        std::vector<int> epochs(size_);
        int mine = idle_->epochTag();
        MPI_Allgather(&mine, 1, MPI_INT, epochs.data(), 1, MPI_INT, comm_);
        return epochs;
    }

    MPI_Comm comm_ = MPI_COMM_NULL;
    int rank_ = 0;
    int size_ = 1;
    std::unique_ptr<IdleCheckingImpl> idle_;
};

TEST_F(IdleProtocol, StartsOffAndAResetSwitchesItOnInANewEpoch) {
    EXPECT_EQ(idle_->state(), IdleCheckingImpl::Off);
    EXPECT_EQ(idle_->epochTag(), 0);
    EXPECT_EQ(idle_->rank(), rank_);
    EXPECT_EQ(idle_->size(), size_);
    EXPECT_FALSE(idle_->isIdle());

    idle_->reset();
    EXPECT_EQ(idle_->state(), IdleCheckingImpl::Running);
    EXPECT_EQ(allEpochs(), std::vector<int>(size_, 1));

    // From the running state a reset does nothing, not even a new epoch.
    idle_->reset();
    EXPECT_EQ(idle_->state(), IdleCheckingImpl::Running);
    EXPECT_EQ(idle_->epochTag(), 1);
}

TEST_F(IdleProtocol, BecomingIdleTwiceNotifiesOnceAndAResetTakesEveryNotification) {
    idle_->reset();
    idle_->becomeIdle();
    idle_->becomeIdle();
    EXPECT_TRUE(idle_->isIdle());
    EXPECT_EQ(idle_->state(), IdleCheckingImpl::Idle);

    idle_->reset();
    EXPECT_EQ(idle_->state(), IdleCheckingImpl::Running);
    EXPECT_EQ(allEpochs(), std::vector<int>(size_, 2));
    // A second round of notifications would still be queued now.
    MPI_Barrier(comm_);
    EXPECT_FALSE(anyMessageQueued(comm_));
    if (size_ > 1) {
        EXPECT_FALSE(idle_->otherLabIdle(kAnyLab));
    }
}

TEST_F(IdleProtocol, AnIdlePeerIsSeenAloneAndAnyLabNeedsEveryOtherLab) {
    QVTEST_REQUIRE_LABS(2);
    idle_->reset();
    if (rank_ == 0) idle_->becomeIdle();
    if (rank_ != 0) {
        EXPECT_TRUE(eventually([&] { return idle_->otherLabIdle(0); }));
        // Probing does not take the notification: it is seen again.
        EXPECT_TRUE(idle_->otherLabIdle(0));
        if (size_ > 2) {
            EXPECT_FALSE(idle_->otherLabIdle(kAnyLab));
            const int otherRunning = rank_ == 1 ? 2 : 1;
            EXPECT_FALSE(idle_->otherLabIdle(otherRunning));
        } else {
            EXPECT_TRUE(idle_->otherLabIdle(kAnyLab));
        }
    }
    MPI_Barrier(comm_);

    if (rank_ != 0) idle_->becomeIdle();
    EXPECT_TRUE(eventually([&] { return idle_->otherLabIdle(kAnyLab); }));
    MPI_Barrier(comm_);

    idle_->reset();
    EXPECT_EQ(idle_->state(), IdleCheckingImpl::Running);
    for (int lab = 0; lab < size_; ++lab) {
        if (lab != rank_) {
            EXPECT_FALSE(idle_->otherLabIdle(lab)) << "lab " << lab + 1;
        }
    }
    MPI_Barrier(comm_);
    EXPECT_FALSE(anyMessageQueued(comm_));
}

TEST_F(IdleProtocol, SwitchedOffNothingIsSentAndNothingIsSeen) {
    QVTEST_REQUIRE_LABS(2);
    idle_->reset();
    if (rank_ == 1) idle_->switchOff();
    MPI_Barrier(comm_);
    if (rank_ == 0) idle_->becomeIdle();  // notifies lab 2, which is off
    if (rank_ == 1) {
        int flag = 0;
        EXPECT_TRUE(eventually([&] {
            MPI_Iprobe(0, idle_->epochTag(), comm_, &flag, MPI_STATUS_IGNORE);
            return flag != 0;
        }));
        EXPECT_FALSE(idle_->otherLabIdle(0));
        EXPECT_FALSE(idle_->otherLabIdle(kAnyLab));
        idle_->becomeIdle();
        EXPECT_FALSE(idle_->isIdle());
        EXPECT_EQ(idle_->state(), IdleCheckingImpl::Off);
        int notice = -1;
        MPI_Recv(&notice, 1, MPI_INT, 0, MPI_ANY_TAG, comm_, MPI_STATUS_IGNORE);
        EXPECT_EQ(notice, 0);
    }
    MPI_Barrier(comm_);
    if (rank_ == 0) {
        int flag = 0;
        MPI_Iprobe(1, MPI_ANY_TAG, comm_, &flag, MPI_STATUS_IGNORE);
        EXPECT_FALSE(flag) << "lab 2 sent a notification while switched off";
    }
    // Lab 1 also notified the labs that are running; take those notifications.
    if (rank_ >= 2) {
        int notice = -1;
        MPI_Recv(&notice, 1, MPI_INT, 0, MPI_ANY_TAG, comm_, MPI_STATUS_IGNORE);
    }
    MPI_Barrier(comm_);
    EXPECT_FALSE(anyMessageQueued(comm_));
}

// A protocol of one lab: on a duplicate of MPI_COMM_SELF, on every lab.
class SingleLabIdleProtocol : public IdleProtocol {
protected:
    void SetUp() override { open(MPI_COMM_SELF); }
};

TEST_F(SingleLabIdleProtocol, AloneEveryOtherLabCountsAsIdleAndNothingIsSent) {
    idle_->reset();
    EXPECT_TRUE(idle_->otherLabIdle(kAnyLab));
    idle_->becomeIdle();
    EXPECT_TRUE(idle_->isIdle());
    EXPECT_FALSE(anyMessageQueued(comm_));
    idle_->reset();
    EXPECT_EQ(idle_->state(), IdleCheckingImpl::Running);
    EXPECT_EQ(idle_->epochTag(), 2);
}

TEST_F(SingleLabIdleProtocol, TheEpochWrapsAfterTenThousandResets) {
    for (int i = 1; i < IdleCheckingImpl::kEpochCount; ++i) {
        idle_->switchOff();
        idle_->reset();
    }
    EXPECT_EQ(idle_->epochTag(), IdleCheckingImpl::kEpochCount - 1);
    idle_->becomeIdle();
    idle_->reset();
    EXPECT_EQ(idle_->epochTag(), 0);
    EXPECT_EQ(idle_->state(), IdleCheckingImpl::Running);
}

}  // namespace
