// The profiler sink's records and the profiler preparations at session start
// and end. The test main has started a session.
#include <mpi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "comms/lab_communicators.hpp"
#include "gateway/base/platform.hpp"
#include "gateway/base/settings.hpp"
#include "logging/detail/sinks.hpp"
#include "logging/logging.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;

// Each test gets a new profiler sink and an empty record list. Logging is not switched on, because
// this sink reports in either state. TearDown also puts the preserve setting back to 0, as it
// would otherwise change how later session changes treat the profiler's data.
class Profiling : public ::testing::Test {
protected:
    void SetUp() override {
        logToProfiler();
        qvhost::clearProfilerRecords();
    }
    void TearDown() override {
        setLogger(new NullLogging());
        getLogger()->setEnabled(false);
        setMpiPreserveProfileDataAcrossSessions(0);
    }
    static qvhost::MessagePassingRecord onlyRecord() {
        const auto records = qvhost::profilerRecords();
        // EXPECT rather than ASSERT, which cannot be used in a function that returns a value. The
        // fallback below therefore avoids calling front() on an empty list.
        EXPECT_EQ(records.size(), 1u);
        return records.empty() ? qvhost::MessagePassingRecord{} : records.front();
    }
};

// Five milliseconds between two events make a measured time clearly greater than zero.
void pause() { platform::sleepMillis(5); }

TEST_F(Profiling, ASendReportsItsBytesAndDestinationWithNoWait) {
    getLogger()->logMessage(LogStarted, LogSend, 2, 7, 0);
    getLogger()->logMessage(LogHeaderComplete, LogSend, 2, 7, 0);  // even then: a send never waits
    pause();
    getLogger()->logMessage(LogDone, LogSend, 2, 7, 800);
    const auto r = onlyRecord();
    EXPECT_EQ(r.bytesSent, 800u);
    EXPECT_EQ(r.destination, 2);
    EXPECT_EQ(r.bytesReceived, 0u);
    // For an operation that only sends, the unused source is -1 and not rank 0, which would name a
    // real lab.
    EXPECT_EQ(r.source, -1);
    EXPECT_EQ(r.waitTime, 0.0);
    EXPECT_GT(r.elapsedTime, 0.0);
}

TEST_F(Profiling, AReceiveReportsItsSourceRankAndTheWaitForItsHeader) {
    // The start names any lab and any tag; the record must take its source from the later events,
    // where the real sender is known.
    getLogger()->logMessage(LogStarted, LogReceive, kAnyLab, -1, 0);
    pause();
    getLogger()->logMessage(LogHeaderComplete, LogReceive, 2, 7, 0);
    pause();
    getLogger()->logMessage(LogDone, LogReceive, 2, 7, 800);
    const auto r = onlyRecord();
    EXPECT_EQ(r.bytesSent, 0u);
    EXPECT_EQ(r.destination, -1);
    EXPECT_EQ(r.bytesReceived, 800u);
    EXPECT_EQ(r.source, 2);  // the 0-based rank of lab 3
    EXPECT_GT(r.waitTime, 0.0);
    // Strictly less, because the second pause lies between the header and the end and counts as
    // elapsed time but not as waiting.
    EXPECT_LT(r.waitTime, r.elapsedTime);

    // Without a header report the wait is 0.
    qvhost::clearProfilerRecords();
    // Runs on the same sink as the receive above, so a header time kept from that receive would
    // show up as a wait here.
    getLogger()->logMessage(LogStarted, LogReceive, 0, 1, 0);
    getLogger()->logMessage(LogDone, LogReceive, 0, 1, 8);
    EXPECT_EQ(onlyRecord().waitTime, 0.0);
}

TEST_F(Profiling, ABarrierWaitsForAllOfItsTime) {
    getLogger()->logMessage(LogStarted, LogBarrier, 0, 0, 0);
    pause();
    getLogger()->logMessage(LogDone, LogBarrier, 0, 0, 0);
    const auto r = onlyRecord();
    EXPECT_EQ(r.bytesSent, 0u);
    EXPECT_EQ(r.bytesReceived, 0u);
    EXPECT_EQ(r.destination, -1);
    EXPECT_EQ(r.source, -1);
    EXPECT_GT(r.elapsedTime, 0.0);
    // Exact equality of doubles is meant: the wait has to be the elapsed value itself, not a
    // second measurement.
    EXPECT_EQ(r.waitTime, r.elapsedTime);
}

TEST_F(Profiling, ABroadcastCountsItsBytesBothWaysFromTheRootExceptOnTheRoot) {
    const LabRank me = getCurrentLabCommunicators()->getLabRank();
    const int labs = getCurrentLabCommunicators()->getNumLabs();
    // At least two roots are tried. In a job with one lab, root 1 is not this lab, so the branch
    // for receiving labs is still covered; these calls only report and start no real broadcast.
    for (LabRank root = 0; root < std::max(labs, 2); ++root) {
        SCOPED_TRACE("root " + std::to_string(root));
        qvhost::clearProfilerRecords();
        getLogger()->logMessage(LogStarted, LogBroadcast, root, 0, 0);
        getLogger()->logMessage(LogDone, LogBroadcast, root, 0, 5000000000ull);
        const auto r = onlyRecord();
        // The sent count is expected on every lab, whether root or not; only the destination, the
        // source and the received count depend on the role. 5000000000 also exceeds 32 bits.
        EXPECT_EQ(r.bytesSent, 5000000000ull);
        if (root == me) {  // sent to every other lab, nothing received
            EXPECT_EQ(r.destination, kAnyLab);
            EXPECT_EQ(r.bytesReceived, 0u);
            EXPECT_EQ(r.source, kNoLab);
        } else {
            EXPECT_EQ(r.bytesReceived, 5000000000ull);
            EXPECT_EQ(r.source, root);
            EXPECT_EQ(r.destination, kNoLab);
        }
    }
}

// mpiprofile('info') shows the records with lab indices and the lab count.
TEST_F(Profiling, InfoShowsLabIndicesAndTheNumberOfLabs) {
    getLogger()->logMessage(LogStarted, LogSend, 1, 0, 0);
    getLogger()->logMessage(LogDone, LogSend, 1, 0, 8);
    getLogger()->logMessage(LogStarted, LogReceive, kAnyLab, -1, 0);
    getLogger()->logMessage(LogDone, LogReceive, 0, 0, 16);
    getLogger()->logMessage(LogStarted, LogBarrier, 0, 0, 0);
    getLogger()->logMessage(LogDone, LogBarrier, 0, 0, 0);
    kyArray* prhs[] = {kyCreateString("info")};
    kyArray* plhs[1] = {nullptr};
    inCallFcn(1, plhs, 1, prhs, "mpiprofile");
    qvhost::Array info(plhs[0]);
    qvhost::Array input(prhs[0]);
    const kyArray* messages = qvhost::getField(info.get(), 0, "messages");
    // Stops here on a missing field, before its elements are read.
    ASSERT_NE(messages, nullptr);
    ASSERT_EQ(kyGetNumberOfElements(messages), 3u);
    struct Expected {
        double destination, source, bytesSent, bytesReceived;
    };
    // Ranks turn into lab indices by adding 1, but -1 stays -1: the send to rank 1 shows
    // destination 2, the receive from rank 0 shows source 1, and the barrier has neither. The
    // order is that of the done events.
    const Expected expected[] = {{2, -1, 8, 0}, {-1, 1, 0, 16}, {-1, -1, 0, 0}};
    for (kySize i = 0; i < 3; ++i) {
        SCOPED_TRACE("record " + std::to_string(i));
        EXPECT_EQ(kyGetScalar(qvhost::getField(messages, i, "destination")), expected[i].destination);
        EXPECT_EQ(kyGetScalar(qvhost::getField(messages, i, "source")), expected[i].source);
        EXPECT_EQ(kyGetScalar(qvhost::getField(messages, i, "bytesSent")), expected[i].bytesSent);
        EXPECT_EQ(kyGetScalar(qvhost::getField(messages, i, "bytesReceived")), expected[i].bytesReceived);
    }
    EXPECT_EQ(kyGetScalar(qvhost::getField(info.get(), 0, "numlabs")), qvtest::numLabs());
}

TEST_F(Profiling, ASendReceiveReportsBothSides) {
    getLogger()->logSendReceive(LogStarted, 1, 0, 4, 0, 0);
    pause();
    getLogger()->logSendReceive(LogHeaderComplete, 1, 0, 4, 0, 0);
    getLogger()->logSendReceive(LogDone, 1, 0, 4, 100, 200);
    const auto r = onlyRecord();
    EXPECT_EQ(r.bytesSent, 100u);
    EXPECT_EQ(r.destination, 1);
    EXPECT_EQ(r.bytesReceived, 200u);
    EXPECT_EQ(r.source, 0);
    EXPECT_GT(r.waitTime, 0.0);
    // Equality is allowed, as no pause separates the header from the end and the clock may not
    // advance between them.
    EXPECT_LE(r.waitTime, r.elapsedTime);
}

TEST_F(Profiling, ReportsComeWhetherLoggingIsOnOrOffAndOnlyForDone) {
    getLogger()->setEnabled(false);  // "logoff"
    getLogger()->logMessage(LogStarted, LogSend, 0, 0, 0);
    // A start alone adds no record; the record is made when the done event arrives.
    EXPECT_TRUE(qvhost::profilerRecords().empty());
    getLogger()->logMessage(LogDone, LogSend, 0, 0, 8);
    getLogger()->logMessage(9, LogSend, 0, 0, 8);  // unknown event: nothing
    getLogger()->setEnabled(true);
    getLogger()->logMessage(LogDone, 12345, 0, 0, 8);  // unknown kind: an empty record
    const auto records = qvhost::profilerRecords();
    // Of the three later calls, the send and the unknown kind each leave a record, while the
    // unknown event 9 leaves none.
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].bytesSent, 8u);
    EXPECT_EQ(records[1].bytesSent, 0u);
    EXPECT_EQ(records[1].destination, -1);
    EXPECT_EQ(records[1].source, -1);
}

TEST_F(Profiling, ADoneWithoutAStartOnThisSinkReportsZeroTimes) {
    // SetUp installed a new sink, so no start from an earlier test can supply a time.
    getLogger()->logMessage(LogDone, LogReceive, 1, 0, 64);
    const auto r = onlyRecord();
    EXPECT_EQ(r.bytesReceived, 64u);
    EXPECT_EQ(r.elapsedTime, 0.0);
    EXPECT_EQ(r.waitTime, 0.0);
}

TEST_F(Profiling, SessionsClearTheProfilerUnlessToldToPreserveIt) {
    getLogger()->logMessage(LogDone, LogSend, 0, 0, 8);
    // The count keeps running across tests, so only its growth from here is compared.
    const int clears = qvhost::profilerClearCount();
    qvhost::sessionEnd();
    qvhost::sessionStart();
    // One end and one start together must clear exactly once, not once each.
    EXPECT_EQ(qvhost::profilerClearCount(), clears + 1);
    EXPECT_EQ(qvhost::registeredNumLabsFunction(), &getWorldNumLabs);
    EXPECT_EQ(qvhost::callNumLabsFunction(), qvtest::numLabs());

    setMpiPreserveProfileDataAcrossSessions(1);
    // The session end above removed the profiler sink, so it has to be chosen again before
    // anything is recorded.
    logToProfiler();
    // Leaves exactly the one record made next, which makes the size check after the restart
    // meaningful.
    qvhost::clearProfilerRecords();
    getLogger()->logMessage(LogDone, LogSend, 0, 0, 8);
    qvhost::sessionEnd();
    qvhost::sessionStart();
    // The same total as after the first restart, so the second one has cleared nothing.
    EXPECT_EQ(qvhost::profilerClearCount(), clears + 1);
    EXPECT_EQ(qvhost::profilerRecords().size(), 1u);  // this session's data is still there
    // The session end took the profiler sink away.
    EXPECT_NE(dynamic_cast<NullLogging*>(getLogger()), nullptr);
    qvtest::worldBarrier();
}

}  // namespace
