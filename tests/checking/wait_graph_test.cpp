// Which waits of a snapshot can never complete, and who hears of it: a table
// of snapshots of four labs.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checking/detail/wait_graph.hpp"

namespace {

using namespace Tavrix::QvMPI;

// Ranks here are zero-based, and a wait's place in a snapshot's vector is the rank of the lab it
// belongs to. This list is the member list of a set that holds all four labs.
const std::vector<std::int32_t> kWorld = {0, 1, 2, 3};

// A default-constructed wait stands for a lab that is in no call. Such a lab may still do
// anything, so no row expects it to be blocked.
LabWait computing() { return LabWait(); }

// By default every collective sits at position 1 of the world set, so two labs given different
// activities disagree about the same step. A row passes another position or member list to take
// that conflict away.
LabWait in(WaitActivity activity, std::int32_t position = 1, std::vector<std::int32_t> members = kWorld,
           std::int32_t root = kNoLab) {
    LabWait wait;
    wait.isKnown = true;
    wait.activity = activity;
    wait.position = position;
    // The partner field carries the root for a collective and the peer for a send or receive. In
    // the "different roots" row it is the only thing that tells the two waits apart.
    wait.partner = root;
    wait.members = members;
    return wait;
}

// The position is 0 because a receive has no place in the sequence of collectives. The source may
// be kAnyLab, and the members then say which labs could still send.
LabWait receive(std::int32_t from, std::vector<std::int32_t> members = kWorld) {
    LabWait wait = in(WaitActivity::Receive, 0, members);
    wait.partner = from;
    return wait;
}

LabWait send(std::int32_t to) {
    LabWait wait = in(WaitActivity::Send, 0);
    wait.partner = to;
    return wait;
}

// Both labs and blocked are indexed by rank, while told lists ranks. The lists are compared whole,
// so told must be in ascending order.
struct Snapshot {
    const char* name;
    std::vector<LabWait> labs;
    std::vector<bool> blocked;
    std::vector<std::int32_t> told;  // the labs a verdict goes to
};

// Being blocked and being told are separate results. In the knot row labs 1 and 2 receive from
// each other, so the allReduce of labs 0 and 3 can never complete and all four are blocked. Only 0
// and 3 are told, because the two receives wait on nothing but receives. In the row with a cycle
// through two sets each receive waits for a lab in a collective, so the receivers are told too.
TEST(WaitGraph, FindsTheWaitsThatCanNeverCompleteAndWhoIsTold) {
    const WaitActivity allReduce = WaitActivity::AllReduce;
    const WaitActivity barrier = WaitActivity::Barrier;
    const std::vector<Snapshot> snapshots = {
        {"one call on every lab", {in(allReduce), in(allReduce), in(allReduce), in(allReduce)}, {0, 0, 0, 0}, {}},
        {"a lab computes", {in(allReduce), in(allReduce), in(allReduce), computing()}, {0, 0, 0, 0}, {}},
        {"different calls at one position",
         {in(allReduce), in(allReduce), in(allReduce), in(barrier)},
         {1, 1, 1, 1},
         {0, 1, 2, 3}},
        {"another call at another position is on its way",
         {in(allReduce), in(allReduce), in(allReduce), in(barrier, 2)},
         {0, 0, 0, 0},
         {}},
        {"different roots", {in(allReduce, 1, kWorld, 0), in(allReduce, 1, kWorld, 1), computing(), computing()},
         {1, 1, 0, 0}, {0, 1}},
        {"a receive and the send it waits for meet", {receive(1), send(0), computing(), computing()}, {0, 0, 0, 0},
         {}},
        {"a receive from a lab in a collective, one lab computing",
         {in(barrier), in(barrier), receive(0), computing()},
         {1, 1, 1, 0},
         {0, 1, 2}},
        {"a receive from a lab waiting for a computing lab", {in(barrier), receive(3), in(barrier), computing()},
         {0, 0, 0, 0}, {}},
        {"a receive from any lab while one lab computes",
         {in(barrier), in(barrier), receive(kAnyLab), computing()},
         {0, 0, 0, 0},
         {}},
        {"a receive from any lab while the others are all in a collective",
         {in(barrier), in(barrier), receive(kAnyLab), in(barrier)},
         {1, 1, 1, 1},
         {0, 1, 2, 3}},
        {"receives alone are left to the other detector", {receive(1), receive(0), computing(), computing()},
         {1, 1, 0, 0}, {}},
        {"a collective waiting on a knot of receives",
         {in(allReduce), receive(2), receive(1), in(allReduce)},
         {1, 1, 1, 1},
         {0, 3}},
        {"a send-receive is never judged",
         {in(barrier), in(barrier), in(WaitActivity::SendReceive), in(barrier)},
         {0, 0, 0, 0},
         {}},
        {"a cycle through two sets",
         {in(allReduce, 1, {0, 1}), receive(2), in(barrier, 1, {2, 3}), receive(0)},
         {1, 1, 1, 1},
         {0, 1, 2, 3}},
        {"a set's collective completes while the other set waits on it",
         {in(allReduce, 1, {0, 1}), in(allReduce, 1, {0, 1}), in(barrier, 1, {2, 3}), receive(0)},
         {0, 0, 0, 0},
         {}},
    };
    for (const Snapshot& snapshot : snapshots) {
        SCOPED_TRACE(snapshot.name);
        const std::vector<bool> blocked = findBlocked(snapshot.labs);
        // The verdict below is computed from this result and not from the table, so an error in
        // findBlocked can make both expectations fail.
        EXPECT_EQ(blocked, snapshot.blocked);
        EXPECT_EQ(verdictLabs(snapshot.labs, blocked), snapshot.told);
    }
}

// All four labs are blocked here. Labs 0 and 3 share the scatter, so neither is an obstacle to the
// other, and lab 0 is held up by 1 and 2 only. The receive on lab 2 depends on its source alone,
// which leaves lab 1 as its one obstacle.
TEST(WaitGraph, ObstaclesAreTheBlockedLabsInAnotherCall) {
    const std::vector<LabWait> labs = {in(WaitActivity::Scatter), in(WaitActivity::Broadcast), receive(1),
                                       in(WaitActivity::Scatter)};
    const std::vector<bool> blocked = findBlocked(labs);
    EXPECT_EQ(obstaclesOf(0, labs, blocked), (std::vector<std::int32_t>{1, 2}));
    EXPECT_EQ(obstaclesOf(1, labs, blocked), (std::vector<std::int32_t>{0, 2, 3}));
    EXPECT_EQ(obstaclesOf(2, labs, blocked), (std::vector<std::int32_t>{1}));
    EXPECT_EQ(std::string(activityName(labs[1].activity)), "labBroadcast");
}

}  // namespace
