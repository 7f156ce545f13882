// Arrays of every class and shape through the lab functions, in both method
// sets: point to point (one and several destinations, any source and tag),
// probing, broadcast, barriers and send-receive, plus what they report to
// the message log.
#include <mpi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <set>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#include "checking/checking.hpp"
#include "logging/logging.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

Array num(double value) { return Array::scalar(value); }
Array empty() { return Array::numeric(kyDOUBLE_CLASS, {0, 0}); }
Array row(const std::vector<double>& values) { return Array::doubles({1, values.size()}, values); }

template <class T>
Array numericOf(kyClassID classId) {
    // Six elements fill the 2x3 shape, and 127 is the largest value int8 can hold, so the same
    // list fits every class passed here without overflow.
    return Array::of<T>(classId, {2, 3}, std::vector<T>{T(1), T(2), T(3), T(4), T(5), T(127)});
}

// SetUp registers this class before each test body, and so before sampleArrays builds an object of
// it.
const char* const kObjectClass = "QvTestWidget";

// The same list on every lab: one array of each class and shape the packers
// distinguish.
std::vector<std::pair<std::string, Array>> sampleArrays() {
    // The order matters to the callers: EveryClassToOneLab derives its tags from the index, the
    // broadcast and ring tests step through by 5 and by 3, and SendReceiveHalves takes the last
    // entry as its large array. Inserting an entry changes which classes those strides reach.
    std::vector<std::pair<std::string, Array>> arrays;
    arrays.emplace_back("double scalar", num(3.25));
    arrays.emplace_back("double", numericOf<double>(kyDOUBLE_CLASS));
    arrays.emplace_back("single", numericOf<float>(kySINGLE_CLASS));
    arrays.emplace_back("int8", numericOf<std::int8_t>(kyINT8_CLASS));
    arrays.emplace_back("uint8", numericOf<std::uint8_t>(kyUINT8_CLASS));
    arrays.emplace_back("int16", numericOf<std::int16_t>(kyINT16_CLASS));
    arrays.emplace_back("uint16", numericOf<std::uint16_t>(kyUINT16_CLASS));
    arrays.emplace_back("int32", numericOf<std::int32_t>(kyINT32_CLASS));
    arrays.emplace_back("uint32", numericOf<std::uint32_t>(kyUINT32_CLASS));
    arrays.emplace_back("int64", numericOf<std::int64_t>(kyINT64_CLASS));
    arrays.emplace_back("uint64", numericOf<std::uint64_t>(kyUINT64_CLASS));
    arrays.emplace_back("int16 scalar", Array::scalar(kyINT16_CLASS, -7));
    arrays.emplace_back("double 0x3", Array::numeric(kyDOUBLE_CLASS, {0, 3}));
    arrays.emplace_back("int8 0x0", Array::numeric(kyINT8_CLASS, {0, 0}));
    arrays.emplace_back("uint32 4x0x2", Array::numeric(kyUINT32_CLASS, {4, 0, 2}));
    // Only the second and the last of the 55 dimensions are 2, giving 4 elements. Because the last
    // one is not 1, the dimension list cannot be shortened by dropping trailing ones.
    std::vector<kySize> dims55(55, 1);
    dims55[1] = 2;
    dims55[54] = 2;
    std::vector<double> values55 = {1, 2, 3, 4};
    arrays.emplace_back("55-d", Array::doubles(dims55, values55));
    arrays.emplace_back("complex", Array::complexDoubles({2, 2}, {1, 2, 3, 4}, {-1, -2, -3, -4}));
    arrays.emplace_back("complex scalar", Array::complexScalar(1, -1));
    // The second list holds column starts into the first: column 0 has 1.5 in row 0, column 1 is
    // empty (1 to 1), column 2 has 2.5 in row 2 and column 3 has 3.5 in row 1, counting from zero.
    arrays.emplace_back("sparse", Array::sparse(3, 4, {0, 2, 1}, {0, 1, 1, 2, 3}, {1.5, 2.5, 3.5}));
    arrays.emplace_back("logical", Array::logical({2, 2}, {true, false, true, true}));
    arrays.emplace_back("logical scalar", Array::logicalScalar(true));
    arrays.emplace_back("char", Array::string("hello, labs"));
    arrays.emplace_back("empty char", Array::string(""));
    std::vector<Array> cells;
    cells.push_back(num(1));
    cells.push_back(Array::string("two"));
    cells.push_back(Array::cellArray({0, 0}));
    arrays.emplace_back("cell", Array::cellRow(std::move(cells)));
    // Two elements with two fields, of which only a of the first and b of the second are assigned
    // below, so the transfer also has to cope with fields that were never set.
    Array record = Array::structArray({"a", "b"}, {1, 2});
    record.setField(0, "a", num(1));
    record.setField(1, "b", Array::string("bee"));
    arrays.emplace_back("struct", record.clone());
    Array properties = Array::structArray({"size"});
    properties.setField(0, "size", row({3, 4}));
    arrays.emplace_back("object", Array::object(kObjectClass, std::move(properties)));
    // Large enough to leave the eager protocol: the data message is matched
    // only once the receiver has posted its receive.
    std::vector<double> big(300000);
    // The pattern repeats every 1000 elements and is mostly fractional; 300000 doubles come to
    // 2,400,000 bytes of data.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = double(i % 1000) / 7;
    arrays.emplace_back("double 300000", Array::doubles({1, big.size()}, big));
    return arrays;
}

// One line per report.
class RecordingLogger : public MpiLogging {
public:
    // The vector is borrowed: it must outlive this logger, so a test has to replace the logger
    // before its local vector goes out of scope.
    explicit RecordingLogger(std::vector<std::string>* lines) : lines_(lines) {}
    void logMessage(int event, int kind, LabRank lab, int tag, std::uint64_t bytes) override {
        // The fields appear in parameter order, so event 0, kind 29999, lab 1, tag 5 and no bytes
        // give "m 0 29999 1 5 0". The expected strings below depend on this layout.
        lines_->push_back("m " + std::to_string(event) + " " + std::to_string(kind) + " " + std::to_string(lab) + " " +
                          std::to_string(tag) + " " + std::to_string(bytes));
    }
    void logSendReceive(int event, LabRank to, LabRank from, int tag, std::uint64_t sent,
                        std::uint64_t received) override {
        // The "sr" prefix keeps these seven-field lines apart from the "m" lines in the same
        // vector.
        lines_->push_back("sr " + std::to_string(event) + " " + std::to_string(to) + " " + std::to_string(from) + " " +
                          std::to_string(tag) + " " + std::to_string(sent) + " " + std::to_string(received));
    }

private:
    std::vector<std::string>* lines_;
};

// Every lab runs the same test body and picks its role from me(). The parameter chooses the method
// set, true for polling and false for blocking.
class LabFunctions : public ::testing::TestWithParam<bool> {
protected:
    void SetUp() override {
        qvhost::registerObjectClass(kObjectClass);
        // The setter takes the disabled state, hence the inversion: true passes 0 and leaves
        // detection on. The barrier comes after it, so no lab starts a transfer until all have
        // switched.
        setDeadlockDetectionDisabled(GetParam() ? 0 : 1);
        qvtest::worldBarrier();
    }
    void TearDown() override {
        // Puts back the disabled state whatever the parameter was, then waits so that no lab runs
        // ahead into the next test while another is still in this one.
        setDeadlockDetectionDisabled(1);
        qvtest::worldBarrier();
    }
    int me() const { return qvtest::labIndex(); }
    int n() const { return qvtest::numLabs(); }
};

TEST_P(LabFunctions, EveryClassToOneLab) {
    QVTEST_REQUIRE_LABS(2);
    const auto arrays = sampleArrays();
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        SCOPED_TRACE(arrays[i].first);
        // Each array gets its own tag, 10 for the first and 36 for the last of the 27, so a
        // receive can only match the array of the same index. Labs above 2 take no part.
        const int tag = int(i) + 10;
        if (me() == 1) {
            qvhost::labSend(arrays[i].second, 2, tag);
        } else if (me() == 2) {
            std::vector<Array> out = qvhost::call("labReceive", 3, {num(1), num(tag)});
            ASSERT_EQ(out.size(), 3u);
            EXPECT_EQ(out[0], arrays[i].second);
            EXPECT_EQ(out[1], num(1));
            EXPECT_EQ(out[2], num(tag));
        }
    }
}

TEST_P(LabFunctions, EveryClassToSeveralLabsWithDuplicates) {
    QVTEST_REQUIRE_LABS(2);
    std::vector<int> destinations;
    for (int lab = 2; lab <= n(); ++lab) destinations.push_back(lab);
    // Lab 2 is listed a second time, at the end: with three labs the list is {2, 3, 2}, with two
    // it is {2, 2}.
    destinations.push_back(2);
    const auto arrays = sampleArrays();
    for (std::size_t i = 0; i < arrays.size(); ++i) {
        SCOPED_TRACE(arrays[i].first);
        if (me() == 1) {
            // All arrays share tag 4, so the receivers rely on messages from one lab arriving in
            // the order they were sent.
            qvhost::labSend(arrays[i].second, destinations, 4);
        } else {
            const int times = me() == 2 ? 2 : 1;
            for (int k = 0; k < times; ++k) {
                qvhost::Received got = qvhost::labReceive(1, 4);
                EXPECT_EQ(got.data, arrays[i].second);
                EXPECT_EQ(got.source, 1);
                EXPECT_EQ(got.tag, 4);
            }
        }
    }
}

TEST_P(LabFunctions, AnySourceAnyTagGivesTheActualSourceAndTag) {
    QVTEST_REQUIRE_LABS(2);
    if (me() != 1) {
        // Both the tag and the first element carry the sender's number, so lab 3 sends tag 103 and
        // {3, 0.5}. The receiver can then check the reported source against two independent
        // values.
        qvhost::labSend(row({double(me()), 0.5}), 1, 100 + me());
    } else {
        std::set<int> sources;
        for (int k = 1; k < n(); ++k) {
            // With no inputs the receive accepts any source and any tag, so the senders may come
            // in any order.
            std::vector<Array> out = qvhost::call("labReceive", 3);
            ASSERT_EQ(out.size(), 3u);
            const int source = int(out[1].scalarValue());
            EXPECT_EQ(out[2], num(100 + source));
            EXPECT_EQ(out[0], row({double(source), 0.5}));
            sources.insert(source);
        }
        // As many distinct sources as receives means that no lab was reported twice. The set is
        // ordered, so its first element being 2 also rules out lab 1 itself.
        EXPECT_EQ(int(sources.size()), n() - 1);
        EXPECT_EQ(*sources.begin(), 2);
    }
    // Lab 1 gets here only after its wildcard receives are done. Without this barrier one of them
    // could take lab 2's next message in place of another lab's first.
    qvtest::worldBarrier();
    // With one output only the data comes back.
    if (me() == 2) qvhost::labSend(num(8), 1, 1);
    if (me() == 1) {
        std::vector<Array> out = qvhost::call("labReceive", 1);
        ASSERT_EQ(out.size(), 1u);
        EXPECT_EQ(out[0], num(8));
    }
}

TEST_P(LabFunctions, ProbeFoundAndNotFound) {
    QVTEST_REQUIRE_LABS(2);
    if (me() == 2) qvhost::labSend(row({1, 2}), 1, 7);
    if (me() == 1) {
        std::vector<Array> out;
        // The message is on its way; wait until the header shows.
        const double start = MPI_Wtime();
        // A probe answers at once even if nothing has arrived, so it is repeated until it finds
        // the message or 30 seconds have passed.
        do {
            out = qvhost::call("labProbe", 3, {num(2), num(7)});
        } while (!out[0].scalarValue() && MPI_Wtime() - start < 30);
        EXPECT_EQ(out[0], Array::logicalScalar(true));
        EXPECT_EQ(out[1], num(2));
        EXPECT_EQ(out[2], num(7));

        // Probing does not consume the message, so a second probe, now for any source and tag,
        // reports the same one.
        out = qvhost::call("labProbe", 3, {});
        EXPECT_EQ(out[0], Array::logicalScalar(true));
        EXPECT_EQ(out[1], num(2));
        EXPECT_EQ(out[2], num(7));

        // Nothing was sent with tag 8, so the waiting message with tag 7 must not match, and
        // source and tag come back as empty doubles.
        out = qvhost::call("labProbe", 3, {num(2), num(8)});
        EXPECT_EQ(out[0], Array::logicalScalar(false));
        EXPECT_EQ(out[1], empty());
        EXPECT_EQ(out[2], empty());
        EXPECT_EQ(out[1].classId(), kyDOUBLE_CLASS);

        // The receive removes the message, after which even a probe for any tag from lab 2 finds
        // nothing.
        EXPECT_EQ(qvhost::labReceive(2, 7).data, row({1, 2}));
        out = qvhost::call("labProbe", 3, {num(2)});
        EXPECT_EQ(out[0], Array::logicalScalar(false));
    }
}

TEST_P(LabFunctions, BroadcastFromEveryRoot) {
    const auto arrays = sampleArrays();
    for (int root = 1; root <= n(); ++root) {
        // Every lab must make the same sequence of broadcasts. The step of 5 picks six arrays per
        // root: double scalar, int16, uint64, 55-d, logical scalar and object.
        for (std::size_t i = 0; i < arrays.size(); i += 5) {
            SCOPED_TRACE(arrays[i].first + " from lab " + std::to_string(root));
            const Array& data = arrays[i].second;
            Array got;
            if (me() == root) {
                got = qvhost::labBroadcast(root, data);
                // The root's result shares the input's data.
                EXPECT_EQ(got.data<void>(), data.data<void>());
            } else {
                // A second input elsewhere is ignored.
                got = std::move(qvhost::call("labBroadcast", 1, {num(root), num(99)})[0]);
            }
            EXPECT_EQ(got, data);
        }
    }
}

TEST_P(LabFunctions, BarrierTakesAnyArguments) {
    // A barrier completes only when all labs enter it, so each lab has to make the same four
    // calls, including the one with surplus arguments below.
    for (int k = 0; k < 3; ++k) qvhost::labBarrier();
    EXPECT_NO_THROW(qvhost::call("labBarrier", 2, {num(1), Array::string("x")}));
}

TEST_P(LabFunctions, SendReceiveRingShift) {
    QVTEST_REQUIRE_LABS(2);
    // Each lab sends to the next and receives from the previous, wrapping round: of three labs,
    // lab 3 sends to 3 % 3 + 1 = 1, and lab 1 receives from (1 + 3 - 2) % 3 + 1 = 3. Adding n()
    // keeps the remainder from going negative for lab 1.
    const int destination = me() % n() + 1;
    const int source = (me() + n() - 2) % n() + 1;
    const auto arrays = sampleArrays();
    for (std::size_t i = 0; i < arrays.size(); i += 3) {
        SCOPED_TRACE(arrays[i].first);
        // All labs hold equal arrays, so the result can be compared with the local copy, but that
        // does not show who sent it. The last check, which sends the lab number, does.
        EXPECT_EQ(qvhost::labSendReceive(destination, source, arrays[i].second, 3), arrays[i].second);
    }
    EXPECT_EQ(qvhost::labSendReceive(destination, source, num(me())), num(source));
}

TEST_P(LabFunctions, SendReceiveHalves) {
    QVTEST_REQUIRE_LABS(2);
    // Neither half: no communication, an empty double.
    EXPECT_EQ(qvhost::call("labSendReceive", 1, {empty(), empty(), num(1)})[0], empty());
    // The list is a temporary, so the large array is cloned out of it before it goes away.
    const Array big = sampleArrays().back().second.clone();
    if (me() == 1) {
        // Send only: the empty double once the partner has taken the data.
        EXPECT_EQ(qvhost::call("labSendReceive", 1, {num(2), empty(), big})[0], empty());
    } else if (me() == 2) {
        // Receive only.
        EXPECT_EQ(qvhost::call("labSendReceive", 1, {empty(), num(1), num(0)})[0], big);
    }
}

TEST_P(LabFunctions, ReportsToTheMessageLog) {
    QVTEST_REQUIRE_LABS(3);
    std::vector<std::string> lines;
    setLogger(new RecordingLogger(&lines));
    if (me() == 1) {
        // The total (data and header, to both labs) is split evenly.
        qvhost::labSend(Array::numeric(kyUINT8_CLASS, {1, 1001}), {2, 3}, 5);
        // An empty destination list and a probe must add no lines; the expected list below has
        // none for them.
        qvhost::labSend(num(1), std::vector<int>{}, 5);
        qvhost::labProbe();
    } else if (me() <= 3) {
        qvhost::labReceive(1, 5);
    }
    qvhost::labBarrier();
    qvhost::labBroadcast(1, num(2));
    // A send-receive of a lab with itself must not be logged either.
    qvhost::labSendReceive(me(), me(), num(1));
    logToStdout();  // the manager owns the recording sink; replace it

    std::vector<std::string> expected;
    if (me() == 1) {
        // Stops the test before lines[2] is read if too few lines were recorded.
        ASSERT_GE(lines.size(), 4u);
        const std::string done = "m 2 29999 1 5 ";
        ASSERT_EQ(lines[2].rfind(done, 0), 0u) << lines[2];
        // The header's length is not fixed here, so the byte count is read from the log and
        // checked against a range. Halving two data parts and two headers leaves 1001 plus one
        // header for each lab.
        const std::uint64_t each = std::stoull(lines[2].substr(done.size()));
        EXPECT_GT(each, 1001u);
        EXPECT_LE(each, 1001u + 512u);  // at most a full header more
        // Logged labs count from zero, so labs 2 and 3 appear as 1 and 2. Both starts come before
        // both ends, and the two ends must carry the same byte count.
        expected = {"m 0 29999 1 5 0", "m 0 29999 2 5 0", lines[2], "m 2 29999 2 5 " + std::to_string(each)};
    } else if (me() <= 3) {
        expected = {"m 0 30000 0 5 0", "m 1 30000 0 5 0"};
        // Header and data bytes, whatever the header's length.
        ASSERT_GE(lines.size(), 3u);
        EXPECT_EQ(lines[2].rfind("m 2 30000 0 5 ", 0), 0u) << lines[2];
        EXPECT_GT(std::stoull(lines[2].substr(std::string("m 2 30000 0 5 ").size())), 1001u);
        // This line has been checked on its own because its byte count varies; removing it lets
        // the rest be compared exactly.
        lines.erase(lines.begin() + 2);
    }
    // The barrier and the broadcast each give a start and an end on every lab, so for labs above 3
    // these four lines are the whole log.
    for (const char* line : {"m 0 30001 0 0 0", "m 2 30001 0 0 0", "m 0 30002 0 0 0", "m 2 30002 0 0 0"}) {
        expected.push_back(line);
    }
    EXPECT_EQ(lines, expected);
}

TEST_P(LabFunctions, SendReceiveReportsBothByteCounts) {
    QVTEST_REQUIRE_LABS(2);
    // Further labs leave before a recorder is installed and meet the others again at the barrier
    // in TearDown.
    if (me() > 2) return;
    std::vector<std::string> lines;
    setLogger(new RecordingLogger(&lines));
    // Maps 1 to 2 and 2 to 1, so the same code serves both partners.
    const int other = 3 - me();
    qvhost::labSendReceive(other, other, Array::numeric(kyUINT8_CLASS, {1, 2000}), 9);
    logToStdout();
    // The start, the header's arrival (reported by the receive) and the end.
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0], "sr 0 " + std::to_string(other - 1) + " " + std::to_string(other - 1) + " 9 0 0");
    EXPECT_EQ(lines[1], "m 1 30000 " + std::to_string(other - 1) + " 9 0");
    // The end line is parsed rather than compared because its byte counts include the header. Both
    // labs send an array of the same class and size, so the two counts must agree.
    std::istringstream done(lines[2]);
    std::string kind;
    int event, to, from, tag;
    std::uint64_t sent, received;
    done >> kind >> event >> to >> from >> tag >> sent >> received;
    EXPECT_EQ(event, 2);
    EXPECT_GT(sent, 2000u);
    EXPECT_EQ(sent, received);
}

INSTANTIATE_TEST_SUITE_P(BothMethodSets, LabFunctions, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Polling" : "Blocking";
                         });

}  // namespace
