// The log sinks' record lines, sink changes and the session end's return to
// no output. Runs on every lab of the job; each lab checks its own lines,
// whose prefix carries its lab index. The test main has started a session.
#include <mpi.h>

#include <gtest/gtest.h>
#include <unistd.h>

#include <cctype>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include "comms/lab_communicators.hpp"
#include "logging/detail/sinks.hpp"
#include "logging/logging.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"
#include "tests/support/output_capture.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;

std::string prefix() {
    // An int needs at most 11 characters, so with the colon, the blank and the terminator 14 bytes
    // suffice. Lab 1 gives "  1: ", padded to three places.
    char text[16];
    std::snprintf(text, sizeof text, "%3d: ", qvtest::labIndex());
    return text;
}

// "YYYY/MM/DD hh:mm:ss " (local time).
bool isLocalTimeStamp(const std::string& text) {
    // Each 'd' stands for one digit and every other character must match itself. Only the shape is
    // checked, so a month of 99 would pass.
    const std::string shape = "dddd/dd/dd dd:dd:dd ";
    if (text.size() != shape.size()) return false;
    for (std::size_t i = 0; i < shape.size(); ++i) {
        // The cast keeps isdigit defined for bytes that are negative as plain char.
        if (shape[i] == 'd' ? !std::isdigit(static_cast<unsigned char>(text[i])) : text[i] != shape[i]) return false;
    }
    return true;
}

// Each line of text is prefix + a local time stamp + the next body.
void expectStampedLines(const std::string& text, const std::vector<std::string>& bodies) {
    // Start of the line not yet checked; it moves past each line break, so the bodies must come in
    // the order of the lines.
    std::size_t at = 0;
    for (const std::string& body : bodies) {
        const std::size_t end = text.find('\n', at);
        // A failed ASSERT leaves only this helper, not the test that called it, so callers go on
        // after a mismatch.
        ASSERT_NE(end, std::string::npos) << text;
        const std::string line = text.substr(at, end - at);
        // Ten characters of date, a blank, eight of time and a blank.
        const std::size_t stampLength = 20;
        // Checked before the line is cut up, so that the offsets used below lie within it.
        ASSERT_EQ(line.size(), prefix().size() + stampLength + body.size()) << line;
        EXPECT_EQ(line.substr(0, prefix().size()), prefix()) << line;
        EXPECT_TRUE(isLocalTimeStamp(line.substr(prefix().size(), stampLength))) << line;
        EXPECT_EQ(line.substr(prefix().size() + stampLength), body) << line;
        at = end + 1;
    }
    // Fails when text is left over after the last expected body, such as an extra record.
    EXPECT_EQ(at, text.size()) << text;
}

// A sink that keeps what it is given, to see the calls in their order.
class RecordingSink : public StreamMpiLogging {
public:
    // Without time stamps by default, so that the recorded text can be compared exactly.
    explicit RecordingSink(bool withTimeStamps = false) : StreamMpiLogging(withTimeStamps) {}
    // The text is copied into a string, so the record does not depend on the caller's buffer after
    // the call.
    void write(const char* text) override { calls.push_back(std::string("write:") + text); }
    void flush() override { calls.push_back("flush"); }
    std::vector<std::string> calls;
};

// Every test starts with a null sink and logging off, as after a session
// start, and leaves it so.
class LogSinks : public ::testing::Test {
protected:
    void SetUp() override { reset(); }
    void TearDown() override {
        reset();
        // The feature belongs to the host and outlives the sink. Left at 1, it would make later
        // stamped lines carry the MPI clock instead of local time.
        qvhost::setFeature("MPIDetailedLogging", 0);
    }
    static void reset() {
        setLogger(new NullLogging());
        // Needed after every setLogger, because a new sink takes over the on/off state of the one
        // it replaces.
        getLogger()->setEnabled(false);
    }
    // A file path in a fresh folder of this lab's own.
    std::string tempPath(const std::string& name) {
        // The folder is made on the first call and shared by later calls of the same test.
        if (folder_.empty()) {
            // A writable array, since mkdtemp replaces the X characters in place.
            char pattern[] = "/tmp/qvmpi-log-XXXXXX";
            folder_ = mkdtemp(pattern);
        }
        return folder_ + "/" + name;
    }
    // Runs after TearDown, which has already replaced a file sink and so closed its file before
    // the folder is removed.
    ~LogSinks() override {
        if (!folder_.empty()) std::filesystem::remove_all(folder_);
    }

private:
    std::string folder_;
};

// One logMessage call and the line it must give. Ranks are 0-based here but print as lab indices
// from 1, so lab 2 appears as "dest: 3".
struct MessageCase {
    int event;
    int kind;
    LabRank lab;
    int tag;
    std::uint64_t bytes;
    const char* text;  // after the prefix, before the line break
};

// Tag -1 and kAnyLab print as ANY, kNoLab as []. Byte counts appear only in the done lines of
// sends and receives: the finished broadcast is given 800 bytes and a tag, yet prints just its
// root.
const MessageCase kMessageCases[] = {
    {LogStarted, LogSend, 2, 7, 0, "Send - dest: 3, tag: 7"},
    {LogDone, LogSend, 2, 7, 800, "Send - dest: 3, tag: 7, bytes: 800 - done"},
    {LogStarted, LogReceive, kAnyLab, -1, 0, "Receive - src: ANY, tag: ANY"},
    {LogHeaderComplete, LogReceive, 0, 7, 0, "Receive - src: 1, tag: 7 - header complete"},
    {LogDone, LogReceive, 0, 7, 800, "Receive - src: 1, tag: 7, bytes: 800 - done"},
    {LogStarted, LogBroadcast, 0, 0, 0, "Broadcast - root: 1"},
    {LogDone, LogBroadcast, 0, 5, 800, "Broadcast - root: 1 - done"},
    {LogStarted, LogBarrier, 0, 0, 0, "Barrier"},
    {LogDone, LogBarrier, 3, 9, 64, "Barrier - done"},
    {LogStarted, LogSend, kNoLab, 0, 0, "Send - dest: [], tag: 0"},
    {LogDone, LogReceive, 1, 268435455, 0, "Receive - src: 2, tag: 268435455, bytes: 0 - done"},
    // Byte counts above 2^31 and 2^32 print in full.
    {LogDone, LogSend, 1, 1, 3000000000ull, "Send - dest: 2, tag: 1, bytes: 3000000000 - done"},
    {LogDone, LogReceive, 1, 1, 5000000000ull, "Receive - src: 2, tag: 1, bytes: 5000000000 - done"},
    {LogDone, LogSend, 1, 1, 18446744073709551615ull, "Send - dest: 2, tag: 1, bytes: 18446744073709551615 - done"},
    // Unknown kinds have no body; unknown events no event text and no bytes.
    {LogDone, 12345, 1, 1, 1, " - done"},
    {7, LogSend, 1, 1, 99, "Send - dest: 2, tag: 1"},
};

// The combined form has two peers, both 0-based ranks, and a separate byte count for each
// direction, while the tag is shared.
struct SendReceiveCase {
    int event;
    LabRank to;
    LabRank from;
    int tag;
    std::uint64_t sent;
    std::uint64_t received;
    const char* text;
};

// The last case sends 3000000000 bytes, which does not fit a signed 32-bit number, and receives
// 4294967296, which is 2^32 and would print as 0 if cut to 32 bits. Ranks 2 and 3 print as 3 and
// 4.
const SendReceiveCase kSendReceiveCases[] = {
    {LogStarted, 1, 0, 4, 0, 0, "SendReceive - to: 2, from: 1, tag: 4"},
    {LogHeaderComplete, kNoLab, kAnyLab, -1, 0, 0, "SendReceive - to: [], from: ANY, tag: ANY - header complete"},
    {LogDone, 1, kNoLab, 4, 100, 0, "SendReceive - to: 2, bytes: 100, from: [], bytes: 0, tag: 4 - done"},
    {LogDone, 2, 3, 0, 3000000000ull, 4294967296ull,
     "SendReceive - to: 3, bytes: 3000000000, from: 4, bytes: 4294967296, tag: 0 - done"},
};

TEST_F(LogSinks, StdoutLinesAreExactForEveryKindAndEvent) {
    logToStdout();
    getLogger()->setEnabled(true);
    std::string expected;
    qvtest::StdoutCapture capture;
    for (const MessageCase& c : kMessageCases) {
        getLogger()->logMessage(c.event, c.kind, c.lab, c.tag, c.bytes);
        expected += prefix() + c.text + "\n";
    }
    for (const SendReceiveCase& c : kSendReceiveCases) {
        getLogger()->logSendReceive(c.event, c.to, c.from, c.tag, c.sent, c.received);
        expected += prefix() + c.text + "\n";
    }
    // One comparison of the whole output also catches missing, extra or reordered lines.
    EXPECT_EQ(capture.finish(), expected);
}

TEST_F(LogSinks, EachRecordIsOneWriteThenAFlushAndNothingWhileOff) {
    // The raw pointer stays usable because this sink remains installed until TearDown replaces it.
    auto* sink = new RecordingSink();
    setLogger(sink);  // installed switched off, which flushes
    EXPECT_EQ(sink->calls, std::vector<std::string>{"flush"});
    // Drops the flush of the installation, so that the next check sees only what the two log calls
    // cause.
    sink->calls.clear();
    sink->logMessage(LogStarted, LogSend, 2, 7, 0);
    sink->logSendReceive(LogStarted, 1, 0, 4, 0, 0);
    EXPECT_TRUE(sink->calls.empty());

    sink->setEnabled(true);
    sink->logMessage(LogStarted, LogSend, 2, 7, 0);
    sink->logSendReceive(LogStarted, 1, 0, 4, 0, 0);
    // Text and line break arrive in a single write, followed by a flush, so each record gives
    // exactly two entries.
    const std::vector<std::string> expected = {"write:" + prefix() + "Send - dest: 3, tag: 7\n", "flush",
                                               "write:" + prefix() + "SendReceive - to: 2, from: 1, tag: 4\n", "flush"};
    EXPECT_EQ(sink->calls, expected);

    sink->calls.clear();
    sink->setEnabled(false);  // switching off flushes
    EXPECT_EQ(sink->calls, std::vector<std::string>{"flush"});
}

TEST_F(LogSinks, TimeStampsAreLocalTimeOrTheMpiClock) {
    // The command window and file sinks stamp their lines.
    logToCmdWindow();
    getLogger()->setEnabled(true);
    {
        // Each capture sits in a block of its own, so that it is gone before the next one starts.
        qvhost::CommandWindowCapture window;
        getLogger()->logMessage(LogDone, LogBroadcast, 0, 0, 0);
        expectStampedLines(window.finish(), {"Broadcast - root: 1 - done"});
    }
    // Set after the sink was installed: the same sink must switch its stamp from local time to
    // MPI_Wtime without being replaced.
    qvhost::setFeature("MPIDetailedLogging", 1);
    {
        qvhost::CommandWindowCapture window;
        // The two readings around the call bound the stamp that the sink may print.
        const double before = MPI_Wtime();
        getLogger()->logMessage(LogStarted, LogBarrier, 0, 0, 0);
        const double after = MPI_Wtime();
        const std::string text = window.finish();
        // prefix, the clock in a field of at least 17 with six decimals, a blank, the body
        const std::string body = " Barrier\n";
        // Ensures that the clock field is not empty and that the unsigned subtraction which cuts
        // it out below cannot wrap.
        ASSERT_GT(text.size(), prefix().size() + body.size()) << text;
        ASSERT_EQ(text.substr(0, prefix().size()), prefix()) << text;
        ASSERT_EQ(text.substr(text.size() - body.size()), body) << text;
        const std::string field = text.substr(prefix().size(), text.size() - prefix().size() - body.size());
        EXPECT_GE(field.size(), 17u) << text;
        const std::size_t point = field.find('.');
        ASSERT_NE(point, std::string::npos) << text;
        // Counts the digits after the point. In a 17-character field ending in "12345.678901" the
        // point is at index 10, and 17 - 10 - 1 = 6.
        EXPECT_EQ(field.size() - point - 1, 6u) << text;
        // Rules out letters, signs and exponents, which atof would partly accept or silently stop
        // at.
        EXPECT_EQ(field.find_first_not_of(" 0123456789."), std::string::npos) << text;
        const double stamp = std::atof(field.c_str());
        // The printed value is rounded to six decimals and may fall slightly outside the two
        // readings, hence the tolerance of one microsecond.
        EXPECT_GE(stamp, before - 1e-6);
        EXPECT_LE(stamp, after + 1e-6);
    }
    // The standard-output sink never stamps.
    logToStdout();
    qvtest::StdoutCapture capture;
    getLogger()->logMessage(LogStarted, LogBarrier, 0, 0, 0);
    EXPECT_EQ(capture.finish(), prefix() + "Barrier\n");
}

TEST_F(LogSinks, TheDetailedLoggingFeatureIsRegisteredWithTheHost) {
    // Removes a registration left by earlier sinks; otherwise the check after logToStdout would
    // prove nothing.
    qvhost::clearFeatures();
    EXPECT_FALSE(qvhost::featureValue("MPIDetailedLogging").has_value());
    logToStdout();  // every text sink registers it when it is missing
    // An empty optional is not equal to 0, so this checks both that the feature exists and that
    // its starting value is 0.
    EXPECT_EQ(qvhost::featureValue("MPIDetailedLogging"), 0);
    qvhost::setFeature("MPIDetailedLogging", 3);
    // The host's value comes back as it is, not reduced to on or off, and a later change is seen
    // without a new sink.
    EXPECT_EQ(getDetailedLogging(), 3);
    qvhost::setFeature("MPIDetailedLogging", 0);
    EXPECT_EQ(getDetailedLogging(), 0);
}

TEST_F(LogSinks, ChangingTheSinkKeepsTheOnOffState) {
    // The state is carried over while on through two changes and while off through a third, so
    // neither value can pass merely as a default of new sinks.
    getLogger()->setEnabled(true);
    logToStdout();
    EXPECT_TRUE(getLogger()->isEnabled());
    logToCmdWindow();
    EXPECT_TRUE(getLogger()->isEnabled());
    getLogger()->setEnabled(false);
    logToProfiler();
    EXPECT_FALSE(getLogger()->isEnabled());

    // Installing the current sink again keeps it alive.
    MpiLogging* sink = getLogger();
    setLogger(sink);
    EXPECT_EQ(getLogger(), sink);
    // Uses the old pointer after the reinstall; had setLogger deleted the sink it was replacing,
    // this would touch freed memory.
    sink->setEnabled(true);
    EXPECT_TRUE(getLogger()->isEnabled());
}

// Counts this process's open descriptors for a file by following the links in /proc/self/fd, which
// ties the check to Linux. The path must be absolute and free of symbolic links, as the link
// targets are compared with it as text.
int openDescriptorsOn(const std::string& path) {
    int count = 0;
    for (const auto& entry : std::filesystem::directory_iterator("/proc/self/fd")) {
        std::error_code error;
        // The overload with an error code does not throw, so an entry that cannot be read is
        // skipped instead of ending the test.
        const auto target = std::filesystem::read_symlink(entry.path(), error);
        if (!error && target == path) ++count;
    }
    return count;
}

TEST_F(LogSinks, TheFileSinkTruncatesWritesStampedLinesAndClosesWhenReplaced) {
    const std::string path = tempPath("messages.log");
    {
        // Fills the file first, so that an append or an untouched file would be noticed after
        // logToFile.
        std::FILE* old = std::fopen(path.c_str(), "w");
        std::fputs("old content that must go\n", old);
        std::fclose(old);
    }
    logToFile(path.c_str());
    EXPECT_EQ(openDescriptorsOn(path), 1);
    EXPECT_EQ(qvtest::readFile(path), "");  // truncated when opened
    getLogger()->setEnabled(true);
    getLogger()->logMessage(LogStarted, LogSend, 2, 7, 0);
    getLogger()->logMessage(LogDone, LogSend, 2, 7, 800);
    // Each record is flushed: the file holds it while the sink is open.
    const std::vector<std::string> bodies = {"Send - dest: 3, tag: 7", "Send - dest: 3, tag: 7, bytes: 800 - done"};
    expectStampedLines(qvtest::readFile(path), bodies);

    logToStdout();
    // Replacing the sink must close the descriptor, and the contents must stay the same two lines
    // afterwards.
    EXPECT_EQ(openDescriptorsOn(path), 0);
    expectStampedLines(qvtest::readFile(path), bodies);
}

TEST_F(LogSinks, AFileThatCannotBeOpenedLeavesThePreviousSink) {
    logToCmdWindow();
    getLogger()->setEnabled(true);
    MpiLogging* previous = getLogger();
    // The parent folder does not exist, so opening fails even for a user whom file permissions
    // would not stop.
    const std::string path = tempPath("no-such-folder/messages.log");
    qvtest::expectHostError([&] { logToFile(path.c_str()); }, "kelmor:mpiLogging:failedtoopenlogfile",
                            "Failed to open MPI logging file \"" + path + "\" for writing");
    // The file has to be opened before the current sink is given up; in the other order a failure
    // would leave no sink to return to.
    EXPECT_EQ(getLogger(), previous);
    EXPECT_TRUE(getLogger()->isEnabled());
    qvhost::CommandWindowCapture window;
    getLogger()->logMessage(LogStarted, LogBarrier, 0, 0, 0);
    // Only the end of the line is looked for, since its prefix and time stamp are not the point
    // here.
    EXPECT_NE(window.finish().find("Barrier\n"), std::string::npos);
}

TEST_F(LogSinks, ASessionEndReturnsToNoOutputWithLoggingOff) {
    logToStdout();
    getLogger()->setEnabled(true);
    // Forgets the calls made up to now, so that the exact list below holds only what the session
    // end causes.
    qvhost::clearMpiprofileCalls();

    qvhost::sessionEnd();
    EXPECT_NE(dynamic_cast<NullLogging*>(getLogger()), nullptr);
    EXPECT_FALSE(getLogger()->isEnabled());
    EXPECT_EQ(qvhost::mpiprofileCalls(), std::vector<std::string>{"reset"});

    // "logon" alone produces nothing until a sink is chosen.
    getLogger()->setEnabled(true);
    {
        qvtest::StdoutCapture capture;
        qvhost::CommandWindowCapture window;
        getLogger()->logMessage(LogStarted, LogSend, 1, 0, 0);
        getLogger()->logSendReceive(LogDone, 1, 0, 0, 8, 8);
        EXPECT_EQ(window.finish(), "");
        EXPECT_EQ(capture.finish(), "");
    }
    // Starts a session again for the tests that follow, then waits until every lab has got this
    // far.
    qvhost::sessionStart();
    qvtest::worldBarrier();
}

}  // namespace
