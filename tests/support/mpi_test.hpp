// Support for tests that run on several labs under mpiexec.mpich.
#ifndef QVMPI_TESTS_SUPPORT_MPI_TEST_HPP
#define QVMPI_TESTS_SUPPORT_MPI_TEST_HPP

#include <gtest/gtest.h>

namespace qvtest {

// This lab's 1-based index and the number of labs in MPI_COMM_WORLD, read
// when the test main started.
int labIndex();
int numLabs();

// A barrier over MPI_COMM_WORLD through the gateway's MPI exports.
void worldBarrier();

}  // namespace qvtest

#define QVTEST_REQUIRE_LABS(n)                                                              \
    do {                                                                                    \
        if (::qvtest::numLabs() < (n)) GTEST_SKIP() << "needs at least " << (n) << " labs"; \
    } while (0)

#endif
