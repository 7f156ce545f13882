// The MPI calls of the idle protocol and of the error checker, counted by the
// test MPI layer the binary runs on.
#include <mpi.h>

#include <gtest/gtest.h>

#include <memory>

#include "checking/checking.hpp"
#include "checking/detail/error_checking_impl.hpp"
#include "checking/detail/idle_checking.hpp"
#include "tests/support/mpi_call_counts.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvtest::MpiCalls;
using qvtest::mpiCallsOf;

// n - 1 calls of name, or none at all on a single lab.
MpiCalls perOtherLab(const char* name, int n, long factor = 1) {
    if (n == 1) return {};
    return {{name, factor * (n - 1)}};
}

class CallCounting : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_GE(qvtest::mpiCallCount("MPI_Send"), 0) << "not running on the test MPI layer";
        ASSERT_EQ(MPI_Comm_dup(MPI_COMM_WORLD, &comm_), MPI_SUCCESS);
        MPI_Comm_size(comm_, &size_);
    }
    void TearDown() override {
        MPI_Comm_free(&comm_);
        qvtest::worldBarrier();
    }
    MPI_Comm comm_ = MPI_COMM_NULL;
    int size_ = 1;
};

TEST_F(CallCounting, EachStepOfTheIdleProtocolMakesExactlyItsCalls) {
    std::unique_ptr<IdleCheckingImpl> idle(new IdleCheckingImpl(comm_));
    const int n = size_;

    // Switched off: nothing is sent or probed.
    EXPECT_EQ(mpiCallsOf([&] {
                  idle->becomeIdle();
                  idle->otherLabIdle(kAnyLab);
              }),
              MpiCalls{});
    // Switching on: the epoch broadcast only.
    EXPECT_EQ(mpiCallsOf([&] { idle->reset(); }), (MpiCalls{{"MPI_Bcast", 1}}));
    // Running: a reset does nothing.
    EXPECT_EQ(mpiCallsOf([&] { idle->reset(); }), MpiCalls{});
    // Each probe is issued twice (a first probe may only make MPI progress);
    // every other lab is probed.
    EXPECT_EQ(mpiCallsOf([&] { idle->otherLabIdle(kAnyLab); }), perOtherLab("MPI_Iprobe", n, 2));
    // Becoming idle twice notifies every other lab once.
    EXPECT_EQ(mpiCallsOf([&] {
                  idle->becomeIdle();
                  idle->becomeIdle();
              }),
              perOtherLab("MPI_Send", n));
    // The end of the epoch: two barriers around one receive per other lab,
    // then the broadcast of the new epoch.
    MpiCalls resetFromIdle = perOtherLab("MPI_Recv", n);
    resetFromIdle["MPI_Barrier"] = 2;
    resetFromIdle["MPI_Bcast"] = 1;
    EXPECT_EQ(mpiCallsOf([&] { idle->reset(); }), resetFromIdle);
}

TEST_F(CallCounting, TheErrorCheckerSwitchedOffMakesNoMpiCall) {
    std::unique_ptr<ErrorChecking> checker(createErrorChecking(comm_));
    EXPECT_EQ(mpiCallsOf([&] {
                  checker->checkCanCommunicate();
                  checker->beginWait(kAnyLab, ReceiveWait);
                  checker->checkWait(0);
                  checker->checkWait(1);
                  checker->endWait();
                  checker->setIdle();
                  checker->setRunning();
              }),
              MpiCalls{});
    checker.reset();
}

TEST_F(CallCounting, SwitchedOnAnEmptyDrainIsTwoProbesAndASkippedCheckOnlyLooksAtTheIdleState) {
    QVTEST_REQUIRE_LABS(2);
    std::unique_ptr<ErrorChecking> checker(createErrorChecking(comm_));
    setDeadlockDetectionDisabled(0);
    int rank = 0;
    MPI_Comm_rank(comm_, &rank);
    const LabRank peer = rank == 0 ? 1 : 0;
    EXPECT_EQ(mpiCallsOf([&] { checker->beginWait(peer, ReceiveWait); }), (MpiCalls{{"MPI_Iprobe", 2}}));
    EXPECT_EQ(mpiCallsOf([&] { checker->checkWait(1); }), (MpiCalls{{"MPI_Iprobe", 2}}));
    EXPECT_EQ(mpiCallsOf([&] { checker->checkCanCommunicate(); }), MpiCalls{});
    checker->endWait();
    setDeadlockDetectionDisabled(1);
    checker.reset();
}

}  // namespace
