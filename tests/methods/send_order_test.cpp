// The order in which a send to several labs puts its messages on the wire,
// in both method sets: each destination gets its header and then its data
// messages before the next destination gets anything. Runs on the test MPI
// layer, which records every send the gateway makes.
#include <mpi.h>

#include <gtest/gtest.h>

#include <set>
#include <string>
#include <vector>

#include "checking/checking.hpp"
#include "comms/lab_communicators.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/mpi_test.hpp"
#include "tests/support/test_layer_controls.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

Array rowOf(std::size_t n, double base) {
    std::vector<double> values(n);
    for (std::size_t i = 0; i < n; ++i) values[i] = base + double(i);
    return Array::doubles({1, n}, values);
}

class SendOrder : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        QVTEST_REQUIRE_LABS(3);
        if (!layer.present()) GTEST_SKIP() << "not running on the test MPI layer";
        setDeadlockDetectionDisabled(GetParam() ? 0 : 1);
        qvtest::worldBarrier();
    }
    void TearDown() override {
        setDeadlockDetectionDisabled(1);
        qvtest::worldBarrier();
    }
    qvtest::TestLayerControls layer;
};

// One expected message: 'H' header or 'D' data message, to a 1-based lab.
struct Sent {
    char kind;
    int lab;
    bool operator==(const Sent& other) const { return kind == other.kind && lab == other.lab; }
};

std::ostream& operator<<(std::ostream& out, const Sent& sent) { return out << sent.kind << "->" << sent.lab; }

struct OrderCase {
    std::string name;
    Array data;
    std::vector<int> labs;
    std::vector<Sent> expected;
};

TEST_P(SendOrder, EachDestinationGetsItsWholeTransferInTurn) {
    std::vector<OrderCase> cases;
    cases.push_back({"two labs, one data message each", rowOf(5, 1), {3, 2}, {{'H', 3}, {'D', 3}, {'H', 2}, {'D', 2}}});
    cases.push_back({"a repeated destination",
                     rowOf(4, 10),
                     {2, 2, 3},
                     {{'H', 2}, {'D', 2}, {'H', 2}, {'D', 2}, {'H', 3}, {'D', 3}}});
    cases.push_back({"serialised", Array::string("per destination"), {2, 3}, {{'H', 2}, {'D', 2}, {'H', 3}, {'D', 3}}});
    cases.push_back({"a scalar in the header", Array::scalar(2.5), {3, 2, 3}, {{'H', 3}, {'H', 2}, {'H', 3}}});
    const int me = qvtest::labIndex();
    const LabCommunicatorsPtr set = getCurrentLabCommunicators();
    for (const OrderCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (me == 1) {
            layer.recordSends(1);
            qvhost::labSend(c.data, c.labs, 9);
            std::vector<QvTestLayerSend> sends = layer.sends();
            layer.recordSends(0);
            // Only the transfer's own messages: the error checker of the
            // polling set talks on communicators of its own.
            std::vector<Sent> order;
            for (const QvTestLayerSend& send : sends) {
                const bool header = send.comm == set->getHeaderComm();
                if (!header && send.comm != set->getPayloadComm()) continue;
                order.push_back({header ? 'H' : 'D', send.destination + 1});
                EXPECT_EQ(send.tag, 9);
            }
            EXPECT_EQ(order, c.expected);
        } else {
            for (int lab : c.labs) {
                if (lab != me) continue;
                qvhost::Received got = qvhost::labReceive(1, 9);
                EXPECT_EQ(got.data, c.data);
            }
        }
        qvtest::worldBarrier();
    }
}

// Lab 2 sends to labs 1 and 3 while lab 1, still busy, first sends to lab 3,
// which receives from any lab twice. Lab 3 must not commit to lab 2's header
// while lab 2's data waits for lab 1, which waits for lab 3. Lab 1 starts its
// send once lab 2's transfer to it has arrived, so lab 2 is inside its send
// by then, however loaded the machine.
TEST_P(SendOrder, AMultiDestinationSendDoesNotHoldBackAnAnySourceReceive) {
    const int me = qvtest::labIndex();
    const Array y = rowOf(100000, 0.5);  // 800 KB: sent by rendezvous
    const Array x = rowOf(100000, 7.25);
    if (me == 2) {
        qvhost::labSend(y, {1, 3}, 5);
    } else if (me == 1) {
        while (!qvhost::labProbe(2, 5).isAvailable) {
        }
        qvhost::labSend(x, 3, 6);
        qvhost::Received got = qvhost::labReceive(2, 5);
        EXPECT_EQ(got.data, y);
    } else if (me == 3) {
        std::set<int> sources;
        for (int k = 0; k < 2; ++k) {
            qvhost::Received got = qvhost::labReceive();
            sources.insert(got.source);
            EXPECT_EQ(got.data, got.source == 1 ? x : y);
            EXPECT_EQ(got.tag, got.source == 1 ? 6 : 5);
        }
        EXPECT_EQ(sources, (std::set<int>{1, 2}));
    }
}

INSTANTIATE_TEST_SUITE_P(BothSets, SendOrder, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "polling" : "blocking");
                         });

}  // namespace
