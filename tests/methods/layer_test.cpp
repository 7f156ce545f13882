// Runs on the test MPI layer (QVMPI_MPI_LIBRARY), which counts the gateway's
// MPI calls and fails the ones a case arms: the tag bound that cannot be
// read, a failed start inside a request group, a failing test in the wait
// (nothing left posted), and the doubled MPI_Iprobe.
#include <mpi.h>

#include <gtest/gtest.h>

#include <string>

#include "comms/abandoned_requests.hpp"
#include "comms/lab_communicators.hpp"
#include "labfcns/labfcns.hpp"
#include "methods/detail/method_objects.hpp"
#include "methods/methods.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/mpi_test.hpp"
#include "tests/support/test_layer_controls.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

class OnTheTestLayer : public ::testing::Test {
protected:
    void SetUp() override {
        if (!layer.present()) GTEST_SKIP() << "not running on the test MPI layer";
    }
    void TearDown() override {
        if (layer.present()) layer.clearFaults();
        forgetTagUpperBound();
    }
    qvtest::TestLayerControls layer;
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
};

TEST_F(OnTheTestLayer, ATagBoundThatCannotBeReadFailsEveryTagCheck) {
    const std::string text = "Couldn't extract the MPI_TAG_UB property from the world communicator";
    forgetTagUpperBound();
    ASSERT_TRUE(layer.failCall("MPI_Attr_get", 1, MPI_ERR_OTHER));
    const qvhost::HostError error = qvtest::errorOf([&] { checkTag(3); });
    EXPECT_EQ(error.identifier(), "kelmor:labFcns:invalidtag");
    EXPECT_EQ(error.message(), text);
    // Also the default tag of labSend, before any destination is looked at.
    ASSERT_TRUE(layer.failCall("MPI_Attr_get", 1, MPI_ERR_OTHER));
    const qvhost::HostError sendError = qvtest::errorOf([&] {
        qvhost::call("labSend", 0, {Array::scalar(1), Array::numeric(kyDOUBLE_CLASS, {0, 0})});
    });
    EXPECT_EQ(sendError.message(), text);
    // Read once it works, then cached.
    const long reads = layer.callCount("MPI_Attr_get");
    checkTag(3);
    checkTag(4);
    EXPECT_EQ(layer.callCount("MPI_Attr_get"), reads + 1);
}

// The header starts, the data message does not: the group reports the
// failure instead of success, and what was started is cancelled.
TEST_F(OnTheTestLayer, AFailedStartOfADataMessageIsReported) {
    const Array data = Array::doubles({1, 3}, {1, 2, 3});
    DefaultLabISender isender;
    for (bool polling : {false, true}) {
        SCOPED_TRACE(polling ? "waitAllPolling" : "waitAll");
        ASSERT_TRUE(layer.failCall("MPI_Issend", 2, MPI_ERR_INTERN));
        RequestHandlesPtr group;
        std::uint64_t bytes = 0;
        isender.isend(group, data.get(), set->getLabRank(), 21, set, bytes);
        EXPECT_EQ(group->getStartError(), MPI_ERR_INTERN);
        const CommOutcome outcome = polling ? group->waitAllPolling(set->getLabRank(), SendWait, 1) : group->waitAll();
        EXPECT_EQ(outcome.mpiError, MPI_ERR_INTERN);
        EXPECT_EQ(outcome.reason, None);
        EXPECT_FALSE(group->isActive());
        // Whatever the cancel left behind (a header to this lab) is cleared.
        qvhost::CommandWindowCapture capture;
        DefaultLabReceiver(1, blockingReceive, blockingReceive).discardPending(set);
        getAbandonedRequests().progress();
    }
    EXPECT_EQ(getAbandonedRequests().size(), 0u);
}

// A failing test ends the wait, at the first test as later in the loop. The
// request is not left posted: a receive left behind would take a later
// transfer into a freed buffer.
TEST_F(OnTheTestLayer, AFailingTestEndsTheWaitAndLeavesNothingPosted) {
    for (long failingTest : {1L, 2L, 5L}) {
        SCOPED_TRACE(failingTest);
        MPI_Request request = MPI_REQUEST_NULL;
        int buffer = 0;
        ASSERT_EQ(MPI_Irecv(&buffer, 1, MPI_INT, set->getLabRank(), 5, set->getPayloadComm(), &request), 0);
        const long cancels = layer.callCount("MPI_Cancel");
        ASSERT_TRUE(layer.failCall("MPI_Test", failingTest, MPI_ERR_INTERN));
        const CommOutcome outcome =
            waitForRequest(&request, MPI_STATUS_IGNORE, set->getLabRank(), ReceiveWait, 1, set->getErrorChecking());
        EXPECT_EQ(outcome.mpiError, MPI_ERR_INTERN);
        EXPECT_EQ(outcome.reason, None);
        EXPECT_EQ(layer.callCount("MPI_Cancel"), cancels + 1);
        EXPECT_EQ(request, MPI_REQUEST_NULL);
        // A message sent now stays for a receive made now.
        int value = 42;
        MPI_Request send = MPI_REQUEST_NULL;
        MPI_Isend(&value, 1, MPI_INT, set->getLabRank(), 5, set->getPayloadComm(), &send);
        int flag = 0;
        MPI_Status status;
        const double start = MPI_Wtime();
        while (!flag && MPI_Wtime() - start < 10)
            MPI_Iprobe(set->getLabRank(), 5, set->getPayloadComm(), &flag, &status);
        EXPECT_TRUE(flag);
        if (flag) MPI_Recv(&buffer, 1, MPI_INT, set->getLabRank(), 5, set->getPayloadComm(), MPI_STATUS_IGNORE);
        EXPECT_EQ(buffer, 42);
        if (!flag) MPI_Cancel(&send);
        MPI_Wait(&send, MPI_STATUS_IGNORE);
        layer.clearFaults();
    }
}

// MPICH may only make progress on a probe's first call, so a message that has
// arrived can be missed by a single probe: labProbe would answer false.
TEST_F(OnTheTestLayer, EveryProbeIsIssuedTwice) {
    long before = layer.callCount("MPI_Iprobe");
    DefaultProber prober;
    LabRank source = kAnyLab;
    int tag = -1;
    bool found = true;
    CommOutcome outcome;
    prober.probe(outcome, source, tag, found, set);
    EXPECT_FALSE(found);
    EXPECT_EQ(layer.callCount("MPI_Iprobe"), before + 2);

    // Nothing waiting: the discard looks twice and does nothing else.
    before = layer.callCount("MPI_Iprobe");
    const long receives = layer.callCount("MPI_Recv") + layer.callCount("MPI_Irecv");
    DefaultLabReceiver(0, pollingReceive, pollingReceive).discardPending(set);
    EXPECT_EQ(layer.callCount("MPI_Iprobe"), before + 2);
    EXPECT_EQ(layer.callCount("MPI_Recv") + layer.callCount("MPI_Irecv"), receives);
}

}  // namespace
