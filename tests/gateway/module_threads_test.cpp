// At MPI_THREAD_MULTIPLE (QVMPI_THREAD_LEVEL=multiple, set by the test entry)
// a module's own thread calls MPI through the re-exports while the program's
// lab functions run on the main thread: both streams arrive whole and in
// order, and the gateway's calls still go one at a time.
#include <mpi.h>

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "qvmpi/gateway.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using qvhost::Array;

constexpr int kRounds = 200;

TEST(ModuleThreads, AModuleThreadUsesMpiWhileLabFunctionsRun) {
    QVTEST_REQUIRE_LABS(2);
    int provided = -1;
    ASSERT_EQ(MPI_Query_thread(&provided), MPI_SUCCESS);
    ASSERT_EQ(provided, MPI_THREAD_MULTIPLE);
    EXPECT_EQ(qvhost::mpigateway("threadlevel", {}, 1).at(0).scalarValue(), MPI_THREAD_MULTIPLE);

    // The module's communicator: a duplicate of the WORLD set's module communicator.
    MPI_Comm own = MPI_COMM_NULL;
    ASSERT_EQ(MPI_Comm_dup(static_cast<MPI_Comm>(getWorldComm()), &own), MPI_SUCCESS);
    const int me = qvtest::labIndex(), peer = 3 - me;
    std::atomic<int> moduleFailures{0};
    std::thread module([&] {
        for (int i = 0; i < kRounds; ++i) {
            int out = me * 1000 + i, in = -1;
            if (MPI_Sendrecv(&out, 1, MPI_INT, peer - 1, i, &in, 1, MPI_INT, peer - 1, i, own, MPI_STATUS_IGNORE) !=
                    MPI_SUCCESS ||
                in != peer * 1000 + i) {
                ++moduleFailures;
            }
        }
    });
    int labFailures = 0;
    for (int i = 0; i < kRounds; ++i) {
        const Array got = qvhost::labSendReceive(peer, peer, Array::row({double(me), double(i)}), i % 100);
        if (got != Array::row({double(peer), double(i)})) ++labFailures;
    }
    module.join();
    EXPECT_EQ(labFailures, 0);
    EXPECT_EQ(moduleFailures.load(), 0);
    EXPECT_EQ(MPI_Comm_free(&own), MPI_SUCCESS);
    qvtest::worldBarrier();
}

}  // namespace
