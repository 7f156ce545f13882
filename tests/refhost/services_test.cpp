// Errors, warnings, utilities, interpreter functions, profiler, features and
// the MPI interface module of the reference host.
#include <gtest/gtest.h>

#include <signal.h>
#include <stdlib.h>

#include <cstring>
#include <string>

#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using qvhost::Array;
using qvhost::HostError;

// Puts each test of the file between two calls of qvhost::resetTestState. The tests drive the host
// through free functions, so what they register, record or switch on outlives the test body and
// would reach the next test without the reset. A test usually causes an effect through the ky, ut,
// in, sv or mpi functions and reads the result back through a qvhost accessor; expected failures
// go through errorOf, whose result gives the identifier to compare. The suites below are aliases
// of this class, which gives them separate names with one set-up.
class HostTest : public ::testing::Test {
protected:
    void SetUp() override { qvhost::resetTestState(); }
    void TearDown() override {
        qvhost::resetTestState();
        // TearDown runs after a fatal ASSERT too, so a test that stops halfway cannot hand its
        // library settings to the next one.
        unsetenv("QVMPI_MPI_LIBRARY");
        unsetenv("QVMPI_MPI_EXTRA_LIBRARIES");
    }
};

using qvtest::errorOf;

// --- errors and warnings ------------------------------------------------------------

using Errors = HostTest;

TEST_F(Errors, StandardErrors) {
    struct Case {
        int code;
        const char* identifier;
        const char* message;
    } cases[] = {
        {kyTooManyInputs, "kelmor:maxrhs", "Too many input arguments."},
        {kyNotEnoughInputs, "kelmor:minrhs", "Not enough input arguments."},
        {kyTooManyOutputs, "kelmor:maxlhs", "Too many output arguments."},
    };
    for (const Case& c : cases) {
        HostError error = errorOf([&] { kyErrMsg(c.code); });
        // The text is checked twice below because callers reach it in two ways: message() on a
        // HostError, and what() for code that catches only std::exception.
        EXPECT_EQ(error.identifier(), c.identifier);
        EXPECT_EQ(error.message(), c.message);
        EXPECT_STREQ(error.what(), c.message);
    }
    // 99 is not among the codes above. It still raises, under an identifier of its own, so a wrong
    // code does not return to the caller as if nothing had happened.
    EXPECT_EQ(errorOf([] { kyErrMsg(99); }).identifier(), "kelmor:host:unknownError");
}

TEST_F(Errors, FormattedErrorIsAStdException) {
    try {
        kyErrMsgIdAndTxt("kelmor:labFcns:invalidtag",
                         "The tag value %d is invalid - valid tags are in the range 0 <= tag <= %d", -5, 268435455);
        // FAIL records a fatal failure and returns from the test; it throws nothing, so the
        // handler below is not entered by it.
        FAIL() << "no error";
    } catch (const std::exception& error) {
        // The exception is caught by its base class and then cast, which proves that a plain
        // std::exception handler sees the error and that it is still a HostError. The ASSERT has
        // to come before the pointer is used.
        auto* host = dynamic_cast<const HostError*>(&error);
        ASSERT_NE(host, nullptr);
        EXPECT_EQ(host->identifier(), "kelmor:labFcns:invalidtag");
        EXPECT_STREQ(error.what(), "The tag value -5 is invalid - valid tags are in the range 0 <= tag <= 268435455");
    }
}

TEST_F(Errors, WarningsAreRecordedAndPrinted) {
    qvhost::CommandWindowCapture capture;
    kyWarningMsgIdAndTxt("kelmor:mpigateway:errorunloading", "Error unloading a library: %s\n", "boom");
    kyWarningMsgIdAndTxt("kelmor:test:second", "second");
    auto list = qvhost::warnings();
    // An ASSERT and not an EXPECT, since the lines below index the list.
    ASSERT_EQ(list.size(), 2u);
    EXPECT_EQ(list[0].identifier, "kelmor:mpigateway:errorunloading");
    EXPECT_EQ(list[0].message, "Error unloading a library: boom\n");
    EXPECT_EQ(list[1].message, "second");
    // Printing adds "Warning: " in front and one newline behind. The first message already ends in
    // a newline, so a blank line follows it; the second has none of its own and gets just one.
    EXPECT_EQ(capture.text(), "Warning: Error unloading a library: boom\n\nWarning: second\n");
    qvhost::clearWarnings();
    EXPECT_TRUE(qvhost::warnings().empty());
}

// --- command window and formatting ----------------------------------------------------

using CommandWindow = HostTest;

TEST_F(CommandWindow, CapturesNestAndRestore) {
    qvhost::beginCommandWindowCapture();
    // The result is the number of characters written: "outer 1" has seven and the newline makes
    // eight.
    EXPECT_EQ(utPrintf("outer %d\n", 1), 8);
    {
        qvhost::CommandWindowCapture inner;
        utPrintf("inner");
        EXPECT_EQ(inner.text(), "inner");
        // finish() ends the inner capture while its object is still in scope, so " after" goes to
        // the outer one. The destructor must then not end a second capture, or the outer text
        // would be gone when it is asked for below.
        EXPECT_EQ(inner.finish(), "inner");
        utPrintf(" after");
    }
    EXPECT_EQ(qvhost::endCommandWindowCapture(), "outer 1\n after");
    EXPECT_EQ(qvhost::endCommandWindowCapture(), "") << "no capture left";
    // With no capture active, utPrintf writes to the real stdout, which GoogleTest intercepts
    // here.
    testing::internal::CaptureStdout();
    utPrintf("to stdout %s", "ok");
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "to stdout ok");
}

TEST_F(CommandWindow, BoundedFormatting) {
    char buffer[8];
    // The result is the full length the text needs, as with snprintf, and not what was stored: 10
    // is returned while seven characters and the terminator fit into the eight bytes. A result of
    // at least the buffer size therefore means the text was cut.
    EXPECT_EQ(utSNprintf(buffer, sizeof buffer, "%s", "0123456789"), 10);
    EXPECT_STREQ(buffer, "0123456");
    EXPECT_EQ(utSNprintf(buffer, sizeof buffer, "(tag: %d)", 17), 9);
    EXPECT_STREQ(buffer, "(tag: 1");
    // One byte leaves room for the terminator alone, so the buffer becomes an empty string.
    EXPECT_EQ(utSNprintf(buffer, 1, "abc"), 3);
    EXPECT_STREQ(buffer, "");
    // A null buffer of size zero is allowed and just measures the text.
    EXPECT_EQ(utSNprintf(nullptr, 0, "abc"), 3);
}

// --- library loading ----------------------------------------------------------------------

using Libraries = HostTest;

TEST_F(Libraries, MissingLibraryGivesTheLoadersText) {
    // Starts at zero so that the nonzero value after the call must come from the loader.
    int failed = 0;
    EXPECT_EQ(utLoadLibrary("libqvhost_no_such_library.so", &failed), nullptr);
    EXPECT_NE(failed, 0);
    // The whole text is compared, so this check depends on the wording of the Linux loader.
    EXPECT_STREQ(utLastLibraryError(),
                 "libqvhost_no_such_library.so: cannot open shared object file: No such file or directory");
    failed = 0;
    EXPECT_EQ(utLoadLibraryAndAddGlobalSymbols("libqvhost_other_missing.so", &failed), nullptr);
    EXPECT_NE(failed, 0);
    // The second failure must replace the stored text of the first, so the name of the new library
    // is looked for.
    EXPECT_NE(std::string(utLastLibraryError()).find("libqvhost_other_missing.so"), std::string::npos);
}

TEST_F(Libraries, LoadFindUnload) {
    for (bool global : {false, true}) {
        // Starts at one here, the opposite of the failure test: a successful load has to clear it.
        int failed = 1;
        utLibraryHandle handle = global ? utLoadLibraryAndAddGlobalSymbols(QVHOST_TEST_PLUGIN, &failed)
                                        : utLoadLibrary(QVHOST_TEST_PLUGIN, &failed);
        ASSERT_NE(handle, nullptr) << utLastLibraryError();
        EXPECT_EQ(failed, 0);
        // The symbol comes back untyped and is cast to the signature of the test plugin's
        // function, which returns 42. The cast must be kept in step with the plugin.
        auto answer = reinterpret_cast<int (*)()>(utFindSymbolInLibrary(handle, "qvhostTestPluginAnswer"));
        ASSERT_NE(answer, nullptr);
        EXPECT_EQ(answer(), 42);
        // The plugin defines no MPI_Init. The lookup must give null with both ways of loading and
        // leave the symbol's name in the error text.
        EXPECT_EQ(utFindSymbolInLibrary(handle, "MPI_Init"), nullptr);
        EXPECT_NE(std::string(utLastLibraryError()).find("MPI_Init"), std::string::npos);
        EXPECT_EQ(utUnloadLibrary(handle), 0);
    }
    EXPECT_NE(utUnloadLibrary(nullptr), 0);
}

// --- interrupts ----------------------------------------------------------------------------

using Interrupts = HostTest;

TEST_F(Interrupts, FlagAndHandler) {
    EXPECT_FALSE(qvhost::isInterruptPending());
    qvhost::setInterruptPending();
    // The pending state is bit 0 of this field. The mask keeps the check independent of the other
    // bits, and reading the field directly shows that the qvhost helpers work on the same state.
    EXPECT_EQ(utInterruptState::flags_pending & 1, 1);
    qvhost::clearInterruptPending();
    EXPECT_EQ(utInterruptState::flags_pending & 1, 0);
    qvhost::installInterruptHandler();
    qvhost::installInterruptHandler();  // idempotent
    ::raise(SIGINT);
    // raise returns after the handler has run in this thread, so the flag can be read at once.
    EXPECT_TRUE(qvhost::isInterruptPending());
    qvhost::clearInterruptPending();
    qvhost::uninstallInterruptHandler();
    // The default action of SIGINT ends the process, so the signal is ignored before it is raised
    // again. The default is put back at the end for the tests that follow.
    signal(SIGINT, SIG_IGN);
    ::raise(SIGINT);
    EXPECT_FALSE(qvhost::isInterruptPending());
    signal(SIGINT, SIG_DFL);
}

TEST_F(Interrupts, ModeGuardsRestoreTheirPredecessor) {
    EXPECT_EQ(qvhost::currentInterruptMode(), qvhost::kDefaultInterruptMode);
    {
        utInterruptMode outer(0);
        EXPECT_EQ(qvhost::currentInterruptMode(), 0);
        {
            utInterruptMode inner(5);
            EXPECT_EQ(qvhost::currentInterruptMode(), 5);
        }
        // The mode goes default, 0, 5, 0, default. This middle step shows that a guard restores
        // the value it found and not simply the default.
        EXPECT_EQ(qvhost::currentInterruptMode(), 0);
    }
    EXPECT_EQ(qvhost::currentInterruptMode(), qvhost::kDefaultInterruptMode);
}

// --- interpreter functions --------------------------------------------------------------

using Interpreter = HostTest;

struct LibConf {
    std::string main;
    std::vector<std::string> extras;
};

// Calls kelmor.mpiLibConf for two outputs and turns them into plain strings. With nrhs 0 the null
// in prhs[0] is only a placeholder. The extras must be a cell with one row; an empty one gives an
// empty list.
LibConf callLibConf(int nrhs = 0, kyArray* input = nullptr) {
    kyArray* plhs[2] = {nullptr, nullptr};
    kyArray* prhs[1] = {input};
    inCallFcn(2, plhs, nrhs, prhs, "kelmor.mpiLibConf");
    Array main(plhs[0]);
    Array extras(plhs[1]);
    LibConf result{main.text(), {}};
    EXPECT_EQ(extras.classId(), kyCELL_CLASS);
    EXPECT_EQ(extras.dims().at(0), 1u);
    for (kySize i = 0; i < extras.numel(); ++i) result.extras.push_back(qvhost::textOf(extras.cellAt(i)));
    return result;
}

TEST_F(Interpreter, MpiLibConfDefaultsEnvironmentAndInput) {
    // The shell that starts the tests may have set these variables, and the fixture clears them
    // only afterwards.
    unsetenv("QVMPI_MPI_LIBRARY");
    unsetenv("QVMPI_MPI_EXTRA_LIBRARIES");
    LibConf defaults = callLibConf();
    EXPECT_EQ(defaults.main, "libmpich.so.12");
    EXPECT_TRUE(defaults.extras.empty());

    setenv("QVMPI_MPI_LIBRARY", "/opt/mpi/libmpi.so", 1);
    // Splitting at the colons gives "libfirst.so", an empty piece, "libsecond.so.2" and another
    // empty piece. The empty pieces are dropped, so two names remain.
    setenv("QVMPI_MPI_EXTRA_LIBRARIES", "libfirst.so::libsecond.so.2:", 1);
    LibConf configured = callLibConf();
    EXPECT_EQ(configured.main, "/opt/mpi/libmpi.so");
    EXPECT_EQ(configured.extras, (std::vector<std::string>{"libfirst.so", "libsecond.so.2"}));

    // An input replaces only the main library; the extra libraries still come from the
    // environment.
    Array choice = Array::string("libother.so");
    LibConf chosen = callLibConf(1, choice.get());
    EXPECT_EQ(chosen.main, "libother.so");
    EXPECT_EQ(chosen.extras, configured.extras);

    Array number = Array::scalar(3);
    kyArray* plhs[2] = {nullptr, nullptr};
    // Both slots are filled so that the same array serves the call with one input of the wrong
    // class and the call with one input too many.
    kyArray* prhs[2] = {number.get(), number.get()};
    EXPECT_EQ(errorOf([&] { inCallFcn(2, plhs, 1, prhs, "kelmor.mpiLibConf"); }).identifier(),
              "kelmor:mpiLibConf:badInput");
    EXPECT_EQ(errorOf([&] { inCallFcn(2, plhs, 2, prhs, "kelmor.mpiLibConf"); }).identifier(), "kelmor:maxrhs");
    EXPECT_EQ(plhs[0], nullptr);
    EXPECT_EQ(plhs[1], nullptr);
}

TEST_F(Interpreter, UnknownFunctionsReplacementAndRemoval) {
    EXPECT_EQ(errorOf([] { inCallFcn(0, nullptr, 0, nullptr, "noSuchFunction"); }).identifier(),
              "kelmor:undefinedFunction");
    // Registering under a built-in name replaces the built-in. The second output is a double where
    // a cell is expected, which shows that inCallFcn passes outputs on without judging their
    // class.
    qvhost::registerFunction("kelmor.mpiLibConf", [](int, kyArray* plhs[], int, kyArray*[]) {
        plhs[0] = kyCreateString("libstub.so");
        plhs[1] = kyCreateDoubleScalar(1);  // the wrong kind of output
    });
    kyArray* plhs[2] = {nullptr, nullptr};
    EXPECT_EQ(inCallFcn(2, plhs, 0, nullptr, "kelmor.mpiLibConf"), 0);
    Array main(plhs[0]), extras(plhs[1]);
    EXPECT_EQ(main.text(), "libstub.so");
    EXPECT_EQ(extras.classId(), kyDOUBLE_CLASS);
    EXPECT_TRUE(qvhost::unregisterFunction("kelmor.mpiLibConf"));
    EXPECT_FALSE(qvhost::hasFunction("kelmor.mpiLibConf"));
    qvhost::restoreBuiltinFunctions();
    EXPECT_TRUE(qvhost::hasFunction("kelmor.mpiLibConf"));
    EXPECT_TRUE(qvhost::hasFunction("mpiprofile"));
}

TEST_F(Interpreter, OutputsAreCleanedUpOnErrorsAndChecked) {
    qvhost::registerFunction("halfThenFail", [](int, kyArray* plhs[], int, kyArray*[]) {
        plhs[0] = kyCreateDoubleScalar(1);
        kyErrMsgIdAndTxt("kelmor:test:fail", "failed after one output");
    });
    // 0x1 is no array. The host has to overwrite the slots without reading or freeing what they
    // held, and a null afterwards must be its own work.
    kyArray* plhs[2] = {reinterpret_cast<kyArray*>(0x1), reinterpret_cast<kyArray*>(0x1)};
    EXPECT_EQ(errorOf([&] { inCallFcn(2, plhs, 0, nullptr, "halfThenFail"); }).identifier(), "kelmor:test:fail");
    EXPECT_EQ(plhs[0], nullptr);  // destroyed (the sanitiser build checks it does not leak)
    qvhost::registerFunction("oneOfTwo",
                             [](int, kyArray* outputs[], int, kyArray*[]) { outputs[0] = kyCreateDoubleScalar(1); });
    // Two outputs are requested and one is assigned. The call is an error as a whole, so the
    // output that was made does not reach the caller either.
    EXPECT_EQ(errorOf([&] { inCallFcn(2, plhs, 0, nullptr, "oneOfTwo"); }).identifier(),
              "kelmor:interpreter:outputNotAssigned");
    EXPECT_EQ(plhs[0], nullptr);
}

TEST_F(Interpreter, MpiprofileRecordsItsArguments) {
    Array reset = Array::string("reset");
    kyArray* prhs[1] = {reset.get()};
    inCallFcn(0, nullptr, 1, prhs, "mpiprofile");
    inCallFcn(0, nullptr, 0, nullptr, "mpiprofile");
    // The calls are kept in order, and a call without arguments is recorded as an empty string
    // instead of being skipped.
    EXPECT_EQ(qvhost::mpiprofileCalls(), (std::vector<std::string>{"reset", ""}));
    qvhost::clearMpiprofileCalls();
    EXPECT_TRUE(qvhost::mpiprofileCalls().empty());
}

// --- objects ----------------------------------------------------------------------------------

using Objects = HostTest;

Array pointObject(double x) {
    Array props = Array::structArray({"x"});
    props.setField(0, "x", Array::scalar(x));
    return Array::object("Point", std::move(props));
}

TEST_F(Objects, SaveLoadAndValidate) {
    Array point = pointObject(2);
    // No hooks: the object is its own saved form.
    EXPECT_EQ(inRunSaveObjFunction(point.get()), point.get());
    EXPECT_EQ(errorOf([&] { inValidateLoadedObject(point.get()); }).identifier(), "kelmor:object:unknownClass");
    // The save hook reduces a Point to its x, and the load hook multiplies by 10. An x of 2 is
    // saved as 2 and loaded as 20, so the result shows that both hooks ran and that the original
    // was not just handed back.
    qvhost::registerObjectClass(
        "Point",
        [](const kyArray* object) {
            return Array::scalar(kyGetScalar(qvhost::getField(qvhost::objectProperties(object), 0, "x")));
        },
        [](const kyArray* saved) { return pointObject(kyGetScalar(saved) * 10); });
    // With a save hook the result is a separate array, which the test takes over; the const has to
    // be cast away for that.
    Array saved(const_cast<kyArray*>(inRunSaveObjFunction(point.get())));
    ASSERT_NE(saved.get(), point.get());
    EXPECT_TRUE(qvhost::isSavedObject(saved.get()));
    EXPECT_EQ(kyGetScalar(qvhost::savedObjectPayload(saved.get())), 2.0);
    EXPECT_EQ(errorOf([&] { inValidateLoadedObject(saved.get()); }).identifier(), "kelmor:object:notLoaded");
    // Loading works in place: the array that held the saved form holds the Point afterwards, and
    // only then does validation accept it.
    inRunLoadObjFunction(saved.get());
    EXPECT_EQ(saved, pointObject(20));
    inValidateLoadedObject(saved.get());
    EXPECT_EQ(inRunSaveObjFunction(Array::scalar(1).get()) != nullptr, true);
}

// --- profiler, features, MPI module ---------------------------------------------------------

using Services = HostTest;

int fourLabs() { return 4; }
// -1 means that the setter has not been called; the features set below are 0, 1 and 2.
int lastFeatureValue = -1;
void featureSetter(int value) { lastFeatureValue = value; }

TEST_F(Services, ProfilerRecords) {
    inLogMessagePassing(100, 1, 0, -1, 0.5, 1.5);
    inLogMessagePassing(0, -1, 64, -2, 0.25, 0.75);
    auto records = qvhost::profilerRecords();
    ASSERT_EQ(records.size(), 2u);
    EXPECT_EQ(records[0].bytesSent, 100u);
    EXPECT_EQ(records[0].destination, 1);
    EXPECT_EQ(records[0].bytesReceived, 0u);
    EXPECT_EQ(records[0].source, -1);
    // 0.5 and the other times are exact in binary, so comparing doubles for equality is sound.
    EXPECT_EQ(records[0].waitTime, 0.5);
    EXPECT_EQ(records[0].elapsedTime, 1.5);
    EXPECT_EQ(records[1].source, -2);
    inClearProfilerData();
    EXPECT_TRUE(qvhost::profilerRecords().empty());
    EXPECT_EQ(qvhost::profilerClearCount(), 1);
    EXPECT_EQ(errorOf([] { qvhost::callNumLabsFunction(); }).identifier(), "kelmor:profiler:noNumLabsFunction");
    svRegisterNumLabsFcn(fourLabs);
    EXPECT_EQ(qvhost::registeredNumLabsFunction(), &fourLabs);
    EXPECT_EQ(qvhost::callNumLabsFunction(), 4);
    svRegisterNumLabsFcn(nullptr);
}

TEST_F(Services, Features) {
    EXPECT_FALSE(svIsFeatureRegistered("MPIDetailedLogging"));
    EXPECT_EQ(errorOf([] { qvhost::setFeature("MPIDetailedLogging", 1); }).identifier(), "kelmor:feature:unknown");
    svRegisterFeature("MPIDetailedLogging", 0, featureSetter, nullptr);
    EXPECT_TRUE(svIsFeatureRegistered("MPIDetailedLogging"));
    EXPECT_EQ(qvhost::featureValue("MPIDetailedLogging"), 0);
    // Set back after the registration so that only the call made by setFeature can change it.
    lastFeatureValue = -1;
    qvhost::setFeature("MPIDetailedLogging", 1);
    EXPECT_EQ(lastFeatureValue, 1);
    EXPECT_EQ(qvhost::featureValue("MPIDetailedLogging"), 1);
    svRegisterFeature("MPIDetailedLogging", 0, nullptr, nullptr);  // keeps the value, drops the setter
    qvhost::setFeature("MPIDetailedLogging", 2);
    // Still 1 although the feature is now 2: the setter of the first registration is no longer
    // called.
    EXPECT_EQ(lastFeatureValue, 1);
    EXPECT_EQ(qvhost::featureValue("MPIDetailedLogging"), 2);
    // The result is an optional, so an unknown feature can be told from one whose value is 0.
    EXPECT_FALSE(qvhost::featureValue("Other").has_value());
}

int threeLabs() { return 3; }
int secondLab() { return 2; }
int gatewayCalls = 0;
// Returns its running count, so an output tells which call produced it. It respects nlhs and
// writes nothing when no output is asked for.
void countingGateway(int nlhs, kyArray* plhs[], int, kyArray*[]) {
    ++gatewayCalls;
    if (nlhs > 0) plhs[0] = kyCreateDoubleScalar(gatewayCalls);
}
// Writes an output and then raises, whatever number of outputs was asked for, so the error leaves
// through the host with an output already made.
void failingGateway(int, kyArray* plhs[], int, kyArray*[]) {
    plhs[0] = kyCreateDoubleScalar(1);
    kyErrMsgIdAndTxt("kelmor:test:gateway", "failed");
}

TEST_F(Services, MpiModule) {
    EXPECT_FALSE(mpiInitialized());
    mpiSetInitialized(true);
    EXPECT_TRUE(mpiInitialized());
    mpiSetInitialized(false);
    EXPECT_EQ(mpiGetParforDepth(), 0);
    qvhost::setParforDepth(2);
    EXPECT_EQ(mpiGetParforDepth(), 2);
    qvhost::setParforDepth(0);

    EXPECT_FALSE(qvhost::labFunctionsRegistered());
    HostError error = errorOf([] { qvhost::numlabs(); });
    EXPECT_EQ(error.identifier(), "kelmor:mpi:notInitialized");
    EXPECT_NE(error.message().find("numlabs"), std::string::npos);
    EXPECT_EQ(errorOf([] { qvhost::labBarrier(); }).identifier(), "kelmor:mpi:notInitialized");
    EXPECT_EQ(errorOf([] { qvhost::call("nonsense", 0); }).identifier(), "kelmor:host:unknownGatewayFunction");

    // The order of the entries matters: the two functions without arguments come first, then the
    // gateways. Only the last one fails, so the error from mpigateway below shows that this entry
    // was used.
    mpiFunctionsTag table{threeLabs,       secondLab,       countingGateway, countingGateway, countingGateway,
                          countingGateway, countingGateway, countingGateway, failingGateway};
    mpiRegisterMpiFunctions(table);
    EXPECT_TRUE(qvhost::labFunctionsRegistered());
    EXPECT_EQ(qvhost::numlabs(), 3);
    EXPECT_EQ(qvhost::labindex(), 2);
    EXPECT_EQ(qvhost::call("numlabs", 1).at(0).scalarValue(), 3.0);
    gatewayCalls = 0;
    qvhost::labBarrier();
    auto outputs = qvhost::call("labSendReceive", 1, {Array::scalar(1)});
    ASSERT_EQ(outputs.size(), 1u);
    // The count was set to zero, labBarrier made it 1 and labSendReceive 2, so the output also
    // proves that the barrier reached its gateway.
    EXPECT_EQ(outputs[0].scalarValue(), 2.0);
    auto ans = qvhost::call("labProbe", 0);  // plhs[0] written with nlhs 0: ans
    EXPECT_EQ(ans.size(), 0u) << "countingGateway writes only when asked";
    EXPECT_EQ(errorOf([] { qvhost::mpigateway("dddon"); }).identifier(), "kelmor:test:gateway");
    mpiUnregisterMpiFunctions();
    EXPECT_FALSE(qvhost::labFunctionsRegistered());
    EXPECT_EQ(errorOf([] { qvhost::labindex(); }).identifier(), "kelmor:mpi:notInitialized");
}

TEST_F(Services, GatewayNotFound) {
    setenv("QVMPI_GATEWAY_LIBRARY", "libqvmpi_absent_for_test.so", 1);
    HostError error = errorOf([] { qvhost::gatewayBuiltins(); });
    EXPECT_EQ(error.identifier(), "kelmor:host:gatewayNotFound");
    EXPECT_NE(error.message().find("libqvmpi_absent_for_test.so"), std::string::npos) << error.message();
    // TearDown does not clear this variable. The checks above are EXPECTs, which do not leave the
    // test when they fail, so this line is still reached.
    unsetenv("QVMPI_GATEWAY_LIBRARY");
}

}  // namespace
