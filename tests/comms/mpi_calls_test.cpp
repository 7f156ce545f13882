// The MPI calls of the lab communicator sets, counted by the test MPI layer
// the binary runs on.
#include <mpi.h>

#include <gtest/gtest.h>

#include <vector>

#include "comms/lab_communicators.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/mpi_call_counts.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvtest::MpiCalls;
using qvtest::mpiCallsOf;

LabCommunicatorSet* sets() { return getLabCommunicatorSet(); }
// Lab indices count from 1 and MPI ranks from 0, so lab 1 is rank 0, the lab that the tests below
// leave out.
int rank() { return qvtest::labIndex() - 1; }

class LabSetCalls : public ::testing::Test {
protected:
    // A negative count means the counting layer is absent. The fatal assertion then skips the test
    // body, so an empty count cannot pass merely because nothing was counting.
    void SetUp() override { ASSERT_GE(qvtest::mpiCallCount("MPI_Send"), 0) << "not running on the test MPI layer"; }
    // Runs outside mpiCallsOf, so the barrier that brings the labs together between tests is not
    // in the compared counts.
    void TearDown() override { qvtest::worldBarrier(); }
};

TEST_F(LabSetCalls, QueriesAndRefusedRequestsMakeNoMpiCall) {
    EXPECT_EQ(mpiCallsOf([] {
                  numlabs();
                  labindex();
                  getWorldComm();
                  getWorldNumLabs();
                  sets()->isValidHandle(kSelfSet);
                  sets()->getSet(kSelfSet)->getLabRank();
                  getCurrentLabCommunicators()->getNumLabs();
                  SetHandle result = 0;
                  // A repeated rank, a rank past the end of the world and a negative one. The
                  // errors are swallowed because only the call count matters here.
                  for (const std::vector<LabRank>& bad :
                       {std::vector<LabRank>{0, 0}, std::vector<LabRank>{0, 1000}, std::vector<LabRank>{-3}}) {
                      try {
                          sets()->selectLabs(kWorldSet, bad, result);
                      } catch (const qvhost::HostError&) {}
                  }
                  for (SetHandle special : {kWorldSet, kSelfSet, kNullSet}) {
                      try {
                          sets()->deleteSet(special);
                      } catch (const qvhost::HostError&) {}
                  }
              }),
              MpiCalls{});
}

TEST_F(LabSetCalls, ALabLeftOutOfASelectionMakesNoMpiCall) {
    // With three labs this is {1, 2}; with one lab it is empty.
    std::vector<LabRank> others;
    for (int r = 1; r < qvtest::numLabs(); ++r) others.push_back(r);
    SetHandle selection = 0;
    const MpiCalls calls = mpiCallsOf([&] { sets()->selectLabs(kWorldSet, others, selection); });
    if (rank() == 0) {
        EXPECT_EQ(selection, kNullSet);
        EXPECT_EQ(calls, MpiCalls{});
    } else {
        sets()->deleteSet(selection);
    }
}

TEST_F(LabSetCalls, ALabLeavingASplitMakesOnlyTheSplitCall) {
    SetHandle result = 0;
    // Rank 0 passes -1 to join no group. MPI_Comm_split is collective over the parent
    // communicator, so even a leaving lab has to call it once.
    const MpiCalls calls = mpiCallsOf([&] { sets()->split(kWorldSet, rank() == 0 ? -1 : 0, 0, result); });
    if (rank() == 0) {
        EXPECT_EQ(result, kNullSet);
        EXPECT_EQ(calls, (MpiCalls{{"MPI_Comm_split", 1}}));
    } else {
        sets()->deleteSet(result);
    }
}

// Last: it releases the registry's NULL set, which has nothing to release.
TEST_F(LabSetCalls, ReleasingASetWithoutCommunicatorsOrRequestsMakesNoMpiCall) {
    const LabCommunicatorsPtr null = sets()->getSet(kNullSet);
    // The release acts on the object itself, so the same pointer then shows it no longer live,
    // with getNumLabs still answering 0.
    EXPECT_EQ(mpiCallsOf([&] { null->release(); }), MpiCalls{});
    EXPECT_FALSE(null->isLive());
    EXPECT_EQ(null->getNumLabs(), 0);
}

}  // namespace
