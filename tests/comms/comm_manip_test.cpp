// mpiCommManip on several labs: every action, the case and name rules, the
// argument counts and every refusal. The test main has started a session.
#include <mpi.h>

#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <vector>

#include "comms/lab_communicators.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

// Drives the communicator-set commands as a host caller would: the helpers wrap a handle as a
// uint64 scalar, put the action text before the other arguments and unwrap the first output. The
// tests share the registry behind getLabCommunicatorSet() and its current default set, so a select
// in one step decides what later steps see. Handles 1, 2 and 3 are WORLD, SELF and NULL, and split
// adds higher ones. All labs run the same splits in the same order, because a split needs each lab
// of the default set to take part.
Array handle(std::uint64_t value) { return Array::scalar(kyUINT64_CLASS, static_cast<double>(value)); }

std::uint64_t handleOf(const Array& array) {
    EXPECT_EQ(array.classId(), kyUINT64_CLASS);
    EXPECT_EQ(array.numel(), 1u);
    return array.data<std::uint64_t>()[0];
}

// mpiCommManip(action, args...) with one output asked for.
Array manip(const std::string& action, const std::vector<qvhost::ArgRef>& args = {}, int nlhs = 1) {
    const Array actionText = Array::string(action);
    std::vector<qvhost::ArgRef> all = {actionText};
    all.insert(all.end(), args.begin(), args.end());
    std::vector<Array> out = qvhost::mpiCommManip(all, nlhs);
    // A call that returns no output becomes an empty Array, which converts to false; the tests
    // that pass nlhs = 0 rely on this.
    return out.empty() ? Array() : std::move(out[0]);
}

bool logicalOf(const Array& array) {
    EXPECT_EQ(array.classId(), kyLOGICAL_CLASS);
    return array.data<bool>()[0];
}

class CommManip : public ::testing::Test {
protected:
    void TearDown() override {
        // The default goes back to WORLD first, because a set cannot be freed while it is the
        // current default.
        getLabCommunicatorSet()->setCurrent(kWorldSet);
        for (SetHandle h : getLabCommunicatorSet()->getHandles()) {
            // Handles up to kNullSet are the built-in sets and must stay; anything above came from
            // a split in the test.
            if (h > kNullSet) getLabCommunicatorSet()->deleteSet(h);
        }
        qvtest::worldBarrier();
    }
};

TEST_F(CommManip, ArgumentCountsAndTheActionAreCheckedFirst) {
    const Array query = Array::string("queryState");
    qvtest::expectTooManyOutputs([&] { qvhost::mpiCommManip({query}, 2); });
    // The longest action, split, uses three arguments counting the action itself, so four are too
    // many whatever the action.
    qvtest::expectTooManyInputs([&] { qvhost::mpiCommManip({query, query, query, query}); });
    qvtest::expectNotEnoughInputs([&] { qvhost::mpiCommManip({}); });
    const Array number = Array::scalar(1);
    qvtest::expectHostError([&] { qvhost::mpiCommManip({number}); }, "kelmor:comms:badType",
                            "The first argument to mpiCommManip must be an action string");
    // An action must match in full: a shortened name, an added letter, a trailing space and the
    // empty text are all refused, and the message quotes the text as given.
    for (const char* action : {"query", "queryStateX", "queryState ", "", "splitter"}) {
        qvtest::expectHostError([&] { manip(action); }, "kelmor:comms:badArgs",
                                std::string("Unrecognised action: \"") + action + "\"");
    }
    // Actions match whatever their case.
    EXPECT_EQ(handleOf(manip("QUERYSTATE")), kWorldSet);
    EXPECT_EQ(handleOf(manip("querystate")), kWorldSet);

    // Each action's own count of arguments.
    const Array one = handle(1);
    // manip adds the action itself, so this passes two arguments where queryState takes one.
    qvtest::expectTooManyInputs([&] { manip("queryState", {one}); });
    for (const char* action : {"isValid", "isNull", "select", "free"}) {
        qvtest::expectNotEnoughInputs([&] { manip(action); });
        qvtest::expectTooManyInputs([&] { manip(action, {one, one}); });
    }
    qvtest::expectNotEnoughInputs([&] { manip("split", {one}); });
    qvtest::expectTooManyInputs([&] { manip("split", {one, one, one}); });
    // "debug" takes anything.
    EXPECT_NO_THROW(manip("debug", {one, one}));
}

TEST_F(CommManip, IsValidAcceptsHandlesAndNamesAndAnythingElseIsFalse) {
    // Set names follow a looser rule than actions: text that begins with a known name is accepted
    // in either case, so "selfish" finds SELF, but the shortened "wor" finds nothing. Handle 3 is
    // valid although its set has no communicator. A number counts as a handle only as a single
    // uint64, so the double 1 and the pair {1, 2} give false instead of an error.
    const struct {
        Array argument;
        bool valid;
    } cases[] = {
        {handle(1), true},
        {handle(2), true},
        {handle(3), true},
        {handle(99), false},
        {Array::string("World"), true},
        {Array::string("selfish"), true},
        {Array::string("SELF"), true},
        {Array::string("nobody"), false},
        {Array::string("wor"), false},
        {Array::string(""), false},
        {Array::scalar(1), false},
        {Array::numeric(kyUINT64_CLASS, {1, 2}), false},
        {Array::cellRow({}), false},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(logicalOf(manip("isValid", {c.argument})), c.valid) << c.argument;
    }
}

TEST_F(CommManip, IsNullTellsSetsWithoutCommunicator) {
    const Array null = handle(3), world = handle(1), bad = handle(99), notHandle = Array::scalar(1);
    EXPECT_TRUE(logicalOf(manip("isNull", {null})));
    EXPECT_FALSE(logicalOf(manip("isNull", {world})));
    // Unlike isValid, isNull has no answer for an unknown handle or a wrong type and raises an
    // error.
    qvtest::expectHostError([&] { manip("isNull", {bad}); }, "kelmor:comms:badHandle",
                            "You asked for an invalid communicator set.");
    qvtest::expectHostError([&] { manip("isNull", {notHandle}); }, "kelmor:comms:badType",
                            "Parameter must be of type uint64");
}

TEST_F(CommManip, SelectReturnsThePreviousDefaultAndRefusesNullAndUnknownSets) {
    EXPECT_EQ(handleOf(manip("select", {Array::string("self")})), kWorldSet);
    // Selecting a set also changes what the host reports: SELF holds one lab, so each lab now sees
    // itself as lab 1 of 1.
    EXPECT_EQ(qvhost::numlabs(), 1);
    EXPECT_EQ(qvhost::labindex(), 1);
    const Array previous = manip("select", {Array::string("WORLDWIDE")});
    EXPECT_EQ(handleOf(previous), kSelfSet);
    EXPECT_EQ(qvhost::numlabs(), qvtest::numLabs());
    // Selecting the returned handle restores the default it replaced.
    EXPECT_EQ(handleOf(manip("select", {previous})), kWorldSet);
    // previous held SELF, so the select above put SELF back and returned the WORLD it replaced.
    EXPECT_EQ(handleOf(manip("queryState")), kSelfSet);
    manip("select", {handle(1)});

    const Array null = handle(3), bad = handle(99), notHandle = Array::scalar(2), nobody = Array::string("nobody");
    qvtest::expectHostError([&] { manip("select", {null}); }, "kelmor:comms:badHandle",
                            "You asked for the NULL communicator set. That is not allowed.");
    qvtest::expectHostError([&] { manip("select", {bad}); }, "kelmor:comms:badHandle",
                            "You asked for an invalid communicator set.");
    qvtest::expectHostError([&] { manip("select", {nobody}); }, "kelmor:comms:badHandle",
                            "You asked for an invalid communicator set by name \"nobody\".");
    qvtest::expectHostError([&] { manip("select", {notHandle}); }, "kelmor:comms:badType",
                            "Parameter must be of type uint64");
    // None of the refused selects may have moved the default away from WORLD.
    EXPECT_EQ(handleOf(manip("queryState")), kWorldSet);

    // Between sessions WORLD has no communicator.
    qvhost::sessionEnd();
    const Array world = Array::string("world");
    // The name is still recognised after the session ends, so the refusal is the one for a NULL
    // set, not the one for an unknown name.
    qvtest::expectHostError([&] { manip("select", {world}); }, "kelmor:comms:badHandle",
                            "You asked for the NULL communicator set. That is not allowed.");
    EXPECT_TRUE(logicalOf(manip("isNull", {handle(1)})));
    // The session must be running again before TearDown and the tests that follow, which need
    // WORLD to have a communicator.
    qvhost::sessionStart();
}

TEST_F(CommManip, SplitMakesANewSetAndLeavesTheDefault) {
    const int me = qvtest::labIndex();
    const int n = qvtest::numLabs();
    // Everyone in one set, ranked in reverse.
    const Array color = Array::scalar(0), key = Array::scalar(-me);
    const SetHandle reversed = handleOf(manip("split", {color, key}));
    EXPECT_GT(reversed, kNullSet);
    EXPECT_EQ(handleOf(manip("queryState")), kWorldSet);
    manip("select", {handle(reversed)});
    EXPECT_EQ(qvhost::labindex(), n - me + 1);
    EXPECT_EQ(qvhost::numlabs(), n);
    // The next split works on the default set, so WORLD has to be current again for its colours
    // and keys to apply to the original labs.
    manip("select", {handle(1)});

    // Lab 1 stays out: it gets the NULL handle, the others a set of n - 1.
    const Array outColor = Array::scalar(me == 1 ? -1 : 5), ownKey = Array::scalar(me);
    const SetHandle rest = handleOf(manip("split", {outColor, ownKey}));
    if (me == 1) {
        EXPECT_EQ(rest, kNullSet);
    } else {
        EXPECT_EQ(getLabCommunicatorSet()->getSet(rest)->getNumLabs(), n - 1);
    }

    const Array half = Array::scalar(0.5), text = Array::string("1");
    const std::string message = "mpiCommManip( 'split' ) requires two integers: color and key";
    // Each call pairs one bad argument with a good one: 0.5 is not an integer, and the text "1" is
    // not converted to a number. The refusal comes on every lab, so no lab is left waiting in a
    // split.
    qvtest::expectHostError([&] { manip("split", {half, key}); }, "kelmor:comms:badArgs", message);
    qvtest::expectHostError([&] { manip("split", {color, text}); }, "kelmor:comms:badArgs", message);
}

TEST_F(CommManip, FreeDeletesUserSetsOnlyAndOnlyOnce) {
    const Array color = Array::scalar(0), key = Array::scalar(0);
    const SetHandle user = handleOf(manip("split", {color, key}));
    const Array userHandle = handle(user);

    manip("select", {userHandle});
    // The user set is the default at this point, so this refusal differs from the one for built-in
    // sets below; selecting WORLD again is what makes the later free possible.
    qvtest::expectHostError([&] { manip("free", {userHandle}, 0); }, "kelmor:comms:badDeletion",
                            "Cannot delete the current default communicators set");
    manip("select", {handle(1)});
    const Array self = handle(2);
    qvtest::expectHostError([&] { manip("free", {self}, 0); }, "kelmor:comms:badDeletion",
                            "Cannot delete WORLD, SELF or NULL communicators set");

    EXPECT_FALSE(static_cast<bool>(manip("free", {userHandle}, 0)));
    EXPECT_FALSE(logicalOf(manip("isValid", {userHandle})));
    // Once freed, the handle is unknown, so a second free is refused with the handle's number in
    // the message.
    qvtest::expectHostError([&] { manip("free", {userHandle}, 0); }, "kelmor:comms:badArgs",
                            "You supplied an invalid communicator key: " + std::to_string(user));
    const Array notHandle = Array::scalar(4);
    qvtest::expectHostError([&] { manip("free", {notHandle}, 0); }, "kelmor:comms:badType",
                            "Parameter must be of type uint64");
}

TEST_F(CommManip, DebugListsOrPrintsEverySet) {
    const Array color = Array::scalar(0), key = Array::scalar(0);
    const SetHandle user = handleOf(manip("split", {color, key}));

    const Array list = manip("debug");
    EXPECT_EQ(list.classId(), kyUINT64_CLASS);
    // The width of 4 counts the three built-in sets and this one, so it holds only if earlier
    // tests have left no sets behind.
    EXPECT_EQ(list.dims(), (std::vector<kySize>{1, 4}));
    EXPECT_EQ(list.values<std::uint64_t>(), (std::vector<std::uint64_t>{1, 2, 3, user}));

    qvhost::CommandWindowCapture window;
    // With no output asked for, debug prints the sets to the command window instead of returning
    // their handles.
    EXPECT_FALSE(static_cast<bool>(manip("debug", {}, 0)));
    const int rank = qvtest::labIndex() - 1;
    const int n = qvtest::numLabs();
    // Each printed line is handle, zero-based rank and size. Equal keys keep the old rank order,
    // so the split set repeats WORLD's numbers: lab 2 of 4 prints 1/4 for both, while NULL shows
    // rank -1 and size 0.
    const std::string expected = "1: " + std::to_string(rank) + "/" + std::to_string(n) + "\n" + "2: 0/1\n" +
                                 "3: -1/0\n" + std::to_string(user) + ": " + std::to_string(rank) + "/" +
                                 std::to_string(n) + "\n";
    EXPECT_EQ(window.finish(), expected);
}

}  // namespace
