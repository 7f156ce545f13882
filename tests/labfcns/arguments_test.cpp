// Every refusal of the lab functions' argument rules, as a table of calls
// against the error identifier and the exact text, on one lab and on several.
// No call in the table moves a message, so each lab runs the table alone.
#include <mpi.h>

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <vector>

#include "checking/checking.hpp"
#include "comms/lab_communicators.hpp"
#include "gateway/base/settings.hpp"
#include "labfcns/labfcns.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/mpi_test.hpp"
#include "tests/support/arguments.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

// MPI hands back a pointer to its own int, so the attribute call takes the address of a pointer
// and nothing is freed here. The bound depends on the MPI library, so the tables build their
// expected texts from it instead of a fixed number. Without the attribute the result is -1, which
// is below every valid tag.
int tagUpperBound() {
    int* value = nullptr;
    int found = 0;
    MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_TAG_UB, &value, &found);
    return found ? *value : -1;
}

// The 0-by-0 double array plays the part of []: an invalid source for receive and probe, but "no
// partner" for labSendReceive and "no destination" for labSend.
Array empty() { return Array::numeric(kyDOUBLE_CLASS, {0, 0}); }
Array num(double value) { return Array::scalar(value); }
Array text(const std::string& value) { return Array::string(value); }
Array row(std::vector<double> values) { return Array::doubles({1, values.size()}, values); }

// One row of a table: a call that must fail, and the error it must fail with. The arguments are
// built inside call, so they come into being when runTable reaches the row and not while the table
// is put together.
struct ErrorCase {
    std::string name;
    // Runs only when the number of labs is in [minLabs, maxLabs].
    int minLabs;
    // Inclusive, like minLabs: {1, 1} is a row for a single lab, {2, kMany} one that needs a
    // partner.
    int maxLabs;
    std::function<void()> call;
    std::string identifier;
    std::string message;
};

// Rows outside the current number of labs are passed over silently, so a full check of a table
// takes one run on a single lab and one on several. EXPECT rather than ASSERT lets the remaining
// rows run after a mismatch.
void runTable(const std::vector<ErrorCase>& cases) {
    const int n = qvtest::numLabs();
    for (const ErrorCase& c : cases) {
        if (n < c.minLabs || n > c.maxLabs) continue;
        SCOPED_TRACE(c.name);
        const qvhost::HostError error = qvtest::errorOf([&] { c.call(); });
        EXPECT_EQ(error.identifier(), c.identifier);
        EXPECT_EQ(error.message(), c.message);
    }
}

// Outputs are dropped, since the callers only look at whether and how the call fails. args is
// taken by value, so the arrays live until the host call is over, and refs is built from them just
// before it.
void call(const std::string& name, int nlhs, std::vector<Array> args) {
    std::vector<qvhost::ArgRef> refs(args.begin(), args.end());
    qvhost::call(name, nlhs, refs);
}

// Stands for "no upper limit" in maxLabs; a run on more than 1000 labs would skip the rows that
// use it.
constexpr int kMany = 1000;
// Shared by the rows for wrong text, both empty sources and the fractional source, which must all
// give the same text.
const std::string kNotIntOrAny = "The source for receive or probe must be either an integer or the string 'any'";

// labReceive and labProbe share their argument rules; only the function called and the word in the
// deadlock texts differ, so one table serves both.
std::vector<ErrorCase> receiveAndProbeCases(const std::string& function, const std::string& word) {
    const int n = qvtest::numLabs();
    const int me = qvtest::labIndex();
    // On a single lab this is 2, a lab that does not exist. The rows using it still expect the tag
    // error there, because the tag is checked before the range of the source.
    const int other = me == 1 ? 2 : 1;
    const int ub = tagUpperBound();
    const std::string deadlock = "kelmor:labFcns:woulddeadlock";
    const std::string source = "kelmor:labFcns:invalidsource";
    const std::string tag = "kelmor:labFcns:invalidtag";
    // Everything is captured by value, here and in the rows: the returned closures run after this
    // function's locals are gone.
    auto f = [function](int nlhs, std::function<std::vector<Array>()> args) {
        return [=] { call(function, nlhs, args()); };
    };
    // Several rows fix the order of the checks. Source "x" with tag -5 must report the tag, so the
    // tag goes first. On one lab, source 1 must report "source == labindex" and source 2 the
    // range; "numlabs == 1" is left for the any-source calls. The pair 'an' and 'anything' shows
    // how text is matched: the first is refused as no source, while the second is taken as any
    // source and fails only because there is no other lab.
    return {
        {function + " 'an'", 1, kMany, f(1, [] { return qvtest::args(text("an")); }), source, kNotIntOrAny},
        {function + " source 0", 1, kMany, f(1, [] { return qvtest::args(num(0)); }), source,
         "The source for receive or probe must be an integer >= 1"},
        {function + " empty source", 1, kMany, f(1, [] { return qvtest::args(empty()); }), source, kNotIntOrAny},
        {function + " empty text source", 1, kMany, f(1, [] { return qvtest::args(text("")); }), source, kNotIntOrAny},
        {function + " source 2.5", 1, kMany, f(1, [] { return qvtest::args(num(2.5)); }), source, kNotIntOrAny},
        {function + " tag before source", 1, kMany, f(1, [] { return qvtest::args(text("x"), num(-5)); }), tag,
         "The tag value -5 is invalid - valid tags are in the range 0 <= tag <= " + std::to_string(ub)},
        {function + " tag above bound", 1, kMany, f(1, [=] { return qvtest::args(num(other), num(double(ub) + 1)); }),
         tag,
         "The tag value " + std::to_string(ub + 1) +
             " is invalid - valid tags are in the range 0 <= tag <= " + std::to_string(ub)},
        {function + " tag 1.5", 1, kMany, f(1, [=] { return qvtest::args(num(other), num(1.5)); }), tag,
         "Tag value must be an integer"},
        {function + " tag text", 1, kMany, f(1, [=] { return qvtest::args(num(other), text("7")); }), tag,
         "Tag value must be an integer"},
        {function + " own lab before range", 1, kMany, f(1, [=] { return qvtest::args(num(me)); }), deadlock,
         "Attempt to " + word + " would cause deadlock: source == labindex"},
        {function + " source out of range", 1, kMany, f(1, [=] { return qvtest::args(num(n + 1)); }), source,
         "Source " + std::to_string(n + 1) + " is out of range (valid range: 1 <= source <= " + std::to_string(n) +
             ")"},
        {function + " any on one lab", 1, 1, f(1, [] { return std::vector<Array>{}; }), deadlock,
         "Attempt to " + word + " would cause deadlock: numlabs == 1"},
        {function + " 'anything' on one lab", 1, 1, f(1, [] { return qvtest::args(text("anything")); }), deadlock,
         "Attempt to " + word + " would cause deadlock: numlabs == 1"},
        {function + " four outputs", 1, kMany, f(4, [] { return std::vector<Array>{}; }), "kelmor:maxlhs",
         "Too many output arguments."},
        {function + " three inputs", 1, kMany, f(1, [] { return qvtest::args(num(1), num(1), num(1)); }),
         "kelmor:maxrhs", "Too many input arguments."},
    };
}

TEST(LabFunctionArguments, ReceiveAndProbeRefusals) {
    for (const auto& pair : {std::make_pair("labReceive", "receive"), std::make_pair("labProbe", "probe")}) {
        runTable(receiveAndProbeCases(pair.first, pair.second));
    }
}

// Covers the argument counts, the type of the destination, its value and the tag. The expected
// texts use the lab's own index and the number of labs, so each lab expects a slightly different
// table.
TEST(LabFunctionArguments, SendRefusals) {
    const int n = qvtest::numLabs();
    const int me = qvtest::labIndex();
    const std::string bad = "kelmor:labSend:baddestination";
    const std::string range = " is out of range (valid range: 1 <= destination <= " + std::to_string(n) + ")";
    auto send = [](int nlhs, std::function<std::vector<Array>()> args) {
        return [=] { call("labSend", nlhs, args()); };
    };
    // The closure goes into a std::function, which needs a copyable callable; holding the array
    // through a shared_ptr guarantees that. Each call then gets its own clone, so the held array
    // is never given away.
    auto to = [](Array labs) {
        auto shared = std::make_shared<Array>(std::move(labs));
        return [shared] { return qvtest::args(num(1), shared->clone()); };
    };
    // The first row has both one output too many and one input too few, and the output count must
    // win. With two labs, lab 1 sending to {3, 1} must get the range error for 3, and to {1, 3}
    // the error for itself: the destinations are judged in order and the first bad one is
    // reported. Destination 0 appears as -1 in the text, while -3 appears unchanged. In the tag
    // rows destination 1 is lab 1 itself, yet lab 1 too must get the tag error, so the tag is
    // checked before the destination.
    runTable({
        {"an output first", 1, kMany, send(1, [] { return qvtest::args(num(1)); }), "kelmor:maxlhs",
         "Too many output arguments."},
        {"one input", 1, kMany, send(0, [] { return qvtest::args(num(1)); }), "kelmor:minrhs",
         "Not enough input arguments."},
        {"four inputs", 1, kMany,
         send(0,
              [] {
                  std::vector<Array> a;
                  // Data, destination and tag make three inputs, so four is the smallest count
                  // that is too many.
                  for (int i = 0; i < 4; ++i) a.push_back(num(1));
                  return a;
              }),
         "kelmor:maxrhs", "Too many input arguments."},
        {"char destination", 1, kMany, send(0, to(text("ab"))), "kelmor:labSend:sendfailed",
         "labSend destination must be a vector of numeric values"},
        {"fractional destination", 1, kMany, send(0, to(num(1.5))), "kelmor:labSend:sendfailed",
         "labSend destination must be a vector of numeric values"},
        {"to itself", 1, kMany, send(0, to(num(me))), bad,
         "Destination (" + std::to_string(me) + ") is same as source, would cause deadlock"},
        {"out of range", 1, kMany, send(0, to(num(n + 1))), bad, "Destination " + std::to_string(n + 1) + range},
        {"destination 0 is no lab", 1, kMany, send(0, to(num(0))), bad, "Destination -1" + range},
        {"destination -3", 1, kMany, send(0, to(num(-3))), bad, "Destination -3" + range},
        {"range test of the first failing destination", 1, kMany, send(0, to(row({double(n + 1), double(me)}))), bad,
         "Destination " + std::to_string(n + 1) + range},
        {"self test of the first failing destination", 1, kMany, send(0, to(row({double(me), double(n + 1)}))), bad,
         "Destination (" + std::to_string(me) + ") is same as source, would cause deadlock"},
        {"tag text", 1, kMany, send(0, [] { return qvtest::args(num(1), num(1), text("t")); }),
         "kelmor:labFcns:invalidtag", "Tag value must be an integer"},
        {"negative tag", 1, kMany, send(0, [] { return qvtest::args(num(1), num(1), num(-1)); }),
         "kelmor:labFcns:invalidtag",
         "The tag value -1 is invalid - valid tags are in the range 0 <= tag <= " + std::to_string(tagUpperBound())},
    });
}

// The accepting side of the rules refused above: the bound itself is a valid tag, and text such as
// "anything" is a valid source once there is another lab. On one lab both probes would be refused,
// hence the two labs required.
TEST(LabFunctionArguments, TagAtTheBoundAndAnySourceTextPass) {
    QVTEST_REQUIRE_LABS(2);
    const int other = qvtest::labIndex() == 1 ? 2 : 1;
    // No message with this tag is under way, so the probe must answer false at once rather than
    // raise an error.
    std::vector<Array> out = qvhost::call("labProbe", 1, {num(other), num(tagUpperBound())});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], Array::logicalScalar(false));
    out = qvhost::call("labProbe", 1, {text("anything"), num(0)});
    EXPECT_EQ(out[0], Array::logicalScalar(false));
}

// An empty destination list is accepted on any number of labs, a single one included, where each
// numeric destination would be refused.
TEST(LabFunctionArguments, SendToNobodyIsNoOperation) {
    EXPECT_NO_THROW(call("labSend", 0, [] { return qvtest::args(num(1), empty()); }()));
}

// Here [] is a legal partner on either side, so a row can spoil one side and leave the other out
// of play.
TEST(LabFunctionArguments, SendReceiveRefusals) {
    const int n = qvtest::numLabs();
    const int me = qvtest::labIndex();
    const int other = me == 1 ? 2 : 1;
    const std::string badLab = "kelmor:labSendReceive:badLab";
    const std::string destinationText = "Destination for labSendReceive must be a scalar integer or []";
    const std::string sourceText = "Source for labSendReceive must be a scalar integer or []";
    auto sr = [](int nlhs, std::function<std::vector<Array>()> args) {
        return [=] { call("labSendReceive", nlhs, args()); };
    };
    // Takes makers instead of arrays so that the arrays are built when the row runs. The value 42
    // is only filler data; no row gets as far as sending it.
    auto args = [](std::function<Array()> destination, std::function<Array()> source) {
        return [=] { return qvtest::args(destination(), source(), num(42)); };
    };
    auto lab = [](double v) { return [v] { return num(v); }; };
    auto none = [] { return empty(); };
    // Worded for the source; the destination row spells out its own range text.
    const std::string range = " is out of range (valid range: 1 <= source <= " + std::to_string(n) + ")";
    // The types of both partners are checked before their values, and the two stages go in
    // opposite orders. Destination 1.5 with source "x" reports the destination, but n + 1 on both
    // sides reports the source. On one lab the "source text" row has destination 2, which is out
    // of range, and still expects the type error. The tag is checked even when both partners are
    // [] and nothing would move. Source -1 is no way to ask for any lab: with several labs it is
    // out of range and appears as -2, and on one lab it is a deadlock.
    runTable({
        {"two outputs", 1, kMany, sr(2, args(lab(1), lab(1))), "kelmor:maxlhs", "Too many output arguments."},
        {"two inputs", 1, kMany, sr(1, [] { return qvtest::args(num(1), num(1)); }), "kelmor:minrhs",
         "Not enough input arguments."},
        {"destination 1.5", 1, kMany, sr(1, args(lab(1.5), lab(other))), badLab, destinationText},
        {"destination wins over source", 1, kMany, sr(1, args(lab(1.5), [] { return text("x"); })), badLab,
         destinationText},
        {"source text", 1, kMany, sr(1, args(lab(other), [] { return text("x"); })), badLab, sourceText},
        {"tag above bound", 1, kMany,
         sr(1, [] { return qvtest::args(empty(), empty(), num(1), num(double(tagUpperBound()) + 1)); }),
         "kelmor:labFcns:invalidtag",
         "The tag value " + std::to_string(tagUpperBound() + 1) +
             " is invalid - valid tags are in the range 0 <= tag <= " + std::to_string(tagUpperBound())},
        {"source is own lab", 1, kMany, sr(1, args(none, lab(me))), "kelmor:labFcns:woulddeadlock",
         "Attempt to receive (as part of labSendReceive) would cause deadlock: source == labindex"},
        {"source out of range", 1, kMany, sr(1, args(none, lab(n + 1))), "kelmor:labFcns:invalidsource",
         "Source " + std::to_string(n + 1) + range},
        {"source any lab", 2, kMany, sr(1, args(none, lab(-1))), "kelmor:labFcns:invalidsource", "Source -2" + range},
        {"source any lab on one lab", 1, 1, sr(1, args(none, lab(-1))), "kelmor:labFcns:woulddeadlock",
         "Attempt to receive (as part of labSendReceive) would cause deadlock: numlabs == 1"},
        {"source checked before destination", 1, kMany, sr(1, args(lab(n + 1), lab(n + 1))),
         "kelmor:labFcns:invalidsource", "Source " + std::to_string(n + 1) + range},
        {"destination is own lab", 1, kMany, sr(1, args(lab(me), none)), "kelmor:labSend:baddestination",
         "Destination (" + std::to_string(me) + ") is same as source, would cause deadlock"},
        {"destination out of range", 1, kMany, sr(1, args(lab(n + 1), none)), "kelmor:labSend:baddestination",
         "Destination " + std::to_string(n + 1) +
             " is out of range (valid range: 1 <= destination <= " + std::to_string(n) + ")"},
    });
}

// Naming the own lab on one side only is refused as a deadlock, but on both sides it is a legal
// exchange that needs no partner, so this also runs on a single lab.
TEST(LabFunctionArguments, SendReceiveToAndFromItselfIsTheDataShared) {
    const int me = qvtest::labIndex();
    Array data = Array::row({1, 2, 3});
    std::vector<Array> out = qvhost::call("labSendReceive", 1, {num(me), num(me), data});
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], data);
    // Compares addresses, not values: the output must share the input's buffer instead of holding
    // a copy.
    EXPECT_EQ(out[0].data<double>(), data.data<double>());
}

// With one input the call is that of a receiving lab, which names only the root; with two it is
// that of the root, which adds the data.
TEST(LabFunctionArguments, BroadcastRefusals) {
    const int n = qvtest::numLabs();
    const int me = qvtest::labIndex();
    auto bc = [](int nlhs, std::function<std::vector<Array>()> args) {
        return [=] { call("labBroadcast", nlhs, args()); };
    };
    auto one = [](double v) { return [v] { return qvtest::args(num(v)); }; };
    const std::string range = " is out of range (valid range: 1 <= root <= " + std::to_string(n) + ")";
    // "root without data" passes the lab's own index as the only input: the count is valid in
    // general but too small for the root, so the error is the one for missing inputs. Root 0
    // appears as -1 in the range text, as destination 0 does for labSend.
    runTable({
        {"two outputs", 1, kMany, bc(2, one(1)), "kelmor:maxlhs", "Too many output arguments."},
        {"no input", 1, kMany, bc(1, [] { return std::vector<Array>{}; }), "kelmor:minrhs",
         "Not enough input arguments."},
        {"three inputs", 1, kMany,
         bc(1,
            [] {
                std::vector<Array> a;
                // The root and its data make two inputs, so three is the smallest count that is
                // too many.
                for (int i = 0; i < 3; ++i) a.push_back(num(1));
                return a;
            }),
         "kelmor:maxrhs", "Too many input arguments."},
        {"root 1.5", 1, kMany, bc(1, one(1.5)), "kelmor:labBroadcast:broadcastfailed",
         "Broadcast sender lab must be an integer value"},
        {"root text", 1, kMany, bc(1, [] { return qvtest::args(text("1")); }), "kelmor:labBroadcast:broadcastfailed",
         "Broadcast sender lab must be an integer value"},
        {"root without data", 1, kMany, bc(1, one(me)), "kelmor:minrhs", "Not enough input arguments."},
        {"root out of range", 1, kMany, bc(1, one(n + 1)), "kelmor:labBroadcast:invalidroot",
         "Broadcast sender lab " + std::to_string(n + 1) + range},
        {"root 0", 1, kMany, bc(1, one(0)), "kelmor:labBroadcast:invalidroot", "Broadcast sender lab -1" + range},
    });
}

// The calls have valid arguments, so the loop is the only reason to refuse them. The refusal must
// come before any communication: the labs do not pair up their calls here, and one that got
// through could wait for a partner.
TEST(LabFunctionArguments, InsideForDrangeNothingCommunicates) {
    const int me = qvtest::labIndex();
    const int other = me == 1 ? 2 : 1;
    const std::string id = "kelmor:labFcns:commsinfordrange";
    const std::string message = "MPI communications cannot be performed within a for-drange loop";
    // Makes the host report that it is inside one such loop. It is process-wide state, so it has
    // to be set back to 0 at the end, or communication in later tests would be refused as well.
    qvhost::setParforDepth(1);
    // Rows that need a partner start at two labs, since on a single lab their arguments would be
    // wrong in themselves. The barrier and the broadcast from lab 1 are valid on one lab too.
    std::vector<ErrorCase> cases = {
        {"labSend", 2, kMany, [=] { call("labSend", 0, [=] { return qvtest::args(num(1), num(other)); }()); }, id,
         message},
        {"labReceive", 2, kMany, [=] { call("labReceive", 1, [=] { return qvtest::args(num(other)); }()); }, id,
         message},
        {"labProbe", 2, kMany, [] { call("labProbe", 1, {}); }, id, message},
        {"labSendReceive", 2, kMany,
         [=] { call("labSendReceive", 1, [=] { return qvtest::args(num(other), num(other), num(1)); }()); }, id,
         message},
        {"labBarrier", 1, kMany, [] { call("labBarrier", 0, {}); }, id, message},
        {"labBroadcast", 1, kMany, [] { call("labBroadcast", 1, [] { return qvtest::args(num(1), num(5)); }()); }, id,
         message},
    };
    // The refusal has to be the same in both method sets. The setter takes "disabled", so polling,
    // which is detection on, passes 0.
    for (bool polling : {false, true}) {
        SCOPED_TRACE(polling ? "polling" : "blocking");
        setDeadlockDetectionDisabled(polling ? 0 : 1);
        runTable(cases);
    }
    // The loop ends with detection on; later tests expect the blocking set again.
    setDeadlockDetectionDisabled(1);
    qvhost::setParforDepth(0);
}

// checkCommOutcome on its own: every reason and both message forms. With
// deadlock detection off the lab does not actually become idle.
TEST(LabFunctionArguments, FailedOutcomesBecomeErrors) {
    const std::string mismatch = "kelmor:labFcns:comminterrupted";
    const std::string head = "A communication mismatch error was encountered:\n";
    // The arguments of one checkCommOutcome call and the error they must produce.
    struct OutcomeCase {
        CommOutcome outcome;
        const char* phrase;
        // True for calls without a single partner: the text then ends after the phrase, and peer
        // and tag are ignored.
        bool noPeer;
        // Counted from 0, while the text counts from 1: peer 2 with tag 7 must read "lab 3 (tag:
        // 7)". kAnyLab reads "any source", and a tag of -1 reads 'any'.
        LabRank peer;
        int tag;
        std::string identifier;
        std::string message;
    };
    // The first two rows carry error code 0 and must still raise an error: the reason alone is
    // enough. They also have fixed texts that use neither the phrase nor the peer. The other rows
    // share one identifier and the heading, and the reason picks the words that follow; reason 9,
    // given as a bare number, gets the general "Communication interrupted".
    const std::vector<OutcomeCase> cases = {
        {{0, SelfIdle},
         "sending to",
         false,
         1,
         3,
         "kelmor:idleCheck",
         "This lab is in the idle state and no further communication is possible\nuntil the idle state is reset. The "
         "idle state will be reset either\nat the end of the current SPMD block, before the next P>> prompt \nin "
         "PMODE, or at the end of a parallel job."},
        {{0, InForDrange},
         "probing",
         false,
         1,
         3,
         "kelmor:labFcns:commsinfordrange",
         "MPI communications cannot be performed within a for-drange loop"},
        {{15, Deadlock},
         "a call to labBarrier",
         true,
         0,
         0,
         mismatch,
         head + "Deadlock detected during a call to labBarrier"},
        {{15, PeerIdle},
         "a call to labSendReceive",
         true,
         0,
         0,
         mismatch,
         head + "The other lab became idle during a call to labSendReceive"},
        {{15, UserInterrupt},
         "receiving from",
         false,
         kAnyLab,
         -1,
         mismatch,
         head + "User interrupt detected during receiving from any source (tag: 'any')"},
        {{15, Deadlock},
         "sending to",
         false,
         2,
         7,
         mismatch,
         head + "Deadlock detected during sending to lab 3 (tag: 7)"},
        {{15, WaitTimedOut},
         "receiving from",
         false,
         1,
         4,
         mismatch,
         head + "No communication completed within 3 seconds during receiving from lab 2 (tag: 4)"},
        {{15, WaitTimedOut},
         "a call to labBroadcast",
         true,
         0,
         0,
         mismatch,
         head + "No communication completed within 3 seconds during a call to labBroadcast"},
        {{15, 9},
         "receiving from",
         false,
         0,
         -1,
         mismatch,
         head + "Communication interrupted during receiving from lab 1 (tag: 'any')"},
        {{15, 9},
         "a call to labBroadcast",
         true,
         0,
         0,
         mismatch,
         head + "Communication interrupted during a call to labBroadcast"},
    };
    // The WaitTimedOut texts quote the current setting, so it must be 3 before the loop for
    // "within 3 seconds" to appear.
    setMpiWaitTimeoutInSeconds(3);
    for (const OutcomeCase& c : cases) {
        SCOPED_TRACE(c.message);
        LabCommunicatorsPtr set = getCurrentLabCommunicators();
        // Taken after set holds its own reference. The lambda below captures by reference and adds
        // none, so the count must be the same once the error has been raised: a failed check
        // neither keeps nor drops a reference to the communicators.
        const long before = set.use_count();
        const qvhost::HostError error =
            qvtest::errorOf([&] { checkCommOutcome(set, c.outcome, c.phrase, c.noPeer, c.peer, c.tag); });
        EXPECT_EQ(error.identifier(), c.identifier);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_EQ(set.use_count(), before);
    }
    setMpiWaitTimeoutInSeconds(0);
    // The two remaining paths: a default outcome must pass without an error, and an MPI error code
    // with reason None must become the general MPI error.
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    EXPECT_NO_THROW(checkCommOutcome(set, CommOutcome{}, "probing", false, 0, 0));
    const qvhost::HostError error = qvtest::errorOf([&] {
        checkCommOutcome(set, CommOutcome{MPI_ERR_TAG, None}, "probing", false, 0, 0);
    });
    EXPECT_EQ(error.identifier(), "default:mpi:error");
    // rfind with position 0 tests for a prefix. Only the fixed beginning is compared; what follows
    // it is left open.
    EXPECT_EQ(error.message().rfind("MPI Communication Error: ", 0), 0u) << error.message();
}

// The first check makes sure a bound has been read before it is forgotten. Afterwards tag 0 must
// pass and ub + 1 must fail, which together show that a usable bound is in force again and not an
// empty or unlimited one.
TEST(LabFunctionArguments, TagBoundIsReadAgainAfterForgetting) {
    const int ub = tagUpperBound();
    EXPECT_NO_THROW(checkTag(ub));
    forgetTagUpperBound();
    EXPECT_NO_THROW(checkTag(0));
    EXPECT_THROW(checkTag(ub + 1), qvhost::HostError);
}

}  // namespace
