// MPI_COMM_WORLD's handler around the library's request calls: a guard
// changes it to return errors and puts the host's handler back; inside a lab
// function's call scope the change lasts until the scope ends, so the host's
// code sees its own handler again as soon as the call returns.
#include <mpi.h>

#include <gtest/gtest.h>

#include "comms/world_errors_returned.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;

MPI_Errhandler worldHandler() {
    MPI_Errhandler handler = MPI_ERRHANDLER_NULL;
    EXPECT_EQ(MPI_Comm_get_errhandler(MPI_COMM_WORLD, &handler), MPI_SUCCESS);
    return handler;
}

void hostHandler(MPI_Comm*, int*, ...) {}

// The host's own handler on MPI_COMM_WORLD for the test; the default one
// again afterwards.
class WorldErrorsReturnedTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MPI_Comm_create_errhandler(hostHandler, &host_), MPI_SUCCESS);
        ASSERT_EQ(MPI_Comm_set_errhandler(MPI_COMM_WORLD, host_), MPI_SUCCESS);
        expectHostHandler();
    }
    void TearDown() override {
        MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_ARE_FATAL);
        MPI_Errhandler_free(&host_);
    }
    // Each query hands out a reference of the caller's, freed here.
    void expectHostHandler() {
        MPI_Errhandler current = worldHandler();
        EXPECT_EQ(current, host_);
        if (current != MPI_ERRORS_RETURN && current != MPI_ERRORS_ARE_FATAL) MPI_Errhandler_free(&current);
    }
    MPI_Errhandler host_ = MPI_ERRHANDLER_NULL;
};

TEST_F(WorldErrorsReturnedTest, AGuardReturnsErrorsUntilTheOutermostEnds) {
    {
        WorldErrorsReturned outer;
        EXPECT_EQ(worldHandler(), MPI_ERRORS_RETURN);
        { WorldErrorsReturned inner; }
        EXPECT_EQ(worldHandler(), MPI_ERRORS_RETURN);
    }
    expectHostHandler();
}

TEST_F(WorldErrorsReturnedTest, ACallScopeKeepsTheChangeOfItsGuardsUntilItEnds) {
    for (int call = 0; call < 3; ++call) {
        {
            WorldErrorsCallScope lab;
            expectHostHandler();  // nothing changes until a guard needs it
            { WorldErrorsReturned firstWait; }
            EXPECT_EQ(worldHandler(), MPI_ERRORS_RETURN);
            {
                WorldErrorsCallScope nested;
                WorldErrorsReturned secondWait;
            }
            EXPECT_EQ(worldHandler(), MPI_ERRORS_RETURN);
        }
        expectHostHandler();
    }
}

TEST_F(WorldErrorsReturnedTest, AScopeInsideAGuardLeavesTheRestoreToTheGuard) {
    {
        WorldErrorsReturned guard;
        { WorldErrorsCallScope lab; }
        EXPECT_EQ(worldHandler(), MPI_ERRORS_RETURN);
    }
    expectHostHandler();
}

TEST_F(WorldErrorsReturnedTest, AWorldReturningErrorsAlreadyStaysSo) {
    ASSERT_EQ(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN), MPI_SUCCESS);
    {
        WorldErrorsCallScope lab;
        WorldErrorsReturned wait;
    }
    EXPECT_EQ(worldHandler(), MPI_ERRORS_RETURN);
}

}  // namespace
