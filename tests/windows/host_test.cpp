// The gateway DLL in a Windows host process: the reference host loads
// libqvmpi.dll by name, and the gateway loads the single-process MPI stand-in
// (qvmpi_mpi_standin.dll) as its implementation. Every test initialises and
// finalises MPI itself; finalising unloads the stand-in, so each starts from a
// fresh world.
#include <windows.h>

#include <gtest/gtest.h>
#include <mpi.h>

#include <cstdint>
#include <cstdio>
#include <fstream>
#include <functional>
#include <regex>
#include <sstream>
#include <string>
#include <tuple>
#include <vector>

#include "qvmpi/refhost.hpp"

namespace {

using qvhost::Array;
using qvhost::HostError;

// These names serve both to load a library through mpiInit and to find the loaded module again
// with GetModuleHandleA.
constexpr const char* kStandin = "qvmpi_mpi_standin.dll";
constexpr const char* kStandinWithoutWinCreate = "qvmpi_mpi_standin_no_win_create.dll";
constexpr const char* kGateway = "libqvmpi.dll";

// The text Windows gives for an error code, as the host's loader reports it.
std::string systemMessage(DWORD code) {
    char* message = nullptr;
    // With FORMAT_MESSAGE_ALLOCATE_BUFFER the function allocates the buffer itself and stores its
    // address in message, hence the cast of a char** to char* and the LocalFree below. On failure
    // the length is 0 and the pointer stays null, which gives an empty text.
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&message), 0, nullptr);
    std::string text(message != nullptr ? message : "", length);
    if (message != nullptr) LocalFree(message);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    // System messages end in a line break; without it the text can be searched for inside a longer
    // error message.
    return text;
}

template <typename Function>
Function exported(const char* module, const char* name) {
    HMODULE handle = GetModuleHandleA(module);
    if (handle == nullptr) return nullptr;
    return reinterpret_cast<Function>(reinterpret_cast<void*>(GetProcAddress(handle, name)));
}

int standinLiveHandles() {
    auto count = exported<int (*)()>(kStandin, "qvmpiStandinLiveHandles");
    return count != nullptr ? count() : -1;
}

int standinCalls(const char* function) {
    auto count = exported<int (*)(const char*)>(kStandin, "qvmpiStandinCalls");
    return count != nullptr ? count(function) : -1;
}

// Gives an empty identifier, and leaves *message untouched, when the action returns normally.
// Exceptions other than HostError pass through to GoogleTest.
std::string hostErrorOf(const std::function<void()>& action, std::string* message = nullptr) {
    try {
        action();
    } catch (const HostError& error) {
        if (message != nullptr) *message = error.message();
        return error.identifier();
    }
    return "";
}

class WindowsHost : public ::testing::Test {
protected:
    void SetUp() override {
        qvhost::resetTestState();
        qvhost::mpiInit(kStandin);
    }
    void TearDown() override {
        qvhost::mpiFinalize();
        // The handle becomes null only when the last reference to the DLL is gone, so a single
        // reference left over would fail the test here.
        EXPECT_EQ(GetModuleHandleA(kStandin), nullptr) << "mpiFinalize leaves the MPI library loaded";
    }
};

TEST_F(WindowsHost, InitialisesOnAWorldOfOneLab) {
    EXPECT_EQ(qvhost::numlabs(), 1);
    EXPECT_EQ(qvhost::labindex(), 1);
    // Repeating mpiInit without a library is allowed; naming one is not.
    qvhost::mpiInit();
    EXPECT_EQ(hostErrorOf([] { qvhost::mpiInit(kStandin); }), "kelmor:mpigateway:badarg");
}

// Each of the gateway's MPI exports reaches the stand-in's function of the
// same name: the binding table and the export table agree entry by entry.
template <typename Result, typename... Args>
void callWithZeros(Result (*function)(Args...)) {
    // Args{} is 0 for an integer and null for a pointer. The arguments carry no meaning: the test
    // checks which function is reached, not what it returns.
    function(Args{}...);
}
// Takes functions declared with a trailing ellipsis, as the MPI standard declares
// MPI_Pcontrol(int, ...); only the named parameters get a value.
template <typename Result, typename... Args>
void callWithZeros(Result (*function)(Args..., ...)) {
    function(Args{}...);
}

TEST_F(WindowsHost, EveryExportedMpiFunctionReachesTheImplementation) {
    // The same macro expansion fills both lists, so the expected names stand in the order of the
    // calls. Comparing the whole text at the end catches a missing, repeated or swapped function,
    // not just a wrong number of them.
    std::string expected;
    std::vector<std::function<void()>> calls;
// Each entry of the .def file expands to two statements here: one appends its name and a line
// break, the other stores a call. decltype(&::name) takes the signature from mpi.h, while the
// address comes from the gateway's export table. ASSERT_NE returns only from its lambda, so after
// a missing export the remaining functions are still called.
#define QV_MPI_FUNCTION(ret, name, params, args)                      \
    expected += #name "\n";                                           \
    calls.push_back([] {                                              \
        auto function = exported<decltype(&::name)>(kGateway, #name); \
        ASSERT_NE(function, nullptr) << #name " is not exported";     \
        callWithZeros(function);                                      \
    });
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION
    auto probe = exported<void (*)(int)>(kStandin, "qvmpiStandinProbe");
    auto probedNames = exported<const char* (*)()>(kStandin, "qvmpiStandinProbedNames");
    ASSERT_NE(probe, nullptr);
    ASSERT_NE(probedNames, nullptr);
    // Probing covers just the calls in the loop and is switched off before TearDown finalises MPI.
    probe(1);
    for (const auto& call : calls) call();
    probe(0);
    EXPECT_EQ(probedNames(), expected);
}

TEST(WindowsHostBinding, AFunctionTheImplementationLacksIsUnboundAndTheRestWork) {
    qvhost::mpiInit(kStandinWithoutWinCreate);
    // The gateway exports MPI_Win_create even though this implementation lacks it, so the lookup
    // succeeds; the missing binding shows only in the MPI_ERR_OTHER that the call returns.
    auto winCreate = exported<decltype(&MPI_Win_create)>(kGateway, "MPI_Win_create");
    auto commSize = exported<decltype(&MPI_Comm_size)>(kGateway, "MPI_Comm_size");
    ASSERT_NE(winCreate, nullptr);
    ASSERT_NE(commSize, nullptr);
    MPI_Win win = 0;
    EXPECT_EQ(winCreate(nullptr, 0, 1, MPI_INFO_NULL, MPI_COMM_WORLD, &win), MPI_ERR_OTHER);
    int size = 0;
    EXPECT_EQ(commSize(MPI_COMM_WORLD, &size), MPI_SUCCESS);
    EXPECT_EQ(size, 1);
    EXPECT_EQ(qvhost::labindex(), 1);
    qvhost::mpiFinalize();
}

TEST_F(WindowsHost, SessionsStartAndEndRepeatedlyWithoutLeakingCommunicators) {
    qvhost::sessionStart();
    qvhost::sessionEnd();
    // The baseline is taken after one complete session, so handles that the first session leaves
    // in place for good do not count as a leak. Sessions 2 and 3 must then return to exactly this
    // number.
    const int afterFirst = standinLiveHandles();
    for (int i = 0; i < 2; ++i) {
        qvhost::sessionStart();
        EXPECT_EQ(qvhost::labindex(), 1);
        EXPECT_EQ(qvhost::labSendReceive(1, 1, Array::row({1, 2})).values<double>(), std::vector<double>({1, 2}));
        qvhost::sessionEnd();
        EXPECT_EQ(standinLiveHandles(), afterFirst) << "session " << i + 2;
    }
}

// The session defaults listener, which the DLL's entry registers first,
// makes the gateway forget the tag upper bound at every session start: the
// first tag check of a session reads it from MPI, later ones do not.
TEST_F(WindowsHost, EverySessionStartReadsTheTagUpperBoundAgain) {
    // Either function can read the attribute, MPI_Attr_get being the older form, so their calls
    // are added up.
    const auto boundReads = [] { return standinCalls("MPI_Comm_get_attr") + standinCalls("MPI_Attr_get"); };
    for (int session = 0; session < 2; ++session) {
        qvhost::sessionStart();
        // Counted after the session start, so that only reads made by the two tag checks matter.
        // Tag 5 must cause one read and tag 6 none, which gives before + 1; a bound kept from the
        // first session would give before + 0 in the second.
        const int before = boundReads();
        qvhost::labSendReceive(1, 1, Array::row({1}), 5);
        qvhost::labSendReceive(1, 1, Array::row({2}), 6);
        EXPECT_EQ(boundReads(), before + 1) << "session " << session + 1;
        qvhost::sessionEnd();
    }
}

// Arrays of the raw and the serialised encodings.
std::vector<std::tuple<std::string, std::function<Array()>>> payloads() {
    // The table holds functions that make the arrays because host arrays can only be moved, and an
    // initializer list copies its elements. For the same reason the cell's elements are pushed one
    // by one.
    return {
        {"double row",
         [] {
             return Array::row({1.5, -2, 3});
         }},
        {"empty",
         [] {
             return Array::doubles({0, 0}, {});
         }},
        {"int8 matrix",
         [] {
             return Array::of<std::int8_t>(kyINT8_CLASS, {2, 2}, {1, -2, 3, -4});
         }},
        {"complex",
         [] {
             return Array::complexDoubles({1, 2}, {1, 2}, {-1, -2});
         }},
        {"text", [] { return Array::string("Windows"); }},
        {"cell",
         [] {
             std::vector<Array> elements;
             elements.push_back(Array::string("a"));
             elements.push_back(Array::scalar(7));
             return Array::cellRow(std::move(elements));
         }},
    };
}

// In both method sets: the polling broadcast goes through nonblocking
// collectives and the interruptible wait.
TEST_F(WindowsHost, BroadcastFromItselfAndSendReceiveToItselfReturnTheArray) {
    qvhost::sessionStart();
    for (const char* detection : {"dddoff", "dddon"}) {
        qvhost::mpigateway(detection);
        for (const auto& [name, make] : payloads()) {
            const Array data = make();
            EXPECT_TRUE(qvhost::arraysEqual(qvhost::labBroadcast(1, data).get(), data.get()))
                << name << " after " << detection;
            EXPECT_TRUE(qvhost::arraysEqual(qvhost::labSendReceive(1, 1, data, 5).get(), data.get()))
                << name << " after " << detection;
        }
    }
    // Equal arrays alone would not show which path was taken: the loop would also pass if both
    // settings used the blocking broadcast. The count runs over both settings, so it only has to
    // be above 0.
    EXPECT_GT(standinCalls("MPI_Ibcast"), 0) << "the polling broadcast";
    qvhost::sessionEnd();
}

// On one lab every point-to-point operation but the send-receive with itself
// would wait forever: the gateway refuses them before any MPI call, in both
// method sets. The barrier completes.
TEST_F(WindowsHost, ProbeSendAndReceiveAreRefusedOnOneLabAndTheBarrierCompletes) {
    qvhost::sessionStart();
    // Probes and receives are refused both with and without an explicit source. A send to the lab
    // itself has its own identifier, because there the destination is at fault.
    const std::vector<std::tuple<std::string, std::function<void()>, std::string>> refused = {
        {"labProbe()", [] { qvhost::labProbe(); }, "kelmor:labFcns:woulddeadlock"},
        {"labProbe(1, 9)", [] { qvhost::labProbe(1, 9); }, "kelmor:labFcns:woulddeadlock"},
        {"labReceive()", [] { qvhost::labReceive(); }, "kelmor:labFcns:woulddeadlock"},
        {"labReceive(1)", [] { qvhost::labReceive(1); }, "kelmor:labFcns:woulddeadlock"},
        {"labSend to 1", [] { qvhost::labSend(Array::row({1}), 1, 9); }, "kelmor:labSend:baddestination"},
    };
    for (const char* detection : {"dddoff", "dddon"}) {
        qvhost::mpigateway(detection);
        for (const auto& [name, action, identifier] : refused) {
            // An operation that is accepted and returns gives an empty identifier and so fails the
            // comparison.
            EXPECT_EQ(hostErrorOf(action), identifier) << name << " after " << detection;
        }
        qvhost::labBarrier();
    }
    qvhost::sessionEnd();
}

// The handle passes through a double, which holds integers exactly up to 2^53.
Array handleArray(std::uint64_t value) { return Array::scalar(kyUINT64_CLASS, static_cast<double>(value)); }
std::uint64_t handleOf(const Array& array) { return array.data<std::uint64_t>()[0]; }

TEST_F(WindowsHost, CommunicatorSetsSplitSelectAndFree) {
    qvhost::sessionStart();
    const std::uint64_t split =
        handleOf(qvhost::mpiCommManip({Array::string("split"), Array::scalar(0), Array::scalar(0)})[0]);
    EXPECT_GT(split, 3u);
    // "select" returns the set that was current before, here the world set with handle 1; the
    // query that follows must then give the new one.
    const std::uint64_t previous = handleOf(qvhost::mpiCommManip({Array::string("select"), handleArray(split)})[0]);
    EXPECT_EQ(previous, 1u);  // WORLD
    EXPECT_EQ(handleOf(qvhost::mpiCommManip({Array::string("queryState")})[0]), split);
    EXPECT_EQ(qvhost::labSendReceive(1, 1, Array::row({8})).values<double>(), std::vector<double>({8}));
    // The world set is selected again first, so the set being freed is not the current one.
    qvhost::mpiCommManip({Array::string("select"), Array::string("world")});
    // Taken right before the free, so the drop belongs to it alone. The check asks only for fewer
    // handles, whatever number of communicators a set holds.
    const int before = standinLiveHandles();
    qvhost::mpiCommManip({Array::string("free"), handleArray(split)}, 0);
    EXPECT_LT(standinLiveHandles(), before) << "freeing a set frees its communicators";
    // Asking about a freed handle must answer false and not raise an error.
    EXPECT_FALSE(qvhost::mpiCommManip({Array::string("isValid"), handleArray(split)})[0].values<bool>()[0]);
    qvhost::sessionEnd();
}

std::string readFile(const std::string& path) {
    // Binary mode keeps each CR LF as it is on disk; text mode would turn it into LF, and the log
    // test could not see the line ends. A file that cannot be opened gives an empty string.
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

TEST_F(WindowsHost, LogsToAFileInTextModeAndToTheCommandWindow) {
    qvhost::sessionStart();
    char folder[MAX_PATH];
    ASSERT_NE(GetTempPathA(sizeof folder, folder), 0u);
    const std::string path = std::string(folder) + "qvmpi_windows_log_test.txt";
    qvhost::mpigateway("logfname", {Array::string(path)});
    qvhost::mpigateway("logon");
    qvhost::labSendReceive(1, 1, Array::row({1, 2}), 7);
    qvhost::labBroadcast(1, Array::row({3}));
    qvhost::mpigateway("logcmdwindow");  // closes the file
    // The file is read only after the switch to the command window has closed it, so no line is
    // still in a buffer. It is removed before the checks, and a failed check leaves no file
    // behind.
    const std::string file = readFile(path);
    std::remove(path.c_str());
    // Time-stamped lines, each ended by CR LF (the send-receive with itself
    // takes a shortcut that reports nothing).
    const std::regex expected(
        "  1: \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Broadcast - root: 1\r\n"
        "  1: \\d{4}/\\d\\d/\\d\\d \\d\\d:\\d\\d:\\d\\d Broadcast - root: 1 - done\r\n");
    // regex_match must cover the whole file, so an extra line, for instance one from the
    // send-receive, fails the test as surely as a missing one.
    EXPECT_TRUE(std::regex_match(file, expected)) << file;

    qvhost::CommandWindowCapture capture;
    qvhost::labBarrier();
    const std::string shown = capture.finish();
    EXPECT_NE(shown.find("  1: "), std::string::npos) << shown;
    EXPECT_NE(shown.find("Barrier - done\n"), std::string::npos) << shown;

    std::string message;
    // The folder does not exist, so the file cannot be created and "logfname" must fail.
    const std::string missingFolder = std::string(folder) + "qvmpi-no-such-folder\\log.txt";
    EXPECT_EQ(hostErrorOf([&] { qvhost::mpigateway("logfname", {Array::string(missingFolder)}); }, &message),
              "kelmor:mpiLogging:failedtoopenlogfile");
    // A new capture is needed because finish() has ended the first. The barrier must still be
    // reported in the command window after the failed change of file.
    qvhost::CommandWindowCapture still;
    qvhost::labBarrier();
    EXPECT_NE(still.finish().find("Barrier"), std::string::npos) << "the previous sink stays";
    qvhost::sessionEnd();
}

TEST(WindowsHostLoading, AMissingMpiLibraryGivesTheWindowsErrorText) {
    std::string message;
    EXPECT_EQ(hostErrorOf([] { qvhost::mpiInit("qvmpi-no-such-mpi.dll"); }, &message), "kelmor:mpiInit:libopenfailed");
    EXPECT_NE(message.find("qvmpi-no-such-mpi.dll"), std::string::npos) << message;
    // The expected text comes from the system itself, since its wording depends on the language of
    // the Windows installation.
    EXPECT_NE(message.find(systemMessage(ERROR_MOD_NOT_FOUND)), std::string::npos) << message;
    // A failed mpiInit must not leave the lab functions registered, as there is no MPI library
    // behind them.
    EXPECT_FALSE(qvhost::labFunctionsRegistered());
}

TEST(WindowsHostLoading, MicrosoftMpiIsTheDefaultLibrary) {
    // The variable is cleared twice because the C runtime keeps its own copy of the environment:
    // the first call changes the process's block, the second the copy that getenv reads. It stays
    // cleared for later tests, which is harmless to those here because their first mpiInit names
    // its library.
    SetEnvironmentVariableA("QVMPI_MPI_LIBRARY", nullptr);
    _putenv("QVMPI_MPI_LIBRARY=");
    std::string message;
    // No Microsoft MPI in this Wine prefix: loading it fails, naming it.
    EXPECT_EQ(hostErrorOf([] { qvhost::mpiInit(); }, &message), "kelmor:mpiInit:libopenfailed");
    EXPECT_NE(message.find("msmpi.dll"), std::string::npos) << message;
}

// The second round shows that mpiFinalize returns the host to a state from which mpiInit works
// again. Library and lab functions must appear and vanish together in both rounds, and the session
// ends before MPI is finalised.
TEST(WindowsHostLoading, FinalisingAndInitialisingAgainLoadsTheImplementationAfresh) {
    for (int round = 0; round < 2; ++round) {
        qvhost::mpiInit(kStandin);
        EXPECT_NE(GetModuleHandleA(kStandin), nullptr);
        EXPECT_TRUE(qvhost::labFunctionsRegistered());
        qvhost::sessionStart();
        qvhost::labBarrier();
        qvhost::sessionEnd();
        qvhost::mpiFinalize();
        EXPECT_EQ(GetModuleHandleA(kStandin), nullptr);
        EXPECT_FALSE(qvhost::labFunctionsRegistered());
    }
}

}  // namespace
