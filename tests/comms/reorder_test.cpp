// Lab index reordering on 4 labs, through mpigateway('desiredlabordering').
// The test main has started a session; every test ends with a fresh session,
// which puts the labs back in world order.
#include <mpi.h>

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "comms/communicators.hpp"
#include "comms/lab_communicators.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

// Renumbers the labs through the gateway and compares the result with what each process sees over
// MPI_COMM_WORLD, whose ranks stay fixed. The tests cover valid orders, refused ones, a call
// between sessions and the effect on communicator sets and their owners. The fixture needs exactly
// 4 labs and starts a new session after each test, so one test's order can't leak into the next.
// Reordering and the gathering of indices involve all labs, so each process must run the same
// steps in the same sequence.
void reorder(const Array& order) { qvhost::mpigateway("desiredlabordering", {order}); }

// Logs the callbacks in order of arrival, so a test can check that the release comes before the
// change and that each happens once.
class RecordingOwner : public CommunicatorOwner {
public:
    void communicatorReleased() override { events.push_back("released"); }
    void communicatorChanged(MPI_Comm) override { events.push_back("changed"); }
    std::vector<std::string> events;
};

class Reorder : public ::testing::Test {
protected:
    void SetUp() override {
        if (qvtest::numLabs() != 4) GTEST_SKIP() << "runs on 4 labs";
    }
    // GoogleTest runs this even after a skip in SetUp. The barrier holds every lab until all have
    // their new session, so none enters the next test early.
    void TearDown() override {
        qvhost::sessionStart();
        qvtest::worldBarrier();
    }
    // The lab index each world lab has now, as lab 1 of the world sees it.
    static std::vector<int> indicesByWorldLab() {
        // Allgather stores by rank in MPI_COMM_WORLD, which reordering leaves alone, so element i
        // belongs to world lab i+1 whatever its present index. It is collective: a lab that
        // doesn't call this leaves the others waiting.
        const int mine = qvhost::labindex();
        std::vector<int> all(4);
        MPI_Allgather(&mine, 1, MPI_INT, all.data(), 1, MPI_INT, MPI_COMM_WORLD);
        return all;
    }
};

TEST_F(Reorder, APermutationRenumbersTheLabs) {
    reorder(Array::row({2, 1, 3, 4}));
    // The lab that was 2 is now 1 and the other way round.
    EXPECT_EQ(indicesByWorldLab(), (std::vector<int>{2, 1, 3, 4}));
    EXPECT_EQ(qvhost::numlabs(), 4);

    // Element k names the current lab that becomes lab k: applied again on
    // the new numbering, [4 1 2 3] moves current lab 4 to the front.
    reorder(Array::row({4, 1, 2, 3}));
    // Before this call, labs 1 to 4 were world labs 2, 1, 3, 4. Taking current labs 4, 1, 2, 3
    // gives world labs 4, 2, 1, 3, so world lab 1 is now lab 3, world lab 2 stays lab 2, world lab
    // 3 is lab 4 and world lab 4 is lab 1.
    EXPECT_EQ(indicesByWorldLab(), (std::vector<int>{3, 2, 4, 1}));
    // The lab functions follow the new numbering.
    const Array got = qvhost::labBroadcast(1, Array::scalar(qvtest::labIndex()));
    EXPECT_EQ(got.scalarValue(), 4.0);  // world lab 4 is lab 1 now
}

TEST_F(Reorder, TheIdentityStillRebuildsEverySet) {
    RecordingOwner owner;
    getCommunicators()->addOwner(&owner);
    // Keeping this pointer lets the test ask the replaced set whether it is still live.
    const LabCommunicatorsPtr worldBefore = getCurrentLabCommunicators();
    reorder(Array::row({1, 2, 3, 4}));
    // The owner is a local object, so it is unregistered before it goes out of scope. Neither
    // adding nor removing it may log an event, as the exact list below shows.
    getCommunicators()->removeOwner(&owner);
    EXPECT_EQ(owner.events, (std::vector<std::string>{"released", "changed"}));
    EXPECT_FALSE(worldBefore->isLive());
    EXPECT_TRUE(getCurrentLabCommunicators()->isLive());
    EXPECT_EQ(indicesByWorldLab(), (std::vector<int>{1, 2, 3, 4}));
}

TEST_F(Reorder, ElementsOfAnyNumericClassAreTruncatedAndSaturated) {
    // Fractions are cut, not rounded: 2.5, 1.2, 3.99 become 2, 1, 3. Row, column and 2-by-2 shapes
    // all pass, since only the number of elements counts.
    const struct {
        Array order;
        std::vector<int> expected;
    } cases[] = {
        {Array::row({1.9, 2, 3, 4}), {1, 2, 3, 4}},
        {Array::row({2.5, 1.2, 3.99, 4}), {2, 1, 3, 4}},
        {Array::of<std::int8_t>(kyINT8_CLASS, {1, 4}, {4, 3, 2, 1}), {4, 3, 2, 1}},
        {Array::of<std::uint64_t>(kyUINT64_CLASS, {4, 1}, {1, 3, 2, 4}), {1, 3, 2, 4}},
        {Array::of<float>(kySINGLE_CLASS, {1, 4}, {2.9f, 1, 4, 3}), {2, 1, 4, 3}},
        {Array::of<std::int16_t>(kyINT16_CLASS, {2, 2}, {1, 2, 4, 3}), {1, 2, 4, 3}},
        // Complex: the real parts.
        {Array::complexDoubles({1, 4}, {2, 1, 3, 4}, {9, 9, 9, 9}), {2, 1, 3, 4}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.order));
        reorder(c.order);
        // Lab k now is the world lab c.expected[k-1].
        std::vector<int> byWorldLab(4);
        // Inverts the order: with expected {2, 1, 4, 3}, k = 3 reads world lab 4 and stores 3 in
        // byWorldLab[3].
        for (int k = 1; k <= 4; ++k) byWorldLab[c.expected[k - 1] - 1] = k;
        EXPECT_EQ(indicesByWorldLab(), byWorldLab);
        // Without a new session, the next order would apply on top of this one instead of world
        // order.
        qvhost::sessionStart();
    }
}

TEST_F(Reorder, BadVectorsAreRefusedAndChangeNothing) {
    const std::string id = "kelmor:indexReassign:badarg";
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const std::string notNumeric = "Lab index rearrangement requires a full numeric vector of lab indices";
    // Values are converted to int before the range check, so -0.5 is reported as 0, and 1e10 and
    // NaN as 2147483647. For duplicates the first repeat found is named: {4, 1, 4, 4} gives
    // positions 1 and 3. The empty cell gets the numeric message rather than the length one, so
    // the class is checked first.
    const struct {
        Array order;
        std::string message;
    } cases[] = {
        {Array::row({1, 2, 3}), "Lab index rearrangement requires a vector of length 4"},
        {Array::row({1, 2, 3, 4, 5}), "Lab index rearrangement requires a vector of length 4"},
        {Array::doubles({0, 0}, {}), "Lab index rearrangement requires a vector of length 4"},
        {Array::row({1, 5, 2, 3}), "Found index out of range in labindex reassignment: 5 (max is 4)"},
        {Array::row({0, 1, 2, 3}), "Found index out of range in labindex reassignment: 0 (max is 4)"},
        {Array::row({1, 2, 3, -0.5}), "Found index out of range in labindex reassignment: 0 (max is 4)"},
        {Array::row({1, 2, 2, 4}), "Found duplicated index 2 at 2 and 3 in labindex reassignment"},
        {Array::row({4, 1, 4, 4}), "Found duplicated index 4 at 1 and 3 in labindex reassignment"},
        {Array::row({1, 1e10, 2, 3}), "Found index out of range in labindex reassignment: 2147483647 (max is 4)"},
        {Array::row({-1e10, 1, 2, 3}), "Found index out of range in labindex reassignment: -2147483648 (max is 4)"},
        {Array::row({1, 2, nan, 3}), "Found index out of range in labindex reassignment: 2147483647 (max is 4)"},
        {Array::of<std::int64_t>(kyINT64_CLASS, {1, 4}, {1, 2, 3, 5000000000ll}),
         "Found index out of range in labindex reassignment: 2147483647 (max is 4)"},
        {Array::of<std::uint64_t>(kyUINT64_CLASS, {1, 4}, {18446744073709551615ull, 1, 2, 3}),
         "Found index out of range in labindex reassignment: 2147483647 (max is 4)"},
        {Array::string("1234"), notNumeric},
        {Array::logical({1, 4}, {true, true, true, true}), notNumeric},
        {Array::cellRow({}), notNumeric},
        {Array::sparse(1, 4, {0, 0, 0, 0}, {0, 1, 2, 3, 4}, {1, 2, 3, 4}), notNumeric},
    };
    const MPI_Comm before = getCommunicators()->getCommunicator();
    const LabCommunicatorsPtr world = getCurrentLabCommunicators();
    for (const auto& c : cases) {
        SCOPED_TRACE(::testing::PrintToString(c.order));
        qvtest::expectHostError([&] { reorder(c.order); }, id, c.message);
    }
    EXPECT_EQ(getCommunicators()->getCommunicator(), before);
    EXPECT_TRUE(world->isLive());
    // Compares pointers: a refused order must leave the very same set current, not an equal
    // rebuilt one.
    EXPECT_EQ(getCurrentLabCommunicators(), world);
}

TEST_F(Reorder, BetweenSessionsReorderingFailsWithAnError) {
    // TearDown opens the next session, so the test can leave this one closed.
    qvhost::sessionEnd();
    const qvhost::HostError error = qvtest::errorOf([&] { reorder(Array::row({1, 2, 3, 4})); });
    EXPECT_EQ(error.identifier(), "default:mpi:error");
    // rfind from position 0 matches only at the start, so this tests the prefix and leaves the
    // rest of the text open.
    EXPECT_EQ(error.message().rfind("MPI Communication Error: ", 0), 0u) << error.message();
}

TEST_F(Reorder, UserSetsAreDroppedWithAWarningAndWorldBecomesCurrent) {
    LabCommunicatorSet* sets = getLabCommunicatorSet();
    SetHandle first = kNullSet, second = kNullSet;
    sets->split(kWorldSet, 0, 0, first);
    sets->split(kWorldSet, qvtest::labIndex() % 2, 0, second);
    // Making a user set current first gives the later check for kWorldSet something to prove.
    sets->setCurrent(first);
    qvhost::CommandWindowCapture window;
    reorder(Array::row({1, 2, 3, 4}));
    // One line for each of the two user sets dropped, though the order itself was the identity.
    EXPECT_EQ(window.finish(),
              "Warning: non-default communicators being destroyed\n"
              "Warning: non-default communicators being destroyed\n");
    EXPECT_FALSE(sets->isValidHandle(first));
    EXPECT_FALSE(sets->isValidHandle(second));
    EXPECT_EQ(sets->getCurrentHandle(), kWorldSet);
    EXPECT_EQ(qvhost::numlabs(), 4);
}

}  // namespace
