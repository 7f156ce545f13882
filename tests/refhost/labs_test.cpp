// The reference host's C++ API driving the real gateway on several labs:
// arrays of every class travel between labs (raw or serialised by this host,
// objects through their save and load hooks), broadcast, probe, send-receive.
// The test main has initialised MPI and started a session.
#include <gtest/gtest.h>

#include <chrono>

#include "qvmpi/gateway.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/refhost/samples.hpp"
#include "tests/support/mpi_test.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using qvhost::Array;
using qvhost::HostError;
using refhosttest::sampleArrays;

class Labs : public ::testing::Test {
protected:
    void SetUp() override {
        refhosttest::registerSampleClass();
        if (!refhosttest::labFunctionsAvailable([] { qvhost::labBarrier(); })) {
            GTEST_SKIP() << "the gateway's lab functions are not built yet";
        }
    }
    void TearDown() override { qvhost::clearObjectClasses(); }
};

TEST(LabQueries, MatchTheWorld) {
    ASSERT_TRUE(qvhost::labFunctionsRegistered());
    EXPECT_TRUE(mpiInitialized());
    EXPECT_EQ(qvhost::numlabs(), qvtest::numLabs());
    EXPECT_EQ(qvhost::labindex(), qvtest::labIndex());
    EXPECT_EQ(qvhost::call("numlabs", 1).at(0).scalarValue(), qvtest::numLabs());
}

TEST(LinkedGateway, BuiltinsAreFoundInTheProgram) {
    // The program links the gateway's objects: the host finds its built-ins
    // without loading a library, and a session can be restarted through them.
    EXPECT_EQ(qvhost::gatewayBuiltins(), QueryZNFcns_libqvmpi());
    qvhost::sessionEnd();
    qvhost::sessionStart();
    EXPECT_EQ(qvhost::numlabs(), qvtest::numLabs());
}

TEST_F(Labs, EveryClassTravelsFromLabOneToLabTwo) {
    QVTEST_REQUIRE_LABS(2);
    auto samples = sampleArrays();
    for (std::size_t i = 0; i < samples.size(); ++i) {
        const int tag = static_cast<int>(i) + 1;
        if (qvhost::labindex() == 1) {
            qvhost::labSend(samples[i].second, 2, tag);
        } else if (qvhost::labindex() == 2) {
            qvhost::Received got = qvhost::labReceive(1, tag);
            EXPECT_EQ(got.data, samples[i].second) << samples[i].first << ": got " << got.data;
            EXPECT_EQ(got.source, 1);
            EXPECT_EQ(got.tag, tag);
        }
    }
    qvhost::labBarrier();
}

TEST_F(Labs, EveryClassIsBroadcastFromTheLastLab) {
    const int root = qvhost::numlabs();
    for (auto& [name, sample] : sampleArrays()) {
        Array got = qvhost::labindex() == root ? qvhost::labBroadcast(root, sample) : qvhost::labBroadcast(root);
        EXPECT_EQ(got, sample) << name << ": got " << got;
    }
}

TEST_F(Labs, SendReceiveAroundARing) {
    const int n = qvhost::numlabs();
    const int me = qvhost::labindex();
    const int next = me % n + 1;
    const int previous = (me + n - 2) % n + 1;
    Array got = qvhost::labSendReceive(next, previous, Array::row({double(me), 0.5}), 3);
    EXPECT_EQ(got, Array::row({double(previous), 0.5}));
    // To oneself: a shared copy of the data, without communication.
    Array data = Array::string("self");
    Array self = qvhost::labSendReceive(me, me, data);
    EXPECT_EQ(self, data);
}

TEST_F(Labs, ProbeSeesAWaitingMessage) {
    QVTEST_REQUIRE_LABS(2);
    if (qvhost::labindex() == 2) qvhost::labSend(Array::scalar(kyINT16_CLASS, 42), 1, 9);
    if (qvhost::labindex() == 1) {
        qvhost::Probed probed;
        auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
        while (!probed.isAvailable && std::chrono::steady_clock::now() < deadline) probed = qvhost::labProbe(2, 9);
        ASSERT_TRUE(probed.isAvailable);
        EXPECT_EQ(probed.source, 2);
        EXPECT_EQ(probed.tag, 9);
        qvhost::Received got = qvhost::labReceiveAnySource(9);
        EXPECT_EQ(got.data, Array::scalar(kyINT16_CLASS, 42));
        EXPECT_EQ(got.source, 2);
    }
    qvhost::labBarrier();
}

TEST_F(Labs, GatewayErrorsArriveAsHostErrors) {
    const qvhost::HostError error = qvtest::errorOf([&] { qvhost::labReceive(qvhost::labindex()); });
    EXPECT_EQ(error.identifier(), "kelmor:labFcns:woulddeadlock");
    EXPECT_THROW(qvhost::call("labSend", 1, {Array::scalar(1), Array::scalar(1)}), HostError);
}

}  // namespace
