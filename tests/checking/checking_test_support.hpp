// Shared by the error-checking tests: polling for a condition, and a fixture
// with a checker on a private duplicate of the world.
#ifndef QVMPI_TESTS_CHECKING_CHECKING_TEST_SUPPORT_HPP
#define QVMPI_TESTS_CHECKING_CHECKING_TEST_SUPPORT_HPP

#include <mpi.h>

#include <gtest/gtest.h>

#include <memory>

#include "checking/checking.hpp"
#include "checking/detail/error_checking_impl.hpp"
#include "gateway/base/platform.hpp"
#include "tests/support/mpi_test.hpp"

namespace qvtest {

// Polls cond about once a millisecond for up to ten seconds (messages are
// sent eagerly but arrive a little later than the send returns).
template <class Cond>
bool eventually(Cond cond) {
    for (int i = 0; i < 10000; ++i) {
        if (cond()) return true;
        Tavrix::QvMPI::platform::sleepMillis(1);
    }
    return cond();
}

// A checker on a private duplicate of the world. TearDown switches detection
// off and destroys the checker.
class CheckerOnWorld : public ::testing::Test {
protected:
    void SetUp() override {
        using namespace Tavrix::QvMPI;
        ASSERT_EQ(MPI_Comm_dup(MPI_COMM_WORLD, &comm_), MPI_SUCCESS);
        MPI_Comm_rank(comm_, &rank_);
        MPI_Comm_size(comm_, &size_);
        checker_.reset(createErrorChecking(comm_));
        impl_ = dynamic_cast<ErrorCheckingImpl*>(checker_.get());
        ASSERT_NE(impl_, nullptr);
    }
    void TearDown() override {
        using namespace Tavrix::QvMPI;
        setDeadlockDetectionDisabled(1);
        checker_.reset();
        MPI_Comm_free(&comm_);
        worldBarrier();
    }

    MPI_Comm comm_ = MPI_COMM_NULL;
    int rank_ = 0;
    int size_ = 1;
    std::unique_ptr<Tavrix::QvMPI::ErrorChecking> checker_;
    Tavrix::QvMPI::ErrorCheckingImpl* impl_ = nullptr;
};

}  // namespace qvtest

#endif
