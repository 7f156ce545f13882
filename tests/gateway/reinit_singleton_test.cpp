// In a process started without a launcher (MPICH's singleton start) MPI can
// be finalised and initialised again: the implementation is unloaded, loaded,
// bound and initialised afresh. (Under mpiexec.mpich MPICH allows one
// initialisation per process.)
#include <mpi.h>

#include <gtest/gtest.h>

#include "gateway/binding/mpi_binding.hpp"
#include "host/mpihost.hpp"
#include "qvmpi/refhost.hpp"

namespace {

using namespace Tavrix::QvMPI;

void expectBound(bool bound) {
    for (std::size_t i = 0; i < kMpiFunctionCount; ++i)
        EXPECT_EQ(boundMpiFunction(i) != nullptr, bound) << mpiFunctionName(i);
}

TEST(Reinit, FinaliseThenInitialiseAgain) {
    for (int round = 0; round < 2; ++round) {
        SCOPED_TRACE(round);
        qvhost::mpiInit();
        EXPECT_TRUE(mpiInitialized());
        expectBound(true);
        int size = 0;
        ASSERT_EQ(MPI_Comm_size(MPI_COMM_WORLD, &size), MPI_SUCCESS);
        EXPECT_EQ(size, 1);
        EXPECT_EQ(qvhost::numlabs(), 1);  // the lab functions are registered again
        qvhost::sessionStart();
        qvhost::sessionEnd();
        qvhost::mpiFinalize();
        EXPECT_FALSE(mpiInitialized());
        expectBound(false);
        EXPECT_THROW(qvhost::numlabs(), qvhost::HostError);
    }
}

}  // namespace
