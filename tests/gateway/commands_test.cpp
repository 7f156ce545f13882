// The mpigateway command table, each command's argument rules and effects,
// and the session defaults restored at every session start. Runs on the test
// MPI layer so that the MPI calls behind a command can be counted. The test
// main has started a session.
#include <mpi.h>

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "checking/checking.hpp"
#include "comms/communicators.hpp"
#include "comms/lab_communicators.hpp"
#include "front/commands.hpp"
#include "front/session_defaults.hpp"
#include "gateway/base/parallel_listener.hpp"
#include "logging/detail/sinks.hpp"
#include "logging/logging.hpp"
#include "methods/methods.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"
#include "tests/support/mpi_call_counts.hpp"
#include "tests/support/mpi_test.hpp"
#include "tests/support/output_capture.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

// Passes the argument list on as it is, with the command word as its first element. The tests can
// so leave the word out or put a number in its place, which qvhost::mpigateway, taking the word as
// a separate parameter, does not allow.
std::vector<Array> gateway(const std::vector<qvhost::ArgRef>& args, int nlhs = 0) {
    return qvhost::call("mpigateway", nlhs, args);
}

// The comparison runs over the length of the table's word, so "logprofile" selects logprof, while
// "logpro" is too short for it. Case counts and leading blanks are not skipped.
TEST(CommandTable, ATextSelectsTheFirstWordItBeginsWith) {
    const struct {
        const char* text;
        GatewayCommand code;
    } cases[] = {
        {"abort", GatewayCommand::Abort},
        {"abortnow", GatewayCommand::Abort},
        {"openport", GatewayCommand::OpenPort},
        {"servaccept", GatewayCommand::ServAccept},
        {"clientconn", GatewayCommand::ClientConn},
        {"dddon", GatewayCommand::DddOn},
        {"dddoff", GatewayCommand::DddOff},
        {"dddoffx", GatewayCommand::DddOff},
        {"dddo", GatewayCommand::NoMatch},
        {"logon", GatewayCommand::LogOn},
        {"logoff", GatewayCommand::LogOff},
        {"logprof", GatewayCommand::LogProf},
        {"logprofile", GatewayCommand::LogProf},
        {"logpro", GatewayCommand::NoMatch},
        {"logfname", GatewayCommand::LogFname},
        {"logstdout", GatewayCommand::LogStdout},
        {"logcmdwindow", GatewayCommand::LogCmdWindow},
        {"desiredlabordering", GatewayCommand::DesiredLabOrdering},
        {"desiredlab", GatewayCommand::NoMatch},
        {"setidle", GatewayCommand::SetIdle},
        {"setrunning", GatewayCommand::SetRunning},
        {"progress", GatewayCommand::Progress},
        {"progress2", GatewayCommand::Progress},
        {"ABORT", GatewayCommand::NoMatch},
        {"", GatewayCommand::NoMatch},
        {" abort", GatewayCommand::NoMatch},
    };
    for (const auto& c : cases) EXPECT_EQ(lookUpGatewayCommand(c.text), c.code) << '"' << c.text << '"';
}

TEST(CommandArguments, BadCommandsAndArgumentsAreRefused) {
    const std::string badFirst = "The first argument to mpigateway must be a char array";
    // A missing first argument and one that is not text share one message.
    qvtest::expectHostError([] { gateway({}); }, "kelmor:mpigateway:badarg", badFirst);
    const Array four = Array::scalar(4);
    qvtest::expectHostError([&] { gateway({four}); }, "kelmor:mpigateway:badarg", badFirst);
    // The message quotes the text as it was given, so the empty command appears in it as "".
    for (const char* text : {"dddo", "logpro", "", "ABORT"}) {
        const Array command = Array::string(text);
        qvtest::expectHostError([&] { gateway({command}); }, "kelmor:mpigateway:badarg",
                                std::string("UNKNOWN command \"") + text + "\" supplied to mpigateway");
    }

    // (Arguments are held in named arrays: an ArgRef does not own what it names.)
    const std::string badPort = "Invalid arguments for MPI communicator manipulation";
    const Array servaccept = Array::string("servaccept"), clientconn = Array::string("clientconn");
    const Array port = Array::string("some port"), two = Array::scalar(2), one = Array::scalar(1);
    const Array twoText = Array::string("2"), half = Array::scalar(1.5);
    // The rows hold, in order: text where a number belongs, a missing number, a number where the
    // port belongs, one argument too many, a number that is not whole, and no arguments at all.
    // All end in the openportfailed identifier, although the commands are servaccept and
    // clientconn.
    const std::vector<std::vector<qvhost::ArgRef>> badPortCalls = {
        {servaccept, port, twoText},  {servaccept, port},       {servaccept, one, two},
        {clientconn, port, two, two}, {clientconn, port, half}, {clientconn},
    };
    for (const auto& args : badPortCalls) {
        qvtest::expectHostError([&] { gateway(args); }, "kelmor:mpigateway:openportfailed", badPort);
    }

    const std::string badFile = "Unexpected arguments when setting logging to a file";
    const Array logfname = Array::string("logfname"), file = Array::string("a.log"), b = Array::string("b");
    // In turn: no file name, a number as the name, and one argument too many.
    for (const auto& args :
         std::vector<std::vector<qvhost::ArgRef>>{{logfname}, {logfname, one}, {logfname, file, b}}) {
        qvtest::expectHostError([&] { gateway(args); }, "kelmor:mpigateway:badarg", badFile);
    }

    const Array ordering = Array::string("desiredlabordering");
    const Array order = Array::row({1});
    qvtest::expectTooManyInputs([&] { gateway({ordering, order, order}); });
    qvtest::expectNotEnoughInputs([&] { gateway({ordering}); });
    // Nothing was changed by the refusals.
    EXPECT_NE(dynamic_cast<NullLogging*>(getLogger()), nullptr);
}

TEST(Commands, DeadlockDetectionSwitchesTheMethodSet) {
    // A precondition: with detection already on, the change made by dddon could not be seen.
    ASSERT_TRUE(isDeadlockDetectionDisabled());
    EXPECT_EQ(currentMethods(), blockingMethods());
    qvhost::mpigateway("dddon");
    EXPECT_FALSE(isDeadlockDetectionDisabled());
    EXPECT_EQ(currentMethods(), pollingMethods());
    qvhost::mpigateway("dddoffx");
    EXPECT_TRUE(isDeadlockDetectionDisabled());
    EXPECT_EQ(currentMethods(), blockingMethods());
}

// The choice of sink and the on/off state are separate. logstdout leaves logging off, logon
// switches it on, and logcmdwindow then replaces the sink while the new one is on from the start.
TEST(Commands, LogCommandsChooseTheSinkAndSwitchItOnAndOff) {
    qvhost::mpigateway("logstdout");
    EXPECT_NE(dynamic_cast<StdoutLogging*>(getLogger()), nullptr);
    EXPECT_FALSE(getLogger()->isEnabled());
    qvhost::mpigateway("logon");
    EXPECT_TRUE(getLogger()->isEnabled());
    qvhost::mpigateway("logcmdwindow");
    EXPECT_NE(dynamic_cast<CmdWindowLogging*>(getLogger()), nullptr);
    EXPECT_TRUE(getLogger()->isEnabled());
    qvhost::mpigateway("logprofile");
    EXPECT_NE(dynamic_cast<ProfileLogger*>(getLogger()), nullptr);
    qvhost::mpigateway("logoff");
    EXPECT_FALSE(getLogger()->isEnabled());
    // mkstemp writes the final name over the X's, so this has to be a writable array and not a
    // pointer to a literal. Only the unique name is wanted, hence the close right after.
    char path[] = "/tmp/qvmpi-commands-XXXXXX";
    const int fd = mkstemp(path);
    close(fd);
    qvhost::mpigateway("logfname", {Array::string(path)});
    EXPECT_NE(dynamic_cast<FileLogging*>(getLogger()), nullptr);
    // The folder in this path does not exist, so opening fails whatever rights the user has.
    const std::string missing = std::string(path) + ".d/x.log";
    qvtest::expectHostError([&] { qvhost::mpigateway("logfname", {Array::string(missing)}); },
                            "kelmor:mpiLogging:failedtoopenlogfile",
                            "Failed to open MPI logging file \"" + missing + "\" for writing");
    // A failed logfname must leave the earlier sink in place; the new file has to be open before
    // the old logger is given up.
    EXPECT_NE(dynamic_cast<FileLogging*>(getLogger()), nullptr);
    qvhost::mpigateway("logstdout");
    unlink(path);
    // Puts back the kind of logger that the test of the refused commands expects to find.
    setLogger(new NullLogging());
}

TEST(Commands, TheLabFunctionsReportToTheChosenSink) {
    qvhost::mpigateway("logstdout");
    qvhost::mpigateway("logon");
    char prefix[16];
    // The lab number is padded to three places: lab 2 writes its lines with "  2: " in front.
    std::snprintf(prefix, sizeof prefix, "%3d: ", qvtest::labIndex());
    std::string text;
    {
        // The capture covers just the two lab calls and is finished before the comparison, so a
        // failure report from the test framework does not end up in the captured text.
        qvtest::StdoutCapture capture;
        qvhost::labBarrier();
        qvhost::labBroadcast(1, Array::scalar(7));
        text = capture.finish();
    }
    const std::string p = prefix;
    // Each operation writes one line when it starts and one with "- done" when it has returned, so
    // a lab stuck in an operation would show the first without the second.
    EXPECT_EQ(text, p + "Barrier\n" + p + "Barrier - done\n" + p + "Broadcast - root: 1\n" + p +
                        "Broadcast - root: 1 - done\n");
    // logoff keeps the sink and silences it: the barrier below still runs but writes nothing.
    qvhost::mpigateway("logoff");
    {
        qvtest::StdoutCapture capture;
        qvhost::labBarrier();
        EXPECT_EQ(capture.finish(), "");
    }
    setLogger(new NullLogging());
}

TEST(Commands, SetIdleAndSetRunningDriveTheCurrentSetsChecker) {
    qvhost::mpigateway("dddon");
    // The checker belongs to the current session's set, so this pointer is used only up to the
    // sessionEnd below.
    ErrorChecking* checking = getCurrentLabCommunicators()->getErrorChecking();
    ASSERT_NE(checking, nullptr);
    EXPECT_EQ(checking->checkCanCommunicate(), None);
    qvhost::mpigateway("setidle");
    EXPECT_EQ(checking->checkCanCommunicate(), SelfIdle);
    qvhost::mpigateway("setrunning");
    EXPECT_EQ(checking->checkCanCommunicate(), None);
    qvhost::mpigateway("dddoff");

    // Between sessions the current set has no labs and so no idle state.
    qvhost::sessionEnd();
    for (const char* command : {"setidle", "setrunning"}) {
        qvtest::expectHostError([&] { qvhost::mpigateway(command); }, "kelmor:mpigateway:nolabs",
                                std::string("\"") + command +
                                    "\" needs a current lab communicator set with labs; the current set has none");
    }
    qvhost::sessionStart();
}

TEST(Commands, ProgressPollsTheWorldForAboutASecond) {
    // Counts run on over the whole process, so the polling is shown by the difference and not by
    // the count itself.
    const long probesBefore = qvtest::mpiCallCount("MPI_Iprobe");
    const double start = MPI_Wtime();
    const std::vector<Array> out = qvhost::mpigateway("progress2", {Array::scalar(1)}, 1);
    const double elapsed = MPI_Wtime() - start;
    // Only the lower bound is tested; how far past one second the call returns depends on the load
    // of the machine.
    EXPECT_GE(elapsed, 1.0);  // the loop runs until a second has passed on the MPI clock
    ASSERT_EQ(out.size(), 1u);
    // One output was asked for, so there is one slot, but the command leaves it empty.
    EXPECT_FALSE(out[0]);  // returns nothing
    EXPECT_GT(qvtest::mpiCallCount("MPI_Iprobe"), probesBefore);
    // Each lab times its own loop, so the labs leave it at different moments; the barrier brings
    // them together before the next test.
    qvtest::worldBarrier();
}

// --- session defaults ------------------------------------------------------------

// The order matters: a session start must switch detection off (defaults)
// before the registry rebuilds the sets, whose new checkers copy the switch,
// and the log manager prepares the profiler last, once the new sets exist.
TEST(SessionDefaults, TheLoadTimeObjectsListenInTheirFixedOrder) {
    // The whole list is compared, so an additional listener fails the test too, as would one that
    // another test forgot to remove. If the communicators object were no listener, the cast would
    // give null and the lists would differ.
    const std::vector<MpiParallelListener*> expected = {
        getSessionDefaultsListener(), dynamic_cast<MpiParallelListener*>(getCommunicators()), &getLogManager()};
    EXPECT_EQ(parallelListeners(), expected);
}

TEST(SessionDefaults, ANewSessionUsesTheBlockingSetAfterDddon) {
    qvhost::mpigateway("dddon");
    // Makes sure that the polling set is really in use; otherwise the checks after the restart
    // would pass without showing anything.
    ASSERT_EQ(currentMethods(), pollingMethods());
    qvhost::sessionEnd();
    qvhost::sessionStart();
    EXPECT_TRUE(isDeadlockDetectionDisabled());
    EXPECT_EQ(currentMethods(), blockingMethods());
    // The lab functions then make plain blocking calls.
    const auto calls = qvtest::mpiCallsOf([] { qvhost::labBarrier(); });
    EXPECT_EQ(calls.count("MPI_Barrier"), 1u);
    // The two counts belong together: one MPI_Barrier shows that the plain call was made, and no
    // MPI_Isend shows that no messages were sent beside it.
    EXPECT_EQ(calls.count("MPI_Isend"), 0u);

    // Also when a session starts without the previous one having ended.
    qvhost::mpigateway("dddon");
    // No sessionEnd comes first, so the defaults must be restored by the start itself and not by
    // the end of the old session.
    qvhost::sessionStart();
    EXPECT_EQ(currentMethods(), blockingMethods());
    qvtest::worldBarrier();
}

TEST(SessionDefaults, TheTagBoundIsReadAgainAfterASessionStart) {
    QVTEST_REQUIRE_LABS(2);
    // Labs 1 and 2 are each other's partner. A higher lab gets a value here too but never uses it,
    // because exchange returns at once for it.
    const int partner = qvtest::labIndex() == 1 ? 2 : 1;
    auto exchange = [&] {
        if (qvtest::labIndex() > 2) return;
        if (qvtest::labIndex() == 1) {
            qvhost::labSend(Array::scalar(1), partner, 3);
        } else {
            qvhost::labReceive(partner, 3);
        }
    };
    // Drops a bound that an earlier test may have left stored. The expected numbers of
    // MPI_Attr_get are then 1 for the first exchange, 0 for the second, which uses the stored
    // value, and 1 again after the next start.
    qvhost::sessionStart();
    const auto first = qvtest::mpiCallsOf(exchange);
    const auto second = qvtest::mpiCallsOf(exchange);
    qvhost::sessionStart();
    const auto third = qvtest::mpiCallsOf(exchange);
    // Higher labs exchanged nothing, so they would count 0 where 1 is expected.
    if (qvtest::labIndex() <= 2) {
        // at() throws for a function that was not called, so count is asked first and a missing
        // entry is taken as 0.
        EXPECT_EQ(first.count("MPI_Attr_get") ? first.at("MPI_Attr_get") : 0, 1);
        EXPECT_EQ(second.count("MPI_Attr_get"), 0u);
        EXPECT_EQ(third.count("MPI_Attr_get") ? third.at("MPI_Attr_get") : 0, 1);
    }
    qvtest::worldBarrier();
}

TEST(SessionDefaults, UserSetsAreDroppedAtASessionStartWithDefaultsRestored) {
    LabCommunicatorSet* sets = getLabCommunicatorSet();
    SetHandle user = kNullSet;
    sets->split(kWorldSet, 0, qvtest::labIndex(), user);
    ASSERT_TRUE(sets->isValidHandle(user));
    qvhost::mpigateway("dddon");
    // Has to exist before the session start, because the warning about the dropped set is printed
    // during it.
    qvhost::CommandWindowCapture window;
    qvhost::sessionStart();
    const std::string text = window.finish();
    // The variable still holds the old handle; what has changed is that the registry no longer
    // accepts it.
    EXPECT_FALSE(sets->isValidHandle(user));
    EXPECT_EQ(text.rfind("Warning: ", 0), 0u) << text;
    EXPECT_TRUE(isDeadlockDetectionDisabled());
    qvtest::worldBarrier();
}

}  // namespace
