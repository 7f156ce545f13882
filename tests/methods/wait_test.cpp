// The wait loop with a scripted error checker, request groups (failed starts,
// cancelling sends that cannot be cancelled), the prober and the polling
// barrier's token order.
#include <mpi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <memory>
#include <new>
#include <utility>
#include <vector>

#include "checking/checking.hpp"
#include "comms/abandoned_requests.hpp"
#include "comms/lab_communicators.hpp"
#include "gateway/base/settings.hpp"
#include "methods/detail/method_objects.hpp"
#include "messages/messages.hpp"
#include "methods/methods.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

// Records the wait hooks; checkWait gives reason from call number
// reasonAfter + 1 on, and may raise the interrupt flag.
class ScriptedChecker : public ErrorChecking {
public:
    void beginWait(LabRank p, int k) override {
        ++begins;
        // Both arguments are stored as given, so a test can compare them with what it passed to
        // the wait.
        peer = p;
        kind = k;
    }
    // The count goes up before the comparison: with reasonAfter 2, calls 1 and 2 return None and
    // call 3 returns reason. With the default reason None the checker stays quiet however often it
    // is called.
    FailReason checkWait(int skip) override {
        ++checks;
        skipSeen = skip;
        // Taken during the call, because the mode may differ once the wait has returned.
        interruptModes.push_back(qvhost::currentInterruptMode());
        // Raised before the return, so one check can deliver an interrupt and a reason together.
        if (interruptOnCheck) qvhost::setInterruptPending();
        return checks > reasonAfter ? reason : None;
    }
    void endWait() override { ++ends; }
    FailReason checkCanCommunicate() override { return None; }
    void setRunning() override {}
    void setIdle() override {}
    void setDisabled(int) override {}

    int begins = 0;
    int checks = 0;
    int ends = 0;
    // The -1 here and the 99 below are values the tests do not pass, so an expectation on them
    // cannot hold unless the hook has run.
    int skipSeen = -1;
    LabRank peer = 99;
    int kind = 0;
    int reasonAfter = 0;
    FailReason reason = None;
    bool interruptOnCheck = false;
    std::vector<int> interruptModes;
};

// A receive from this lab itself that nobody sends: it never completes, and
// cancelling a receive works.
class PendingReceive {
public:
    PendingReceive() {
        // The duplicate keeps this receive apart from other traffic on the world communicator.
        // MPI_Comm_dup is collective, so all labs must construct these objects in the same order.
        MPI_Comm_dup(MPI_COMM_WORLD, &comm_);
        MPI_Comm_set_errhandler(comm_, MPI_ERRORS_RETURN);
        int rank = 0;
        MPI_Comm_rank(comm_, &rank);
        // MPI may write to buffer_ until the request completes, so the object has to outlive the
        // request.
        MPI_Irecv(&buffer_, 1, MPI_INT, rank, 77, comm_, &request);
    }
    ~PendingReceive() {
        // A wait that broke off has already set the request to null. Otherwise the receive is
        // still pending here and must be finished before buffer_ and the communicator go away.
        if (request != MPI_REQUEST_NULL) {
            MPI_Cancel(&request);
            // MPI_Cancel only asks for the cancellation; the wait completes the request and frees
            // it.
            MPI_Wait(&request, MPI_STATUS_IGNORE);
        }
        MPI_Comm_free(&comm_);
    }
    // A copy would cancel the same request and free the same communicator a second time.
    PendingReceive(const PendingReceive&) = delete;
    PendingReceive& operator=(const PendingReceive&) = delete;

    MPI_Request request = MPI_REQUEST_NULL;

private:
    MPI_Comm comm_ = MPI_COMM_NULL;
    int buffer_ = 0;
};

// GoogleTest builds a new fixture for each test, so the checker's counters start from zero.
class WaitForRequest : public ::testing::Test {
protected:
    // The interrupt flag lives outside the fixture and a broken-off wait leaves it set; without
    // this the next test's wait would end with UserInterrupt.
    void TearDown() override { qvhost::clearInterruptPending(); }
    ScriptedChecker checker;
};

TEST_F(WaitForRequest, CompleteAtTheFirstTestNeverChecks) {
    // MPI's test and wait calls treat a null request as already complete, so this wait has nothing
    // to wait for.
    MPI_Request request = MPI_REQUEST_NULL;
    const CommOutcome outcome = waitForRequest(&request, MPI_STATUS_IGNORE, 3, ReceiveWait, 0, &checker);
    EXPECT_EQ(outcome.mpiError, 0);
    EXPECT_EQ(outcome.reason, None);
    // Begin and end stay paired even when no check happens in between.
    EXPECT_EQ(checker.begins, 1);
    EXPECT_EQ(checker.ends, 1);
    EXPECT_EQ(checker.checks, 0);
    EXPECT_EQ(checker.peer, 3);
    EXPECT_EQ(checker.kind, ReceiveWait);
}

TEST_F(WaitForRequest, AReasonFromTheCheckerBreaksTheWaitOff) {
    PendingReceive pending;
    checker.reason = PeerIdle;
    checker.reasonAfter = 2;
    const CommOutcome outcome = waitForRequest(&pending.request, MPI_STATUS_IGNORE, kAnyLab, ReceiveWait, 1, &checker);
    EXPECT_EQ(outcome.mpiError, kBrokenOffError);
    EXPECT_EQ(outcome.reason, PeerIdle);
    // Two quiet checks, then the third gives PeerIdle and ends the wait.
    EXPECT_EQ(checker.checks, 3);
    EXPECT_EQ(checker.skipSeen, 1);
    EXPECT_EQ(checker.begins, 1);
    EXPECT_EQ(checker.ends, 1);
    // The loop runs under the host's interrupt mode 0.
    for (int mode : checker.interruptModes) EXPECT_EQ(mode, 0);
    EXPECT_EQ(qvhost::currentInterruptMode(), qvhost::kDefaultInterruptMode);
    // The receive was cancelled and completed.
    EXPECT_EQ(pending.request, MPI_REQUEST_NULL);
}

TEST_F(WaitForRequest, AnInterruptPendingAtTheStartIsSeenAtOnce) {
    PendingReceive pending;
    qvhost::setInterruptPending();
    const CommOutcome outcome = waitForRequest(&pending.request, MPI_STATUS_IGNORE, 0, SendWait, 0, &checker);
    EXPECT_EQ(outcome.mpiError, kBrokenOffError);
    EXPECT_EQ(outcome.reason, UserInterrupt);
    // The flag is looked at before the checker gets its first call.
    EXPECT_EQ(checker.checks, 0);
    EXPECT_EQ(checker.ends, 1);
    EXPECT_EQ(pending.request, MPI_REQUEST_NULL);
    // The wait reports the interrupt but does not consume it, so the flag is still there for the
    // caller; TearDown clears it.
    EXPECT_TRUE(qvhost::isInterruptPending());
}

TEST_F(WaitForRequest, AnInterruptWinsOverTheCheckersReason) {
    PendingReceive pending;
    checker.reason = Deadlock;
    // reasonAfter is 0, so the first check returns Deadlock and sets the flag in the same call,
    // and the wait has to choose between them.
    checker.interruptOnCheck = true;
    const CommOutcome outcome = waitForRequest(&pending.request, MPI_STATUS_IGNORE, 0, ReceiveWait, 0, &checker);
    EXPECT_EQ(outcome.mpiError, kBrokenOffError);
    EXPECT_EQ(outcome.reason, UserInterrupt);
}

// The limit is read at every wait: a wait started after it was set runs out,
// cancels its request and is reported as timed out, also with the checker
// quiet and without one.
TEST_F(WaitForRequest, AWaitPastTheTimeLimitIsBrokenOff) {
    setMpiWaitTimeoutInSeconds(1);
    // The casts give both list elements the same pointer type, which the braced list needs.
    for (ErrorChecking* watching : {static_cast<ErrorChecking*>(&checker), static_cast<ErrorChecking*>(nullptr)}) {
        PendingReceive pending;
        const double start = MPI_Wtime();
        const CommOutcome outcome = waitForRequest(&pending.request, MPI_STATUS_IGNORE, 0, SendWait, 0, watching);
        EXPECT_GE(MPI_Wtime() - start, 1.0);
        EXPECT_EQ(outcome.mpiError, kBrokenOffError);
        EXPECT_EQ(outcome.reason, WaitTimedOut);
        EXPECT_EQ(pending.request, MPI_REQUEST_NULL);
    }
    // The setting outlasts this test, so it goes back to 0. The checks in the loop are EXPECT
    // ones, which carry on after a failure, so a failed check does not skip this line.
    setMpiWaitTimeoutInSeconds(0);
    // One and not two, because the second round ran without a checker.
    EXPECT_EQ(checker.ends, 1);
}

TEST_F(WaitForRequest, AHostErrorFromTheCheckerLeavesNothingRunning) {
    class RaisingChecker : public ScriptedChecker {
    public:
        // The error leaves checkWait as an exception, so no value is returned; the wait has to
        // clean up while the exception passes through it.
        FailReason checkWait(int) override { kyErrMsgIdAndTxt("kelmor:test:raised", "%s", "raised"); }
    } raising;
    PendingReceive pending;
    EXPECT_THROW(waitForRequest(&pending.request, MPI_STATUS_IGNORE, 0, ReceiveWait, 0, &raising), qvhost::HostError);
    EXPECT_EQ(pending.request, MPI_REQUEST_NULL);
    // endWait must run on the exception path too, or the checker would still count this lab as
    // waiting.
    EXPECT_EQ(raising.ends, 1);
}

// Fails the next allocation made through operator new once armed.
std::atomic<bool> failNextAllocation{false};

// A wait broken off whose buffers' owner cannot be allocated still gives its
// request up and ends the wait, and then raises the allocation's error
// instead of losing it.
TEST_F(WaitForRequest, AnOwnerThatCannotBeAllocatedIsRaisedAfterTheWaitEnds) {
    class FailingChecker : public ScriptedChecker {
    public:
        FailReason checkWait(int) override {
            failNextAllocation = true;  // the owner's, made as the wait gives up
            return PeerIdle;
        }
    } failing;
    const Array array = Array::doubles({1, 3}, {1, 2, 3});
    std::shared_ptr<Message> header;
    std::shared_ptr<Payload> payload;
    packArray(array.get(), header, payload);
    ASSERT_TRUE(payload && payload->getNumMessages() > 0);
    const TransferBuffers buffers(&header, &payload, array.get());
    int rank = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    MPI_Comm comm = MPI_COMM_NULL;
    MPI_Comm_dup(MPI_COMM_WORLD, &comm);
    int value = 0;
    CommOutcome outcome;
    EXPECT_THROW(pollingReceive(outcome, &value, 1, MPI_INT, rank, 78, comm, MPI_STATUS_IGNORE, 0, &failing, &buffers),
                 std::bad_alloc);
    failNextAllocation = false;
    EXPECT_EQ(failing.begins, 1);
    EXPECT_EQ(failing.ends, 1);
    MPI_Comm_free(&comm);
}

class RequestGroups : public ::testing::Test {
protected:
    void TearDown() override { qvtest::worldBarrier(); }
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    DefaultLabISender isender;
};

// A message that cannot be started is never taken for a completed send.
TEST_F(RequestGroups, AFailedStartIsReportedByTheCompletion) {
    const Array data = Array::doubles({1, 4}, {1, 2, 3, 4});
    // Ranks count from 0, so this lies past the last one: with 4 labs it is 7, while the highest
    // rank is 3.
    const LabRank noSuchLab = set->getNumLabs() + 3;
    for (bool polling : {false, true}) {
        SCOPED_TRACE(polling ? "waitAllPolling" : "waitAll");
        RequestHandlesPtr group;
        // Starts at 99 so that the 0 expected below must have been written by isend.
        std::uint64_t bytes = 99;
        isender.isend(group, data.get(), noSuchLab, 1, set, bytes);
        ASSERT_TRUE(group);
        EXPECT_NE(group->getStartError(), 0);
        EXPECT_EQ(bytes, 0u);
        const CommOutcome outcome = polling ? group->waitAllPolling(noSuchLab, SendWait, 1) : group->waitAll();
        // The start error is kept in the group and handed out on completion; the reason stays None
        // because no wait was broken off.
        EXPECT_EQ(outcome.mpiError, group->getStartError());
        EXPECT_EQ(outcome.reason, None);
        EXPECT_FALSE(group->isActive());
        EXPECT_EQ(group->cancelAll().mpiError, 0);  // inactive: nothing to do
    }
}

// Cancelling a send nobody has received returns (MPI cannot cancel it here);
// the transfer can still be received afterwards and the abandoned requests
// are released once it has been.
TEST_F(RequestGroups, CancellingAnUnmatchedSendReturnsAndStaysSafe) {
    QVTEST_REQUIRE_LABS(2);
    const int me = qvtest::labIndex();
    for (bool byDestructor : {false, true}) {
        SCOPED_TRACE(byDestructor ? "destructor" : "cancelAll");
        if (me == 1) {
            {
                // The inner block destroys the group and then the data before the first barrier.
                // In the destructor round that is what abandons the send, yet lab 2 must still
                // receive the right values afterwards.
                Array data = Array::doubles({1, 5}, {5, 4, 3, 2, 1});
                RequestHandlesPtr group;
                std::uint64_t bytes = 0;
                isender.isend(group, data.get(), 1, 12, set, bytes);
                // Five doubles take 40 bytes, so the count covers more than the bare values.
                EXPECT_GT(bytes, 40u);
                if (!byDestructor) {
                    EXPECT_EQ(group->cancelAll().reason, None);
                    EXPECT_FALSE(group->isActive());
                    for (int i = 0; i < group->getCount(); ++i) {
                        EXPECT_EQ(set->removeRequest(&group->getRequests()[i]), 0);
                    }
                }
            }
            // The first barrier lets lab 2 start receiving only after the send was given up; the
            // second holds lab 1 until the receive is done. The other labs call both as well,
            // since barriers must match.
            qvtest::worldBarrier();
            qvtest::worldBarrier();
            const double start = MPI_Wtime();
            // Each progress call lets abandoned requests finish. The 30 second bound turns a
            // request that never completes into a failed check below instead of a hang.
            while (getAbandonedRequests().progress() != 0 && MPI_Wtime() - start < 30) {}
            EXPECT_EQ(getAbandonedRequests().size(), 0u);
        } else {
            qvtest::worldBarrier();
            if (me == 2) {
                EXPECT_EQ(qvhost::labReceive(1, 12).data, Array::doubles({1, 5}, {5, 4, 3, 2, 1}));
            }
            qvtest::worldBarrier();
        }
    }
}

TEST(Prober, LooksAtHeadersOnly) {
    QVTEST_REQUIRE_LABS(2);
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    const int me = qvtest::labIndex();
    int token = 7;
    // Source and tag match the probe below, so only the communicator tells this message from a
    // header. It is a single int because lab 1 posts the receive only after the barrier.
    if (me == 2) MPI_Send(&token, 1, MPI_INT, 0, 7, set->getPayloadComm());
    qvtest::worldBarrier();
    if (me == 1) {
        DefaultProber prober;
        LabRank source = 1;
        int tag = 7;
        // Starts as true, so the false below has to come from the probe; source and tag must keep
        // their values when nothing is found.
        bool found = true;
        CommOutcome outcome;
        prober.probe(outcome, source, tag, found, set);
        EXPECT_TRUE(outcome.ok());
        EXPECT_FALSE(found);
        EXPECT_EQ(source, 1);
        EXPECT_EQ(tag, 7);
        // Takes the message off the payload communicator, where it could otherwise match a later
        // receive.
        MPI_Recv(&token, 1, MPI_INT, 1, 7, set->getPayloadComm(), MPI_STATUS_IGNORE);
    }
    qvtest::worldBarrier();
}

// The polling barrier's tokens, recorded in the order they are exchanged.
std::vector<std::pair<char, int>> tokens;

void recordingSend(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype, int destination, int tag,
                   MPI_Comm comm, int skip, ErrorChecking* checker, const TransferBuffers* buffers) {
    // Logged before the call, which may block, so the list shows the order in which exchanges
    // start. The + 1 turns a rank into a lab number. The real send follows, so the barrier still
    // synchronises.
    tokens.emplace_back('s', destination + 1);
    pollingSyncSend(outcome, buffer, count, datatype, destination, tag, comm, skip, checker, buffers);
}

void recordingReceive(CommOutcome& outcome, void* buffer, int count, MPI_Datatype datatype, int source, int tag,
                      MPI_Comm comm, MPI_Status* status, int skip, ErrorChecking* checker,
                      const TransferBuffers* buffers) {
    EXPECT_EQ(tag, kBarrierTokenTag);
    tokens.emplace_back('r', source + 1);
    pollingReceive(outcome, buffer, count, datatype, source, tag, comm, status, skip, checker, buffers);
}

TEST(SendRecvBarrierTokens, FollowTheBinomialTree) {
    const int n = qvtest::numLabs();
    const int me = qvtest::labIndex();
    SendRecvBarrier barrier(recordingSend, recordingReceive);
    // The list is shared by the whole process, so earlier entries are dropped first.
    tokens.clear();
    CommOutcome outcome;
    barrier.barrier(outcome, getCurrentLabCommunicators());
    EXPECT_TRUE(outcome.ok());
    if (me == 1) {
        // Lab 1 receives from labs 2, 3, 5, 9 ... during the gather and sends
        // back in reverse order.
        std::vector<std::pair<char, int>> expected;
        std::vector<int> children;
        // The offsets double while they stay below n: 1, 2 and 4 for n = 5 give labs 2, 3 and 5.
        // With one lab the list is empty and no token is expected.
        for (int s = 1; s < n; s *= 2) children.push_back(1 + s);
        for (int child : children) expected.emplace_back('r', child);
        for (auto it = children.rbegin(); it != children.rend(); ++it) expected.emplace_back('s', *it);
        EXPECT_EQ(tokens, expected);
        // A written-out sequence for five labs, which does not depend on the loop above being
        // right.
        if (n == 5) {
            EXPECT_EQ(tokens,
                      (std::vector<std::pair<char, int>>{{'r', 2}, {'r', 3}, {'r', 5}, {'s', 5}, {'s', 3}, {'s', 2}}));
        }
    } else {
        // Every other lab hears from its children, sends to its parent, is
        // released by the parent and releases its children in reverse order.
        const auto toParent =
            std::find_if(tokens.begin(), tokens.end(), [](const std::pair<char, int>& t) { return t.first == 's'; });
        // Must be an ASSERT, since the iterator is dereferenced next. The first send marks the end
        // of the gather, because a lab reports to its parent only after hearing from its children.
        ASSERT_NE(toParent, tokens.end());
        EXPECT_LT(toParent->second, me);
        ASSERT_NE(toParent + 1, tokens.end());
        EXPECT_EQ(*(toParent + 1), std::make_pair('r', toParent->second));
        // Skips the send to the parent and the release from it. For the tokens r4, s1, r1, s4,
        // gathered is r4 and released is s4; a lab without children leaves both empty.
        std::vector<std::pair<char, int>> released(toParent + 2, tokens.end());
        std::vector<std::pair<char, int>> gathered(tokens.begin(), toParent);
        ASSERT_EQ(released.size(), gathered.size());
        for (std::size_t i = 0; i < gathered.size(); ++i) {
            EXPECT_EQ(gathered[i].first, 'r');
            // Compares from opposite ends: with two children, gathered[0] is matched with
            // released[1] and gathered[1] with released[0].
            EXPECT_EQ(released[released.size() - 1 - i], std::make_pair('s', gathered[i].second));
        }
    }
    qvtest::worldBarrier();
}

}  // namespace

// The program's operator new, which the test above can make fail once, and
// its delete. (GCC takes the free of a block that came from operator new for
// a mismatch; here the block came from malloc.)
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
void* operator new(std::size_t size) {
    if (failNextAllocation.exchange(false)) throw std::bad_alloc();
    if (void* block = std::malloc(size == 0 ? 1 : size)) return block;
    throw std::bad_alloc();
}
void operator delete(void* block) noexcept { std::free(block); }
void operator delete(void* block, std::size_t) noexcept { std::free(block); }
