// A lab that fails inside a collective (here: a value of a class no lab
// knows, which cannot be unpacked) never leaves its partners waiting, in
// both method sets: it completes its part of the messages and raises its own
// error, and the labs that waited for it raise an error naming it. The labs
// stay in step: the next collective is right.
#include <mpi.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "checking/checking.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

int me() { return qvtest::labIndex(); }
int n() { return qvtest::numLabs(); }

const std::string kUnknownClass = "kelmor:object:unknownClass";

Array unknownObject() {
    Array properties = Array::structArray({"x"});
    properties.setField(0, "x", Array::scalar(me()));
    return Array::object("NoLabKnowsThisClass", std::move(properties));
}

Array cellOfUnknownObjects() {
    std::vector<Array> cells;
    for (int k = 1; k <= n(); ++k) cells.push_back(unknownObject());
    return Array::cellRow(std::move(cells));
}

// What lab k must see: its own unpacking error, the error naming the lab
// that failed, or a normal return.
enum class Sees { Returns, OwnError, PartnerFailed };

struct FailureCase {
    const char* name;
    std::function<void()> call;
    std::function<Sees(int)> sees;  // by lab index
    std::string partnerText;        // for PartnerFailed
    std::string partnerId;
};

class CollectiveFailures : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        QVTEST_REQUIRE_LABS(2);
        setDeadlockDetectionDisabled(GetParam() ? 0 : 1);
        qvtest::worldBarrier();
    }
    void TearDown() override {
        setDeadlockDetectionDisabled(1);
        qvtest::worldBarrier();
    }
};

TEST_P(CollectiveFailures, EveryLabReturnsWithItsErrorAndTheNextCollectiveIsRight) {
    const std::vector<FailureCase> cases = {
        // Lab 1 gathers every value and fails to unpack them; it still
        // sends the others its notice in place of the cell.
        {"labAllGather", [] { qvhost::labAllGather(unknownObject()); },
         [](int lab) { return lab == 1 ? Sees::OwnError : Sees::PartnerFailed; },
         "lab 1 failed in labAllGather: kelmor:object:unknownClass", "kelmor:labAllGather:labfailed"},
        {"labGather", [] { qvhost::labGather(unknownObject(), 1); },
         [](int lab) { return lab == 1 ? Sees::OwnError : Sees::Returns; }, "", ""},
        {"labScatter", [] { qvhost::labScatter(cellOfUnknownObjects(), 1); },
         [](int lab) { return lab == 1 ? Sees::Returns : Sees::OwnError; }, "", ""},
        {"labBroadcast",
         [] {
             if (me() == 1) {
                 qvhost::labBroadcast(1, unknownObject());
             } else {
                 qvhost::labBroadcast(1);
             }
         },
         [](int lab) { return lab == 1 ? Sees::Returns : Sees::OwnError; }, "", ""},
    };
    for (const FailureCase& c : cases) {
        SCOPED_TRACE(c.name);
        qvtest::worldBarrier();
        const Sees sees = c.sees(me());
        if (sees == Sees::Returns) {
            c.call();
        } else {
            const qvhost::HostError error = qvtest::errorOf(c.call);
            if (sees == Sees::OwnError) {
                EXPECT_EQ(error.identifier(), kUnknownClass) << error.message();
            } else {
                EXPECT_EQ(error.identifier(), c.partnerId);
                EXPECT_EQ(error.message(), c.partnerText);
            }
        }
        EXPECT_EQ(qvhost::labAllReduce(Array::scalar(me()), "sum"), Array::scalar(n() * (n() + 1) / 2.0));
    }
}

INSTANTIATE_TEST_SUITE_P(BothSets, CollectiveFailures, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return std::string(param.param ? "Polling" : "Blocking");
                         });

}  // namespace
