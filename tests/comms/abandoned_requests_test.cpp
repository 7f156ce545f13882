// Completing cancelled requests without blocking: a send that cannot be
// cancelled is abandoned after the bounded wait, keeps its buffer alive, and
// leaves the list once a receiver has taken it.
#include <mpi.h>

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "comms/abandoned_requests.hpp"
#include "gateway/base/platform.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;

// Checks how the list behind getAbandonedRequests() disposes of requests that may never finish.
// Each test runs on a private duplicate of the world, so its tags cannot meet other traffic. The
// null and cancelled-receive tests work within one lab; the send test needs two, and there lab 1
// hands its request and a shared buffer to the list, then polls progress() while lab 2 receives.
class AbandonedRequestsTest : public ::testing::Test {
protected:
    void SetUp() override {
        ASSERT_EQ(MPI_Comm_dup(MPI_COMM_WORLD, &comm_), MPI_SUCCESS);
        MPI_Comm_rank(comm_, &rank_);
    }
    void TearDown() override {
        MPI_Barrier(comm_);
        MPI_Comm_free(&comm_);
    }
    MPI_Comm comm_ = MPI_COMM_NULL;
    int rank_ = 0;
};

TEST_F(AbandonedRequestsTest, NullRequestsAreCompleteWithoutWaiting) {
    MPI_Request request = MPI_REQUEST_NULL;
    EXPECT_TRUE(getAbandonedRequests().completeOrAbandon(&request));
    EXPECT_EQ(getAbandonedRequests().completeOrAbandon(std::vector<RequestToComplete>{}), 0u);
    getAbandonedRequests().abandon(&request, nullptr);
    EXPECT_EQ(getAbandonedRequests().size(), 0u);
}

TEST_F(AbandonedRequestsTest, ACancelledReceiveCompletes) {
    std::vector<int> buffer(4);
    MPI_Request request = MPI_REQUEST_NULL;
    // No lab sends with tag 3 on this communicator, so the receive cannot match and the cancel
    // must take effect.
    ASSERT_EQ(MPI_Irecv(buffer.data(), 4, MPI_INT, MPI_ANY_SOURCE, 3, comm_, &request), MPI_SUCCESS);
    MPI_Cancel(&request);
    EXPECT_TRUE(getAbandonedRequests().completeOrAbandon(&request));
    EXPECT_EQ(request, MPI_REQUEST_NULL);
}

TEST_F(AbandonedRequestsTest, AnUncancellableSendIsAbandonedWithItsBufferUntilReceived) {
    QVTEST_REQUIRE_LABS(2);
    int abandoned = 0;
    std::weak_ptr<std::vector<int>> watched;
    if (rank_ == 0) {
        auto buffer = std::make_shared<std::vector<int>>(std::vector<int>{1, 2, 3, 4});
        watched = buffer;
        MPI_Request request = MPI_REQUEST_NULL;
        // A synchronous send cannot complete until a matching receive has started, so these 16
        // bytes cannot finish early through MPI's own buffering.
        ASSERT_EQ(MPI_Issend(buffer->data(), 4, MPI_INT, 1, 5, comm_, &request), MPI_SUCCESS);
        MPI_Cancel(&request);
        const double start = MPI_Wtime();
        abandoned = getAbandonedRequests().completeOrAbandon(&request, buffer) ? 0 : 1;
        std::printf("[lab 1] cancelled send %s after %.2f s\n", abandoned ? "abandoned" : "completed",
                    MPI_Wtime() - start);
        EXPECT_EQ(request, MPI_REQUEST_NULL);
        // With the test's own reference gone, only the list can keep the buffer alive: abandoned =
        // 1 means size 1 and watched not expired.
        buffer.reset();
        EXPECT_EQ(getAbandonedRequests().size(), static_cast<std::size_t>(abandoned));
        EXPECT_EQ(watched.expired(), !abandoned);
    }
    // Under UCX the send was not cancelled: lab 2 can still receive it, and
    // then the abandoned request completes.
    MPI_Bcast(&abandoned, 1, MPI_INT, 0, comm_);
    // All labs must agree here, because lab 2 would block in MPI_Recv if the send had really been
    // cancelled.
    if (!abandoned) return;
    if (rank_ == 1) {
        std::vector<int> received(4);
        MPI_Recv(received.data(), 4, MPI_INT, 0, 5, comm_, MPI_STATUS_IGNORE);
        EXPECT_EQ(received, (std::vector<int>{1, 2, 3, 4}));
    }
    if (rank_ == 0) {
        // A non-zero progress() means requests remain; the loop gives up after 10000 sleeps of 1
        // ms.
        for (int i = 0; i < 10000 && getAbandonedRequests().progress() != 0; ++i) platform::sleepMillis(1);
        EXPECT_EQ(getAbandonedRequests().size(), 0u);
        EXPECT_TRUE(watched.expired());
    }
}

}  // namespace
