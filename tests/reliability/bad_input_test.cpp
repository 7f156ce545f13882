// Bad input to every lab function, built-in and gateway command: wrong
// classes, NaN, Inf, huge and negative values, empty arrays, N-d arrays where
// a vector or scalar is expected, non-ASCII text, too many and too few inputs
// and outputs. Every lab makes the same bad call; each must get a host error
// with an identifier of the system ("kelmor:..." or "default:..."), nothing
// may crash or leak, and the next valid call must work (a transfer around the
// ring of labs and a barrier).
//
// Values are only used where they are refused whatever lab they run on: a
// value a lab function takes (an integral single naming a real lab, say)
// would start a real communication.
#include <gtest/gtest.h>

#include <climits>
#include <cmath>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "qvmpi/refhost.hpp"
#include "tests/reliability/reliability_support.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using qvhost::Array;

// Builds a table of bad calls and makes every lab run each of them in step. A case starts from a
// valid call in which one argument is swapped for a Value, or from a wrong number of inputs or
// outputs; the test then expects a HostError and sends data around the ring of labs. Arguments are
// kept as functions that make them, because GoogleTest builds the table before any test runs, when
// the number and index of the lab cannot be relied on yet. The labs must build the same table in
// the same order, or they would run different cases against each other.
struct Value {
    std::string name;
    std::function<Array()> make;
};

// Writes the integer directly into the array. A double holds 53 significant bits, so a value such
// as 2^64 - 1 would be rounded on the way.
Array uint64Scalar(std::uint64_t value) {
    Array array = Array::numeric(kyUINT64_CLASS, {1, 1});
    *array.data<std::uint64_t>() = value;
    return array;
}

// Values no lab index, tag, root or handle can be: each names its kind of
// fault.
std::vector<Value> badNumbers() {
    // The lambdas below copy these two values, since they are called long after this function has
    // returned.
    const double nan = std::numeric_limits<double>::quiet_NaN();
    const double inf = std::numeric_limits<double>::infinity();
    // -2^31 is the lowest int and needs a range check to be refused, while 2^31 and -2^31 - 1 lie
    // one step outside int and must be refused before any conversion to it. 2^63 as uint64 does
    // the same for signed 64-bit integers.
    return {
        {"text", [] { return Array::string("abc"); }},
        {"non-ASCII text", [] { return Array::string("\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"); }},
        {"cell",
         [] {
             return Array::cellArray({1, 1});
         }},
        {"struct", [] { return Array::structArray({"f"}); }},
        {"complex", [] { return Array::complexScalar(1, 2); }},
        {"sparse",
         [] {
             // One stored element, 2.5, in row 0; the column offsets 0 and 1 say that the single
             // column holds it.
             return Array::sparse(1, 1, {0}, {0, 1}, {2.5});
         }},
        {"NaN", [nan] { return Array::scalar(nan); }},
        {"Inf", [inf] { return Array::scalar(inf); }},
        {"-Inf", [inf] { return Array::scalar(-inf); }},
        {"1e300", [] { return Array::scalar(1e300); }},
        {"2^31", [] { return Array::scalar(2147483648.0); }},
        {"-2^31", [] { return Array::scalar(-2147483648.0); }},
        {"-2^31 - 1", [] { return Array::scalar(-2147483649.0); }},
        {"-1", [] { return Array::scalar(-1); }},
        {"-2", [] { return Array::scalar(-2); }},
        {"1.5", [] { return Array::scalar(1.5); }},
        {"uint64 2^63", [] { return uint64Scalar(std::uint64_t(1) << 63); }},
        {"1-by-2 with lab 1000",
         [] {
             // Lab 1 exists and lab 1000 does not. The list has to be refused as a whole: if a
             // send to lab 1 went out before the check reached 1000, the transfer would be found
             // as a leftover after the case.
             return Array::row({1, 1000});
         }},
        {"2-by-2",
         [] {
             // The numbers name labs that exist with two labs, so here it is not a number out of
             // range that has to be noticed.
             return Array::doubles({2, 2}, {1, 2, 1, 2});
         }},
        {"2-by-2-by-2",
         [] {
             return Array::numeric(kyDOUBLE_CLASS, {2, 2, 2});
         }},
        {"1-by-100000",
         [] {
             return Array::numeric(kyDOUBLE_CLASS, {1, 100000});
         }},
    };
}

// Integral values beyond the labs there are (of several classes).
std::vector<Value> badLabs() {
    std::vector<Value> values = badNumbers();
    values.push_back({"1000", [] { return Array::scalar(1000); }});
    // The largest int8 is 127, so 100 can be stored. These values are refused only while fewer
    // labs than that are running; with 100 labs this one would name a real lab.
    values.push_back({"int8 100", [] { return Array::scalar(kyINT8_CLASS, 100); }});
    values.push_back({"single 1000", [] { return Array::scalar(kySINGLE_CLASS, 1000); }});
    values.push_back({"2^31 - 1", [] { return Array::scalar(2147483647.0); }});
    return values;
}

// Tags beyond MPICH's upper bound (2^28 - 1) and the rest; an empty array is
// no tag either.
std::vector<Value> badTags() {
    // Starts from badNumbers and not from badLabs, because 100 and 1000 are valid tags. The first
    // value added, 268435456, is one above the largest tag.
    std::vector<Value> values = badNumbers();
    values.push_back({"2^28", [] { return Array::scalar(268435456.0); }});
    values.push_back({"2^31 - 1", [] { return Array::scalar(2147483647.0); }});
    values.push_back({"[]", [] { return Array::numeric(kyDOUBLE_CLASS, {0, 0}); }});
    values.push_back({"empty text", [] { return Array::string(""); }});
    return values;
}

// Where an empty array is refused too (it means "none" for labSend's
// destinations and labSendReceive's labs).
std::vector<Value> badNumbersAndEmpty() {
    std::vector<Value> values = badLabs();
    values.push_back({"[]", [] { return Array::numeric(kyDOUBLE_CLASS, {0, 0}); }});
    // Has columns but no elements, so a check for emptiness that looks for 0-by-0 alone would let
    // it through.
    values.push_back({"0-by-3", [] { return Array::numeric(kyDOUBLE_CLASS, {0, 3}); }});
    values.push_back({"empty text", [] { return Array::string(""); }});
    return values;
}

// The values of a list but those named.
std::vector<Value> without(std::vector<Value> values, const std::vector<std::string>& names) {
    std::vector<Value> kept;
    for (Value& value : values) {
        bool dropped = false;
        // Values are matched by name, and a name that is not in the list is ignored without a
        // word. Whoever renames a Value must also change the calls of this function, or the value
        // comes back into cases where it is accepted.
        for (const std::string& name : names) dropped = dropped || value.name == name;
        if (!dropped) kept.push_back(std::move(value));
    }
    return kept;
}

// Command and action words that are no command or action.
std::vector<Value> badWords() {
    std::vector<Value> values = badNumbersAndEmpty();
    values.push_back({"unknown word", [] { return Array::string("nosuchcommand"); }});
    // A refused word may be quoted in the error message. It must get there as data: used as a
    // format string, it would make printf-style code read arguments that were never passed, and %n
    // would write to memory.
    values.push_back({"word with a format", [] { return Array::string("%s%s%n%x"); }});
    values.push_back({"non-ASCII word", [] { return Array::string("d\xc3\xa9j\xc3\xa0"); }});
    return values;
}

// A call by name with its number of outputs. The arguments are made only when the test runs, on
// the lab that makes the call.
struct Call {
    std::string name;  // lab function or built-in
    int nlhs;
    std::vector<std::function<Array()>> args;
};

Array text(const char* s) { return Array::string(s); }
Array number(double v) { return Array::scalar(v); }

int me() { return qvtest::labIndex(); }
// Labs count from 1 and the last one wraps to the first: of 4 labs, lab 2 gives 3 and lab 4 gives
// 4 % 4 + 1 = 1.
int next() { return me() % qvtest::numLabs() + 1; }

struct BadCase {
    std::string what;
    Call call;
};

// Adds one case per value, each a copy of the valid call with the argument at position replaced.
// The other arguments stay valid, so the error should come from the swapped one. The label and the
// value's name form the description, as in "labSend tag with NaN". A position beyond the arguments
// throws from at().
void addSubstitutions(std::vector<BadCase>& cases, const std::string& label, const Call& valid, std::size_t position,
                      const std::vector<Value>& values) {
    for (const Value& value : values) {
        Call call = valid;
        call.args.at(position) = value.make;
        cases.push_back({label + " with " + value.name, call});
    }
}

std::vector<BadCase> badCases() {
    std::vector<BadCase> cases;
    const auto anyData = [] { return Array::row({1, 2, 3}); };
    // Calls next() inside the lambda, so the lab is looked up when the test runs and not while the
    // table is built.
    const auto nextLab = [] { return number(next()); };
    const auto tag = [] { return number(3); };

    // --- lab functions: values --------------------------------------------------------
    addSubstitutions(cases, "labSend destination", {"labSend", 0, {anyData, nextLab, tag}}, 1, badLabs());
    addSubstitutions(cases, "labSend tag", {"labSend", 0, {anyData, nextLab, tag}}, 2, badTags());
    addSubstitutions(cases, "labReceive source", {"labReceive", 1, {nextLab, tag}}, 0, badNumbersAndEmpty());
    addSubstitutions(cases, "labReceive tag", {"labReceive", 1, {nextLab, tag}}, 1, badTags());
    addSubstitutions(cases, "labProbe source", {"labProbe", 1, {nextLab, tag}}, 0, badNumbersAndEmpty());
    addSubstitutions(cases, "labProbe tag", {"labProbe", 1, {nextLab, tag}}, 1, badTags());
    // "-2^31" is left out here, for the source below and for the root of labBroadcast;
    // lowestLabIndexCases has these three cases.
    addSubstitutions(cases, "labSendReceive destination", {"labSendReceive", 1, {nextLab, nextLab, anyData, tag}}, 0,
                     without(badLabs(), {"-2^31"}));
    addSubstitutions(cases, "labSendReceive source", {"labSendReceive", 1, {nextLab, nextLab, anyData, tag}}, 1,
                     without(badLabs(), {"-2^31"}));
    addSubstitutions(cases, "labSendReceive tag", {"labSendReceive", 1, {nextLab, nextLab, anyData, tag}}, 3,
                     badTags());
    addSubstitutions(cases, "labBroadcast root", {"labBroadcast", 1, {[] { return number(1); }, anyData}}, 0,
                     without(badNumbersAndEmpty(), {"-2^31"}));
    // Text that is not "any..." as a source.
    cases.push_back({"labReceive source 'anx'", {"labReceive", 1, {[] { return text("anx"); }}}});
    // The word is compared with its case, so a capital A makes it an unknown source.
    cases.push_back({"labProbe source 'Any'", {"labProbe", 1, {[] { return text("Any"); }}}});

    // --- lab functions: counts ---------------------------------------------------------
    cases.push_back({"labSend without inputs", {"labSend", 0, {}}});
    // From here on the arguments themselves are valid and only their number, or that of the
    // outputs, is wrong.
    cases.push_back({"labSend with data only", {"labSend", 0, {anyData}}});
    cases.push_back({"labSend with four inputs", {"labSend", 0, {anyData, nextLab, tag, tag}}});
    cases.push_back({"labSend with an output", {"labSend", 1, {anyData, nextLab, tag}}});
    cases.push_back({"labReceive with three inputs", {"labReceive", 1, {nextLab, tag, tag}}});
    cases.push_back({"labReceive with four outputs", {"labReceive", 4, {nextLab, tag}}});
    cases.push_back({"labProbe with three inputs", {"labProbe", 1, {nextLab, tag, tag}}});
    cases.push_back({"labProbe with four outputs", {"labProbe", 4, {}}});
    cases.push_back({"labSendReceive with two inputs", {"labSendReceive", 1, {nextLab, nextLab}}});
    cases.push_back({"labSendReceive with five inputs", {"labSendReceive", 1, {nextLab, nextLab, anyData, tag, tag}}});
    cases.push_back({"labSendReceive with two outputs", {"labSendReceive", 2, {nextLab, nextLab, anyData, tag}}});
    cases.push_back({"labBroadcast without inputs", {"labBroadcast", 1, {}}});
    cases.push_back(
        {"labBroadcast with three inputs", {"labBroadcast", 1, {[] { return number(1); }, anyData, anyData}}});
    cases.push_back({"labBroadcast with two outputs", {"labBroadcast", 2, {[] { return number(1); }, anyData}}});

    // --- mpigateway ------------------------------------------------------------------
    cases.push_back({"mpigateway without inputs", {"mpigateway", 0, {}}});
    // The valid command is itself the argument being swapped, so numbers, cells and empty arrays
    // are tried as commands as well as unknown words.
    addSubstitutions(cases, "mpigateway command", {"mpigateway", 0, {[] { return text("dddoff"); }}}, 0, badWords());
    // Any text names a file; everything else is refused.
    addSubstitutions(cases, "mpigateway logfname path", {"mpigateway", 0, {[] { return text("logfname"); }, anyData}},
                     1, without(badNumbersAndEmpty(), {"text", "non-ASCII text", "empty text"}));
    cases.push_back({"mpigateway logfname without a path", {"mpigateway", 0, {[] { return text("logfname"); }}}});
    // The path is proper text, so the check of the argument's class lets it pass and the failure
    // has to come from opening the file.
    cases.push_back(
        {"mpigateway logfname in a folder that does not exist",
         {"mpigateway", 0, {[] { return text("logfname"); }, [] { return text("/nonexistent/\xc3\xbc/log"); }}}});
    addSubstitutions(cases, "mpigateway desiredlabordering",
                     {"mpigateway", 0, {[] { return text("desiredlabordering"); }, anyData}}, 1, badNumbersAndEmpty());
    cases.push_back({"mpigateway desiredlabordering with a repeated lab",
                     {"mpigateway",
                      0,
                      {[] { return text("desiredlabordering"); },
                       [] {
                           // The number of labs is read when the array is made. With 4 labs the
                           // ordering is [1 1 1 1]: it has the right length and names a lab that
                           // exists, so the repetition is its fault.
                           return Array::doubles({1, std::size_t(qvtest::numLabs())},
                                                 std::vector<double>(std::size_t(qvtest::numLabs()), 1.0));
                       }}}});
    cases.push_back({"mpigateway desiredlabordering without the ordering",
                     {"mpigateway", 0, {[] { return text("desiredlabordering"); }}}});
    cases.push_back({"mpigateway desiredlabordering with three inputs",
                     {"mpigateway", 0, {[] { return text("desiredlabordering"); }, anyData, anyData}}});
    for (const char* command : {"servaccept", "clientconn"}) {
        // A copy for the lambdas below to capture; they are kept in the table after this loop has
        // ended.
        const std::string word = command;
        cases.push_back(
            {"mpigateway " + word + " without a port", {"mpigateway", 0, {[word] { return text(word.c_str()); }}}});
        // Text is a port name, which MPICH refuses itself (no ports over UCX).
        addSubstitutions(cases, "mpigateway " + word + " port",
                         {"mpigateway", 0, {[word] { return text(word.c_str()); }, anyData, [] { return number(1); }}},
                         1, without(badNumbersAndEmpty(), {"text", "non-ASCII text", "empty text"}));
        // Any integer is a count (none or less connects nothing).
        addSubstitutions(
            cases, "mpigateway " + word + " count",
            {"mpigateway", 0, {[word] { return text(word.c_str()); }, [] { return text("port"); }, anyData}}, 2,
            without(badNumbers(), {"-2^31", "-1", "-2"}));
    }

    // --- mpiCommManip -------------------------------------------------------------------
    cases.push_back({"mpiCommManip without inputs", {"mpiCommManip", 1, {}}});
    // The tag function only fills the places here: the number of inputs has to be refused whatever
    // they hold.
    cases.push_back(
        {"mpiCommManip with five inputs", {"mpiCommManip", 1, {[] { return text("split"); }, tag, tag, tag, tag}}});
    cases.push_back({"mpiCommManip with two outputs", {"mpiCommManip", 2, {[] { return text("queryState"); }}}});
    addSubstitutions(cases, "mpiCommManip action", {"mpiCommManip", 1, {[] { return text("queryState"); }}}, 0,
                     badWords());
    // These three actions take a handle as their one argument and so share their cases. free is
    // called without an output in the substitutions, the other two with one.
    for (const char* action : {"select", "isNull", "free"}) {
        const std::string word = action;
        addSubstitutions(cases, "mpiCommManip " + word,
                         {"mpiCommManip", word == "free" ? 0 : 1, {[word] { return text(word.c_str()); }, anyData}}, 1,
                         badNumbersAndEmpty());
        // The class and shape are those of a real handle, so the refusal must come from looking
        // the number up.
        cases.push_back(
            {"mpiCommManip " + word + " of a handle never made",
             {"mpiCommManip", 1, {[word] { return text(word.c_str()); }, [] { return uint64Scalar(999999); }}}});
        cases.push_back({"mpiCommManip " + word + " without its handle",
                         {"mpiCommManip", 1, {[word] { return text(word.c_str()); }}}});
    }
    // Handles 3 and 1 do exist. Here the lookup succeeds and the action itself has to refuse the
    // set.
    cases.push_back({"mpiCommManip select of the NULL set",
                     {"mpiCommManip", 1, {[] { return text("select"); }, [] { return uint64Scalar(3); }}}});
    cases.push_back({"mpiCommManip free of the WORLD set",
                     {"mpiCommManip", 0, {[] { return text("free"); }, [] { return uint64Scalar(1); }}}});
    cases.push_back({"mpiCommManip select by a non-ASCII name",
                     {"mpiCommManip", 1, {[] { return text("select"); }, [] { return text("w\xc3\xb6rld"); }}}});
    // Every integer is a color (a negative one leaves the lab out) and a key.
    const std::vector<Value> notIntegers = without(badNumbers(), {"-2^31", "-1", "-2"});
    addSubstitutions(cases, "mpiCommManip split color", {"mpiCommManip", 1, {[] { return text("split"); }, tag, tag}},
                     1, notIntegers);
    addSubstitutions(cases, "mpiCommManip split key", {"mpiCommManip", 1, {[] { return text("split"); }, tag, tag}}, 2,
                     notIntegers);
    cases.push_back({"mpiCommManip split with one input", {"mpiCommManip", 1, {[] { return text("split"); }, tag}}});

    // --- built-ins ---------------------------------------------------------------------
    cases.push_back(
        {"mpiInit with a library while initialised", {"mpiInit", 0, {[] { return text("libmpich.so.12"); }}}});
    cases.push_back({"mpiInit with two inputs", {"mpiInit", 0, {anyData, anyData}}});
    cases.push_back({"mpiInit with an output", {"mpiInit", 1, {}}});
    cases.push_back({"mpiParallelSessionStart with a library", {"mpiParallelSessionStart", 0, {anyData}}});
    // MPI cannot be started again after MPI_Finalize. If this call got that far instead of being
    // refused for its input, the cases after it could not communicate any more.
    cases.push_back({"mpiFinalize with an input", {"mpiFinalize", 0, {anyData}}});
    cases.push_back({"mpiFinalize with an output", {"mpiFinalize", 1, {}}});
    return cases;
}

// Accepts an identifier that starts with one of the two prefixes, has no space and does not end in
// a colon, so "kelmor:" alone is refused. rfind with position 0 tests the start only. back() is
// reached only after a prefix has matched, so the string is not empty there.
bool isSystemIdentifier(const std::string& id) {
    return (id.rfind("kelmor:", 0) == 0 || id.rfind("default:", 0) == 0) && id.find(' ') == std::string::npos &&
           id.back() != ':';
}

// Every lab has to call this at the same point, as it contains transfers between neighbours and
// two barriers.
void expectValidCallsWork() {
    const int labs = qvtest::numLabs();
    // The neighbour before this lab, the reverse of next(). Adding labs keeps the left side of %
    // from going negative: of 4 labs, lab 1 gives (1 + 4 - 2) % 4 + 1 = 4 and lab 3 gives 2.
    const int previous = (me() + labs - 2) % labs + 1;
    Array sent = qvreliability::withChecksum(Array::row({double(me()), 2, 3}));
    // Odd labs send first and even labs receive first. If all labs sent first and each send waited
    // for its receiver, the ring would stand still. With 3 labs, labs 1 and 3 both send first, but
    // lab 2 receives from lab 1, which then takes the data of lab 3.
    if (me() % 2 == 1) {
        qvhost::labSend(sent, next(), 1);
        EXPECT_TRUE(qvreliability::checksumMatches(qvhost::labReceive(previous, 1).data));
    } else {
        EXPECT_TRUE(qvreliability::checksumMatches(qvhost::labReceive(previous, 1).data));
        qvhost::labSend(sent, next(), 1);
    }
    // All ring transfers are over once the barrier is passed, so anything the probe finds
    // afterwards comes from the bad call.
    qvhost::labBarrier();
    // A call that was wrongly accepted may have sent something: take it, so
    // that the next case starts clean.
    for (qvhost::Probed left = qvhost::labProbe(); left.isAvailable; left = qvhost::labProbe()) {
        ADD_FAILURE() << "a transfer from lab " << left.source << " with tag " << left.tag << " was left over";
        // Receives with the source and tag that the probe reported, so that exactly this transfer
        // is taken and the loop moves on.
        qvhost::labReceive(left.source, left.tag);
    }
    // Keeps a fast lab from starting its next case while another lab is still probing and would
    // take the new transfer for a leftover.
    qvhost::labBarrier();
}

class BadInput : public ::testing::TestWithParam<BadCase> {
protected:
    // With a single lab, next() would be the lab itself and the ring would have no second member.
    void SetUp() override { QVTEST_REQUIRE_LABS(2); }
};

TEST_P(BadInput, IsRefusedWithAHostErrorAndTheNextCallWorks) {
    const BadCase& c = GetParam();
    std::vector<Array> owned;
    std::vector<qvhost::ArgRef> args;
    // All arrays are made before the first ArgRef is built from one, because push_back may move
    // the elements. The vector also lives on until the call is over.
    for (const auto& make : c.call.args) owned.push_back(make());
    for (const Array& a : owned) args.emplace_back(a);
    bool raised = false;
    try {
        // Keeps what the bad call prints out of the test output. It is destroyed while the
        // exception leaves the block, so the capture has ended before the checks in the handler
        // report anything.
        qvhost::CommandWindowCapture quiet;
        qvhost::call(c.call.name, c.call.nlhs, args);
    } catch (const qvhost::HostError& error) {
        // Only a HostError counts as a refusal. GoogleTest reports an exception of another type as
        // a failure of the case.
        raised = true;
        EXPECT_TRUE(isSystemIdentifier(error.identifier())) << error.identifier() << ": " << error.message();
        EXPECT_FALSE(error.message().empty()) << error.identifier();
        // A zero byte inside the message would cut it short for every reader that takes it as a C
        // string.
        EXPECT_EQ(error.message().find('\0'), std::string::npos);
    }
    EXPECT_TRUE(raised) << c.what << " was accepted";
    // The labs meet here before the valid calls start, so the ring does not run while another lab
    // is still in its bad call.
    qvtest::worldBarrier();
    expectValidCallsWork();
}

// GoogleTest accepts only unique names of letters, digits and underscores. The index makes them
// unique even when different texts become the same after the replacement; the first case is
// "0_labSend_destination_with_text". The cast is needed because isalnum is undefined for negative
// char values.
std::string caseName(const ::testing::TestParamInfo<BadCase>& info) {
    std::string name = std::to_string(info.index) + "_";
    for (char ch : info.param.what) name += std::isalnum(static_cast<unsigned char>(ch)) ? ch : '_';
    return name;
}

INSTANTIATE_TEST_SUITE_P(Table, BadInput, ::testing::ValuesIn(badCases()), caseName);

// The lowest int lab index is refused like any other bad index (its
// conversion to a 0-based lab must not overflow).
std::vector<BadCase> lowestLabIndexCases() {
    const auto minimum = [] { return Array::scalar(-2147483648.0); };
    const auto nextLab = [] { return number(next()); };
    const auto anyData = [] { return Array::row({1, 2, 3}); };
    const auto tag = [] { return number(3); };
    return {
        {"labSendReceive destination -2^31", {"labSendReceive", 1, {minimum, nextLab, anyData, tag}}},
        {"labSendReceive source -2^31", {"labSendReceive", 1, {nextLab, minimum, anyData, tag}}},
        {"labBroadcast root -2^31", {"labBroadcast", 1, {minimum, anyData}}},
    };
}
// Runs the same test body on a second table. The prefix must differ from the one above to keep the
// full test names apart.
INSTANTIATE_TEST_SUITE_P(LowestLabIndex, BadInput, ::testing::ValuesIn(lowestLabIndexCases()), caseName);

// Arrays of every awkward kind travel as data and arrive unchanged.
TEST(BadInputData, AwkwardArraysTravelUnchanged) {
    QVTEST_REQUIRE_LABS(2);
    const double nan = std::numeric_limits<double>::quiet_NaN();
    std::vector<Array> values;
    // The checks below compare whole arrays and expect them to be equal, so the comparison of
    // Array has to take NaN as equal to NaN, unlike the == of double.
    values.push_back(Array::scalar(nan));
    values.push_back(Array::doubles({1, 3}, {nan, std::numeric_limits<double>::infinity(), -0.0}));
    values.push_back(Array::string("\xc3\xbc\xe2\x82\xac\xf0\x9f\x98\x80"));
    values.push_back(Array::string(""));
    values.push_back(Array::numeric(kyDOUBLE_CLASS, {0, 0}));
    // No elements, but three dimensions that have to survive the transfer.
    values.push_back(Array::numeric(kyINT16_CLASS, {3, 0, 2}));
    values.push_back(Array::numeric(kyUINT8_CLASS, {2, 3, 4, 5}));
    values.push_back(Array::cellArray({0, 0}));
    // One element without fields, the opposite of an empty struct array: there is something to
    // send although it has no contents.
    values.push_back(Array::structArray({}, {1, 1}));
    values.push_back(Array::complexScalar(nan, -1));
    // All 64 bits are set, which would not survive a conversion to double on the way.
    values.push_back(uint64Scalar(~std::uint64_t(0)));
    const int labs = qvtest::numLabs();
    const int previous = (me() + labs - 2) % labs + 1;
    // Every lab holds the same list, so what arrives can be compared with the local value and no
    // lab needs to be told what was sent.
    for (const Array& value : values) {
        qvhost::Received got;
        // The same order as in expectValidCallsWork, so that a send always finds a lab that is
        // ready to receive.
        if (me() % 2 == 1) {
            qvhost::labSend(value, next(), 2);
            got = qvhost::labReceive(previous, 2);
        } else {
            got = qvhost::labReceive(previous, 2);
            qvhost::labSend(value, next(), 2);
        }
        EXPECT_TRUE(got.data == value) << value << " arrived as " << got.data;
        // Sends to the next lab and receives from the previous one in a single call, so no order
        // between odd and even labs is needed. Its tag differs from that of the separate transfers
        // above.
        Array echoed = qvhost::labSendReceive(next(), previous, value, 4);
        EXPECT_TRUE(echoed == value) << value;
        // All labs take part: lab 1 as the root passes the value, the others name only the root
        // and get the value as the result.
        Array broadcast = me() == 1 ? qvhost::labBroadcast(1, value) : qvhost::labBroadcast(1);
        EXPECT_TRUE(broadcast == value) << value;
    }
}

// labBarrier takes any inputs and outputs; mpigateway's commands without
// arguments ignore extra ones.
TEST(BadInputAccepted, BarrierAndSimpleCommandsIgnoreExtraArguments) {
    QVTEST_REQUIRE_LABS(2);
    Array extra = Array::string("\xc3\xbc");
    // The barrier is a joint call, so every lab makes it with the same surplus arguments and must
    // come out of it without an error.
    EXPECT_NO_THROW(qvhost::call("labBarrier", 3, {extra, extra}));
    EXPECT_NO_THROW(qvhost::mpigateway("dddoff", {extra}, 2));
    // Being accepted is not enough: the ring transfer shows that the surplus arguments left
    // nothing behind that disturbs later calls.
    expectValidCallsWork();
}

}  // namespace
