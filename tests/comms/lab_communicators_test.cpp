// Lab communicator sets on several labs. The test main has initialised MPI
// and started a session; the set registry, made when the library was loaded,
// has built NULL, SELF and WORLD, and WORLD is current.
#include <mpi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <memory>
#include <string>
#include <vector>

#include "comms/abandoned_requests.hpp"
#include "comms/lab_communicators.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvtest::expectHostError;

LabCommunicatorSet* sets() { return getLabCommunicatorSet(); }

// The order counts, since getHandles() is compared with this list as a whole. Equality also shows
// that no user set is left in the registry.
const std::vector<SetHandle> kSpecialHandles = {kWorldSet, kSelfSet, kNullSet};

// The lab index counts from 1 and MPI ranks from 0, so lab 1 is rank 0. The sets take and return
// ranks; only the lab queries and the error texts use the one-based index.
int rank() { return qvtest::labIndex() - 1; }
int size() { return qvtest::numLabs(); }

int compare(MPI_Comm a, MPI_Comm b) {
    // Starting from MPI_UNEQUAL keeps a failed comparison from passing for a match.
    int result = MPI_UNEQUAL;
    EXPECT_EQ(MPI_Comm_compare(a, b, &result), MPI_SUCCESS);
    return result;
}

// A released set looks like the NULL set in its communicators, rank, lab count and error checker.
// Only isLive() tells them apart, as the NULL set is live.
void expectReleased(const LabCommunicators& set) {
    EXPECT_FALSE(set.isLive());
    EXPECT_EQ(set.getHeaderComm(), MPI_COMM_NULL);
    EXPECT_EQ(set.getPayloadComm(), MPI_COMM_NULL);
    EXPECT_EQ(set.getBarrierComm(), MPI_COMM_NULL);
    EXPECT_EQ(set.getExportComm(), MPI_COMM_NULL);
    EXPECT_EQ(set.getLabRank(), kNoLab);
    EXPECT_EQ(set.getNumLabs(), 0);
    EXPECT_EQ(set.getErrorChecking(), nullptr);
}

// Every test leaves the registry as a session start makes it.
class LabSets : public ::testing::Test {
protected:
    // Tests may leave SELF or a user set current, so WORLD is put back first. The handle check
    // then catches a test that forgot to delete a set, and the barrier keeps the labs in step
    // before the next test makes collective calls.
    void TearDown() override {
        sets()->setCurrent(kWorldSet);
        EXPECT_EQ(sets()->getHandles(), kSpecialHandles);
        qvtest::worldBarrier();
    }
};

TEST_F(LabSets, ASessionHasTheWorldSelfAndNullSetsWithWorldCurrent) {
    EXPECT_EQ(sets()->getHandles(), kSpecialHandles);
    EXPECT_EQ(sets()->getCurrentHandle(), kWorldSet);

    const LabCommunicatorsPtr world = sets()->getSet(kWorldSet);
    EXPECT_EQ(world, getCurrentLabCommunicators());
    EXPECT_TRUE(world->isLive());
    EXPECT_EQ(world->getLabRank(), rank());
    EXPECT_EQ(world->getNumLabs(), size());
    EXPECT_NE(world->getErrorChecking(), nullptr);
    const std::vector<MPI_Comm> comms = {world->getHeaderComm(), world->getPayloadComm(), world->getBarrierComm(),
                                         world->getExportComm()};
    for (std::size_t i = 0; i < comms.size(); ++i) {
        // MPI_CONGRUENT means the same labs in the same order but a separate context;
        // MPI_COMM_WORLD itself would compare as MPI_IDENT. With the pairwise check below, a
        // message on one of the four communicators cannot match a receive on another.
        EXPECT_EQ(compare(comms[i], MPI_COMM_WORLD), MPI_CONGRUENT) << "communicator " << i;
        for (std::size_t j = 0; j < i; ++j) {
            EXPECT_NE(comms[i], comms[j]);
        }
    }

    const LabCommunicatorsPtr self = sets()->getSet(kSelfSet);
    EXPECT_EQ(self->getLabRank(), 0);
    EXPECT_EQ(self->getNumLabs(), 1);
    EXPECT_NE(self->getErrorChecking(), nullptr);
    EXPECT_EQ(compare(self->getHeaderComm(), MPI_COMM_SELF), MPI_CONGRUENT);

    const LabCommunicatorsPtr null = sets()->getSet(kNullSet);
    EXPECT_TRUE(null->isLive());
    EXPECT_EQ(null->getHeaderComm(), MPI_COMM_NULL);
    EXPECT_EQ(null->getExportComm(), MPI_COMM_NULL);
    EXPECT_EQ(null->getLabRank(), kNoLab);
    EXPECT_EQ(null->getNumLabs(), 0);
    EXPECT_EQ(null->getErrorChecking(), nullptr);

    // A handle the registry does not hold gives the NULL set.
    EXPECT_FALSE(sets()->isValidHandle(12345));
    EXPECT_EQ(sets()->getSet(12345), null);
}

TEST_F(LabSets, TheLabQueriesAnswerFromTheCurrentSet) {
    struct Case {
        SetHandle current;
        int numlabs;
        int labindex;
    };
    const std::vector<Case> cases = {
        {kWorldSet, size(), rank() + 1},
        {kSelfSet, 1, 1},
        {kNullSet, 0, -1},
    };
    for (const Case& c : cases) {
        sets()->setCurrent(c.current);
        EXPECT_EQ(sets()->getCurrentHandle(), c.current);
        EXPECT_EQ(numlabs(), c.numlabs) << "set " << c.current;
        EXPECT_EQ(labindex(), c.labindex) << "set " << c.current;
        // Also as the host calls them through the registered lab functions.
        EXPECT_EQ(qvhost::numlabs(), c.numlabs) << "set " << c.current;
        EXPECT_EQ(qvhost::labindex(), c.labindex) << "set " << c.current;
        // Despite the similar names, getWorldComm() follows the current set while
        // getWorldNumLabs() does not: with SELF or NULL current it still gives the size of the
        // whole world.
        EXPECT_EQ(getWorldComm(), sets()->getSet(c.current)->getExportComm());
        EXPECT_EQ(getWorldNumLabs(), size());
    }
    // An unknown handle leaves the current set as it is.
    sets()->setCurrent(kSelfSet);
    sets()->setCurrent(999);
    EXPECT_EQ(sets()->getCurrentHandle(), kSelfSet);
}

// With four labs, ranks 1 and 3 share colour 1 and rank 2 is alone in colour 0. The key is the
// negated rank, so rank 3 becomes rank 0 of its set and rank 1 becomes rank 1.
TEST_F(LabSets, SplitGivesNewHandlesCountingOnAndTheNullHandleToLabsLeftOut) {
    // Lab 1 leaves with a negative colour; the others split by parity and are
    // ordered by descending rank.
    const int colour = rank() == 0 ? -1 : rank() % 2;
    SetHandle parity = 0;
    // Splitting is collective over the parent set, so rank 0 has to make the call as well,
    // although it gets no set from it.
    sets()->split(kWorldSet, colour, -rank(), parity);
    if (rank() == 0) {
        EXPECT_EQ(parity, kNullSet);
        EXPECT_EQ(sets()->getHandles(), kSpecialHandles);
    } else {
        EXPECT_GT(parity, kNullSet);
        ASSERT_TRUE(sets()->isValidHandle(parity));
        const LabCommunicatorsPtr set = sets()->getSet(parity);
        int members = 0;
        int above = 0;
        for (int r = 1; r < size(); ++r) {
            if (r % 2 != colour) continue;
            ++members;
            // Descending order puts every member with a higher rank in front, so their number is
            // this lab's rank in the new set.
            above += r > rank();
        }
        EXPECT_EQ(set->getNumLabs(), members);
        EXPECT_EQ(set->getLabRank(), above);
        EXPECT_NE(set->getErrorChecking(), nullptr);
    }

    SetHandle all = 0;
    sets()->split(kWorldSet, 0, rank(), all);
    EXPECT_GT(all, kNullSet);
    // Rank 0 was given kNullSet instead of a new handle, so only the other labs can check that the
    // numbering runs on from parity.
    if (rank() != 0) {
        EXPECT_EQ(all, parity + 1);
    }
    EXPECT_EQ(sets()->getSet(all)->getLabRank(), rank());
    EXPECT_EQ(sets()->getSet(all)->getNumLabs(), size());
    EXPECT_EQ(sets()->getCurrentHandle(), kWorldSet);

    // On rank 0 parity is the NULL handle, which deleteSet refuses with an error.
    if (rank() != 0) sets()->deleteSet(parity);
    sets()->deleteSet(all);
    EXPECT_FALSE(sets()->isValidHandle(all));
}

// The failed split must leave the output handle alone; 77 is a marker that would show a write.
TEST_F(LabSets, SplittingASetWithoutCommunicatorsIsAnMpiError) {
    SetHandle result = 77;
    char text[MPI_MAX_ERROR_STRING] = {};
    int length = 0;
    // The expected text is asked of the MPI library because its wording differs between
    // implementations.
    MPI_Error_string(MPI_ERR_COMM, text, &length);
    expectHostError([&] { sets()->split(kNullSet, 0, 0, result); }, "default:mpi:error",
                    std::string("MPI Communication Error: ") + text);
    EXPECT_EQ(result, 77u);
}

// Rank r of the world must become rank r - 1 of the selection although the list runs backwards, so
// the order of the list has no effect. Rank 0 calls selectLabs too and gets the NULL handle
// because it is not listed.
TEST_F(LabSets, SelectLabsBuildsASetOfTheListedLabsInRankOrder) {
    // Every lab but lab 1, listed backwards.
    std::vector<LabRank> others;
    for (int r = size() - 1; r >= 1; --r) others.push_back(r);
    SetHandle selection = 0;
    sets()->selectLabs(kWorldSet, others, selection);
    if (rank() == 0) {
        EXPECT_EQ(selection, kNullSet);
        EXPECT_EQ(sets()->getHandles(), kSpecialHandles);
    } else {
        ASSERT_TRUE(sets()->isValidHandle(selection));
        const LabCommunicatorsPtr set = sets()->getSet(selection);
        EXPECT_EQ(set->getNumLabs(), size() - 1);
        EXPECT_EQ(set->getLabRank(), rank() - 1);
        EXPECT_NE(set->getErrorChecking(), nullptr);
        // The set works: its labs agree on who is in it.
        int sum = 0;
        const int mine = rank();
        MPI_Allreduce(&mine, &sum, 1, MPI_INT, MPI_SUM, set->getBarrierComm());
        // This is the sum of all world ranks; the absent rank 0 would have added nothing. With
        // four labs it is 1 + 2 + 3 = 6, which equals 4 * 3 / 2.
        EXPECT_EQ(sum, size() * (size() - 1) / 2);
    }

    // A lab alone needs no other lab.
    SetHandle alone = 0;
    // Here each lab passes a different list at the same time, and each gets a set of its own.
    sets()->selectLabs(kWorldSet, {rank()}, alone);
    EXPECT_EQ(sets()->getSet(alone)->getNumLabs(), 1);
    EXPECT_EQ(sets()->getSet(alone)->getLabRank(), 0);

    sets()->deleteSet(alone);
    if (rank() != 0) sets()->deleteSet(selection);
}

// The lists hold zero-based ranks but the messages quote one-based indices. With four labs the
// list {4, 0} is reported as (5 / 4), and the rank -1 as index 0. After the three refusals the
// output handle still holds its marker and the registry is unchanged.
TEST_F(LabSets, SelectLabsRefusesBadListsAndChangesNothing) {
    SetHandle result = 77;
    const int n = size();
    expectHostError(
        [&] {
            // The repeated 0 stands at both ends, so on other ranks than 0 a comparison of
            // neighbours in list order would miss it.
            sets()->selectLabs(kWorldSet, {0, rank(), 0}, result);
        },
        "kelmor:comms:duplicateIndices", "A non-unique vector of labindices was passed");
    expectHostError(
        [&] {
            sets()->selectLabs(kWorldSet, {n, 0}, result);
        },
        "kelmor:comms:badIndex",
        "The max labindex was invalid (" + std::to_string(n + 1) + " / " + std::to_string(n) + ")");
    expectHostError(
        [&] {
            sets()->selectLabs(kWorldSet, {0, -1}, result);
        },
        "kelmor:comms:badIndex", "The min labindex was invalid (0)");
    EXPECT_EQ(result, 77u);
    EXPECT_EQ(sets()->getHandles(), kSpecialHandles);
}

TEST_F(LabSets, DeleteSetRefusesTheCurrentAndTheSpecialSets) {
    const std::string current = "Cannot delete the current default communicators set";
    const std::string special = "Cannot delete WORLD, SELF or NULL communicators set";
    // WORLD is both current and special at this point, and the message shows that the check for
    // the current set comes first. Once a user set is current, the same deletion further down is
    // refused because WORLD is special.
    expectHostError([] { sets()->deleteSet(kWorldSet); }, "kelmor:comms:badDeletion", current);
    expectHostError([] { sets()->deleteSet(kSelfSet); }, "kelmor:comms:badDeletion", special);
    expectHostError([] { sets()->deleteSet(kNullSet); }, "kelmor:comms:badDeletion", special);

    SetHandle user = 0;
    sets()->split(kWorldSet, 0, 0, user);
    sets()->setCurrent(user);
    expectHostError([&] { sets()->deleteSet(user); }, "kelmor:comms:badDeletion", current);
    expectHostError([] { sets()->deleteSet(kWorldSet); }, "kelmor:comms:badDeletion", special);
    EXPECT_TRUE(sets()->isValidHandle(user));
    EXPECT_TRUE(sets()->getSet(kWorldSet)->isLive());

    // The user set can be deleted only after another set has become current.
    sets()->setCurrent(kWorldSet);
    sets()->deleteSet(user);
    EXPECT_FALSE(sets()->isValidHandle(user));
}

// Deleting a set releases its communicators at once and does not wait for the last holder. The
// held pointer stays valid to use, but what it points to is no longer live.
TEST_F(LabSets, AHolderOfADeletedSetSeesItReleased) {
    SetHandle user = 0;
    sets()->split(kWorldSet, 0, 0, user);
    const LabCommunicatorsPtr held = sets()->getSet(user);
    EXPECT_TRUE(held->isLive());
    sets()->deleteSet(user);
    expectReleased(*held);
    // Releasing again has nothing left to do.
    held->release();
    expectReleased(*held);
}

TEST_F(LabSets, ASessionStartDropsUserSetsWithAWarningEach) {
    SetHandle split = 0;
    SetHandle alone = 0;
    sets()->split(kWorldSet, 0, 0, split);
    sets()->selectLabs(kWorldSet, {rank()}, alone);
    sets()->setCurrent(split);
    // The old sets are held across the session start so that their release can be seen afterwards.
    // WORLD is among them because it is replaced by a new object under the same handle, not kept.
    const LabCommunicatorsPtr oldWorld = sets()->getSet(kWorldSet);
    const LabCommunicatorsPtr oldSplit = sets()->getSet(split);

    // The capture has to be in place before the session starts, since the warnings are printed
    // during the start.
    qvhost::CommandWindowCapture capture;
    qvhost::sessionStart();
    const std::string text = capture.finish();

    const std::string warning = "Warning: non-default communicators being destroyed\n";
    std::size_t warnings = 0;
    for (std::size_t at = text.find(warning); at != std::string::npos; at = text.find(warning, at + 1)) ++warnings;
    // One warning is due for split and one for alone. The special sets are dropped as well, but
    // without a warning.
    EXPECT_EQ(warnings, 2u) << text;
    EXPECT_EQ(sets()->getHandles(), kSpecialHandles);
    EXPECT_EQ(sets()->getCurrentHandle(), kWorldSet);
    expectReleased(*oldWorld);
    expectReleased(*oldSplit);
    const LabCommunicatorsPtr world = getCurrentLabCommunicators();
    EXPECT_TRUE(world->isLive());
    EXPECT_EQ(world->getNumLabs(), size());
    EXPECT_EQ(world->getLabRank(), rank());
}

// Deleting a set must not hang on requests that can never complete. It cancels them, and one that
// still does not finish is moved to the abandoned requests together with its buffer.
TEST_F(LabSets, ReleasingASetWithOutstandingRequestsCancelsThemAndReturns) {
    QVTEST_REQUIRE_LABS(2);
    SetHandle user = 0;
    sets()->split(kWorldSet, 0, 0, user);
    const LabCommunicatorsPtr set = sets()->getSet(user);

    // Lab 1 starts a synchronous send that nobody receives, lab 2 a receive
    // that nothing matches; both stay outstanding.
    auto buffer = std::make_shared<std::vector<int>>(4, 7);
    MPI_Request request = MPI_REQUEST_NULL;
    if (rank() == 0) {
        // A synchronous send completes only once a matching receive has started, whereas a plain
        // send this small could finish at once. The tags 9 and 10 differ, so the two requests
        // never match each other.
        ASSERT_EQ(MPI_Issend(buffer->data(), 4, MPI_INT, 1, 9, set->getPayloadComm(), &request), MPI_SUCCESS);
    } else if (rank() == 1) {
        ASSERT_EQ(MPI_Irecv(buffer->data(), 4, MPI_INT, 0, 10, set->getPayloadComm(), &request), MPI_SUCCESS);
    }
    // The set is given the address of the request and later writes MPI_REQUEST_NULL through it, so
    // the variable must outlive its registration. Labs from rank 2 on register a null request with
    // a buffer, which must be let go like that of a completed one.
    set->addRequest(&request, buffer);
    MPI_Request alreadyNull = MPI_REQUEST_NULL;
    // This null request stays registered, so deleteSet has to cope with an entry that has nothing
    // to cancel.
    set->addRequest(&alreadyNull);
    MPI_Request unregistered = MPI_REQUEST_NULL;
    set->addRequest(&unregistered);
    // The return value is the number of entries removed, so a second removal of the same address
    // gives 0.
    EXPECT_EQ(set->removeRequest(&unregistered), 1);
    EXPECT_EQ(set->removeRequest(&unregistered), 0);

    const std::weak_ptr<std::vector<int>> watched = buffer;
    // The test gives up its own reference before the deletion; otherwise the buffer could not
    // expire and the check on it would say nothing about the set.
    buffer.reset();
    // The abandoned requests are not tied to one set and may already hold some from earlier, so
    // only growth past this count belongs to this deletion.
    const std::size_t abandonedBefore = getAbandonedRequests().size();

    sets()->deleteSet(user);

    expectReleased(*set);
    EXPECT_EQ(request, MPI_REQUEST_NULL);
    // Nothing is found because the release has also emptied the set's list of requests.
    EXPECT_EQ(set->removeRequest(&request), 0);
    const bool abandoned = getAbandonedRequests().size() > abandonedBefore;
    // An abandoned request keeps its buffer alive; a completed one does not.
    EXPECT_EQ(abandoned, !watched.expired());
    // A cancelled receive completes; only the send may have to be abandoned.
    if (rank() != 0) {
        EXPECT_FALSE(abandoned);
    }
}

}  // namespace
