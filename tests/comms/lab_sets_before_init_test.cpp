// The set registry before MPI is initialised, as the library's load-time
// set-up creates it: only the NULL set exists and nothing calls MPI (every
// MPI function of the gateway fails while unbound, so an MPI call would
// raise here).
#include <gtest/gtest.h>

#include <mpi.h>

#include <set>
#include <thread>
#include <vector>

#include "comms/abandoned_requests.hpp"
#include "comms/communicators.hpp"
#include "comms/lab_communicators.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using namespace Tavrix::QvMPI;

TEST(LabSetsBeforeInit, OnlyTheNullSetExistsAndIsCurrent) {
    getCommunicators();
    const LabCommunicatorsPtr current = getCurrentLabCommunicators();
    LabCommunicatorSet* sets = getLabCommunicatorSet();
    EXPECT_EQ(sets->getHandles(), std::vector<SetHandle>{kNullSet});
    EXPECT_EQ(sets->getCurrentHandle(), kNullSet);
    EXPECT_EQ(current, sets->getSet(kNullSet));
    EXPECT_EQ(numlabs(), 0);
    EXPECT_EQ(labindex(), -1);
    EXPECT_EQ(getWorldNumLabs(), 0);
    EXPECT_EQ(getWorldComm(), MPI_COMM_NULL);
    EXPECT_EQ(current->getErrorChecking(), nullptr);

    // Selecting from a set without labs: an empty list leaves this lab out.
    SetHandle result = 0;
    sets->selectLabs(kNullSet, {}, result);
    EXPECT_EQ(result, kNullSet);

    const qvhost::HostError error = qvtest::errorOf([&] { sets->deleteSet(kNullSet); });
    EXPECT_EQ(error.message(), "Cannot delete the current default communicators set");
}

TEST(LabSetsBeforeInit, ReleasingASetWithoutCommunicatorsNeedsNoMpi) {
    const LabCommunicatorsPtr null = getLabCommunicatorSet()->getSet(kNullSet);
    MPI_Request request = MPI_REQUEST_NULL;
    null->addRequest(&request);
    null->release();
    EXPECT_FALSE(null->isLive());
    EXPECT_EQ(null->removeRequest(&request), 0);
    EXPECT_EQ(getAbandonedRequests().progress(), 0u);
}

TEST(LabSetsBeforeInit, HandlesCountOnAfterTheSpecialOnesAndAreNeverRepeated) {
    getLabCommunicatorSet();
    const SetHandle first = nextSetHandle();
    EXPECT_GT(first, kNullSet);
    constexpr int kThreads = 4;
    constexpr int kPerThread = 1000;
    std::vector<std::vector<SetHandle>> drawn(kThreads);
    std::vector<std::thread> threads;
    for (int t = 0; t < kThreads; ++t) {
        threads.emplace_back([&drawn, t] {
            for (int i = 0; i < kPerThread; ++i) drawn[t].push_back(nextSetHandle());
        });
    }
    for (std::thread& thread : threads) thread.join();
    std::set<SetHandle> all;
    for (const auto& handles : drawn) all.insert(handles.begin(), handles.end());
    EXPECT_EQ(all.size(), static_cast<std::size_t>(kThreads * kPerThread));
    EXPECT_EQ(*all.begin(), first + 1);
    EXPECT_EQ(*all.rbegin(), first + kThreads * kPerThread);
}

}  // namespace
