// Initialisation failures, argument counts and the built-in table, in one
// process that never initialises MPI successfully.
#include <mpi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "gateway/base/arg_counts.hpp"
#include "gateway/binding/mpi_binding.hpp"
#include "gateway/base/parallel_listener.hpp"
#include "host/mpihost.hpp"
#include "qvmpi/gateway.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using namespace Tavrix::QvMPI;

struct ErrorCase {
    const char* name;
    std::string identifier;
    std::string message;
};

using qvtest::errorIdOf;
using qvtest::errorOf;

// Sets an environment variable for one scope and afterwards restores what was there before,
// including the state of not being set, so that one test's library choice does not reach the next.
// It keeps the name as a bare pointer, so the name must outlive the guard; the callers here pass
// literals.
class EnvGuard {
public:
    EnvGuard(const char* name, const std::string& value) : name_(name) {
        // The old value is copied into a string before setenv runs, because the pointer from
        // getenv may no longer be valid once the variable is changed.
        if (const char* old = std::getenv(name)) {
            hadOld_ = true;
            old_ = old;
        }
        setenv(name, value.c_str(), 1);
    }
    ~EnvGuard() {
        if (hadOld_)
            setenv(name_, old_.c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    // Tells a variable that was unset from one that was set to an empty text; old_ is empty in
    // both cases, but the destructor must unset the first and set the second.
    bool hadOld_ = false;
    std::string old_;
};

// The ASSERT leaves only this helper, not the calling test: at the first function still bound, the
// loop and the two checks after it are skipped and the test goes on with its next statement.
void expectNothingBound() {
    for (std::size_t i = 0; i < kMpiFunctionCount; ++i) ASSERT_EQ(boundMpiFunction(i), nullptr) << mpiFunctionName(i);
    EXPECT_FALSE(mpiInitialized());
    EXPECT_FALSE(isMpiImplementationLoaded());
}

TEST(ArgCounts, StandardErrorsInOrder) {
    struct Case {
        // nlhs is held against maxOut, and nrhs against minIn and maxIn. The row 0, 0, 3, 4, 2
        // breaks both input limits at once (3 is above 2 and below 4), so its result depends on
        // the order of the checks alone.
        int nlhs, maxOut, nrhs, minIn, maxIn;
        std::string identifier;
    } cases[] = {
        {0, 0, 0, 0, 1, "(no error)"},    {1, 1, 1, 1, 1, "(no error)"},
        {1, 0, 0, 0, 1, "kelmor:maxlhs"}, {2, 0, 5, 0, 1, "kelmor:maxlhs"},  // outputs checked first
        {0, 0, 2, 0, 1, "kelmor:maxrhs"}, {0, 0, 0, 1, 1, "kelmor:minrhs"},
        {0, 0, 3, 4, 2, "kelmor:maxrhs"},  // too many inputs before too few
    };
    for (const Case& c : cases) {
        EXPECT_EQ(errorIdOf([&] { checkArgCounts(c.nlhs, c.maxOut, c.nrhs, c.minIn, c.maxIn); }), c.identifier)
            << c.nlhs << " " << c.nrhs;
    }
}

// Its callbacks are empty because the registry test needs just an address to look for.
class IdleListener : public MpiParallelListener {
public:
    void parallelSessionStarted() override {}
    void parallelSessionEnded() override {}
};

// Counts the registry's entries equal to listener. (Notifying would also
// reach the library's own listeners, which need MPI.)
long entriesOf(MpiParallelListener* listener) {
    // auto makes a local copy, so begin and end belong to the same container whether the registry
    // is returned by value or by reference.
    auto all = parallelListeners();
    return std::count(all.begin(), all.end(), listener);
}

// The listener lives on the stack, so its entries must be gone before the test ends, or the
// registry would keep a pointer to a dead object. Two adds are matched by two removes; the third
// remove finds no entry.
TEST(ListenerRegistry, AddedTwiceIsListedTwiceRemovedOnceLeavesOne) {
    IdleListener listener;
    const std::size_t before = parallelListeners().size();
    EXPECT_GE(before, 1u) << "the communicator registry listens from load time";
    addParallelListener(&listener);
    addParallelListener(&listener);
    EXPECT_EQ(entriesOf(&listener), 2);
    // New entries go to the end of the list, behind the listeners registered at load time.
    EXPECT_EQ(parallelListeners().back(), &listener);
    removeParallelListener(&listener);
    EXPECT_EQ(entriesOf(&listener), 1);
    removeParallelListener(&listener);
    removeParallelListener(&listener);  // absent: nothing happens
    // Comparing the size with the one at the start also shows that the surplus remove did not take
    // another listener's entry.
    EXPECT_EQ(parallelListeners().size(), before);
}

TEST(BuiltinTable, DescribesTheFiveBuiltins) {
    const QvmpiBuiltinTable* table = QueryZNFcnTable_libqvmpi();
    ASSERT_NE(table, nullptr);
    EXPECT_EQ(table->functions, QueryZNFcns_libqvmpi());
    EXPECT_EQ(table->count, 5u);
    // Shifting out the low 32 bits must leave zero: the field is wider, but its value has to fit
    // into 32 bits. The next line holds the time stamp to the same rule.
    EXPECT_EQ(table->tableIdentifier >> 32, 0u);
    EXPECT_EQ(table->tableTimeStamp >> 32, 0u);
    EXPECT_GT(table->tableTimeStamp, 1600000000u);  // a real build time
    // Pins the layout of the table, so a field added to it or a changed padding shows up here.
    EXPECT_EQ(sizeof(QvmpiBuiltinTable), 32u);
}

TEST(BuiltinArgs, CountsAreCheckedBeforeAnythingIsLoaded) {
    qvhost::Array a = qvhost::Array::string("x"), b = qvhost::Array::string("y");
    EXPECT_EQ(errorOf([&] { qvhost::call("mpiInit", 0, {a, b}); }).identifier(), "kelmor:maxrhs");
    EXPECT_EQ(errorOf([&] { qvhost::call("mpiInit", 1); }).identifier(), "kelmor:maxlhs");
    EXPECT_EQ(errorOf([&] { qvhost::call("mpiParallelSessionStart", 0, {a, b}); }).identifier(), "kelmor:maxrhs");
    EXPECT_EQ(errorOf([&] { qvhost::call("mpiFinalize", 0, {a}); }).identifier(), "kelmor:maxrhs");
    // Finalising before initialising does nothing.
    EXPECT_NO_THROW(qvhost::call("mpiFinalize", 0));
    // The refused calls and the early mpiFinalize must all have returned without loading or
    // binding a library.
    expectNothingBound();
}

TEST(Binding, UnboundEntryPointsReturnAnErrorInsteadOfCrashing) {
    // Starts at 7 so that an output left untouched can be told from one that was set to 0.
    int rank = 7;
    EXPECT_EQ(MPI_Comm_rank(MPI_COMM_WORLD, &rank), MPI_ERR_OTHER);
    EXPECT_EQ(rank, 7);
    // The two clock functions have no error code to return, so unbound they give 0.0.
    EXPECT_EQ(MPI_Wtime(), 0.0);
    EXPECT_EQ(MPI_Wtick(), 0.0);
}

// A garbage handle left behind by a failed creation would later reach MPI as
// a handle; each kind of created handle comes back null instead, while a
// handle the call only reads and frees is left alone.
TEST(Binding, UnboundCallsThatCreateAHandleHandBackTheNullHandle) {
    // One integer serves for the handle types that are integers in this MPI. It differs from their
    // null handles, so a null seen after a call was written by that call.
    constexpr int kGarbage = 0x5a5a5a5a;
    MPI_Info info = kGarbage;
    EXPECT_EQ(MPI_Info_create(&info), MPI_ERR_OTHER);
    EXPECT_EQ(info, MPI_INFO_NULL);
    MPI_Comm comm = kGarbage;
    EXPECT_EQ(MPI_Comm_dup(MPI_COMM_WORLD, &comm), MPI_ERR_OTHER);
    EXPECT_EQ(comm, MPI_COMM_NULL);
    // The call before has set comm to null. Without new garbage the next check on it would pass
    // even if MPI_Comm_idup wrote nothing.
    comm = kGarbage;
    MPI_Request request = kGarbage;
    EXPECT_EQ(MPI_Comm_idup(MPI_COMM_WORLD, &comm, &request), MPI_ERR_OTHER);
    EXPECT_EQ(comm, MPI_COMM_NULL);
    EXPECT_EQ(request, MPI_REQUEST_NULL);
    int value = 0;
    request = kGarbage;
    EXPECT_EQ(MPI_Isend(&value, 1, MPI_INT, 0, 0, MPI_COMM_WORLD, &request), MPI_ERR_OTHER);
    EXPECT_EQ(request, MPI_REQUEST_NULL);
    MPI_Datatype type = kGarbage;
    EXPECT_EQ(MPI_Type_contiguous(2, MPI_INT, &type), MPI_ERR_OTHER);
    EXPECT_EQ(type, MPI_DATATYPE_NULL);
    MPI_Group group = kGarbage;
    EXPECT_EQ(MPI_Comm_group(MPI_COMM_WORLD, &group), MPI_ERR_OTHER);
    EXPECT_EQ(group, MPI_GROUP_NULL);
    MPI_Win win = kGarbage;
    EXPECT_EQ(MPI_Win_create(&value, sizeof value, 1, MPI_INFO_NULL, MPI_COMM_WORLD, &win), MPI_ERR_OTHER);
    EXPECT_EQ(win, MPI_WIN_NULL);
    MPI_Op op = kGarbage;
    EXPECT_EQ(MPI_Op_create(nullptr, 1, &op), MPI_ERR_OTHER);
    EXPECT_EQ(op, MPI_OP_NULL);
    // MPI_File is a pointer type here, so the address of a local variable takes the place of the
    // integer garbage.
    MPI_File file = reinterpret_cast<MPI_File>(&value);
    EXPECT_EQ(MPI_File_open(MPI_COMM_WORLD, "x", MPI_MODE_RDONLY, MPI_INFO_NULL, &file), MPI_ERR_OTHER);
    EXPECT_EQ(file, MPI_FILE_NULL);
    MPI_Message message = kGarbage;
    EXPECT_EQ(MPI_Mprobe(0, 0, MPI_COMM_WORLD, &message, MPI_STATUS_IGNORE), MPI_ERR_OTHER);
    EXPECT_EQ(message, MPI_MESSAGE_NULL);
    MPI_Comm parent = kGarbage;
    EXPECT_EQ(MPI_Comm_get_parent(&parent), MPI_ERR_OTHER);
    EXPECT_EQ(parent, MPI_COMM_NULL);
    // Null output pointers are not written through.
    EXPECT_EQ(MPI_Info_create(nullptr), MPI_ERR_OTHER);

    // Handles the call reads are left as they are.
    info = kGarbage;
    // The failed call has freed nothing, so the caller must keep its handle; a null here would
    // lose it.
    EXPECT_EQ(MPI_Info_free(&info), MPI_ERR_OTHER);
    EXPECT_EQ(info, kGarbage);
    request = kGarbage;
    EXPECT_EQ(MPI_Wait(&request, MPI_STATUS_IGNORE), MPI_ERR_OTHER);
    EXPECT_EQ(request, kGarbage);
    message = kGarbage;
    request = kGarbage;
    // Both rules meet in one call: message is read and stays as it was, while request would be
    // created and comes back null.
    EXPECT_EQ(MPI_Imrecv(&value, 1, MPI_INT, &message, &request), MPI_ERR_OTHER);
    EXPECT_EQ(message, kGarbage);
    EXPECT_EQ(request, MPI_REQUEST_NULL);
}

// The rows fail at successive points: the main library does not open, it opens but lacks MPI_Init,
// and it is accepted but an extra library does not open. The later the failure, the more has to be
// undone before expectNothingBound can pass.
TEST(Binding, LibraryErrorsLeaveNothingInitialised) {
    const std::string layerNoInit = QVMPI_TEST_LAYER_NO_INIT;
    struct Case {
        const char* main;
        const char* extras;
        std::string identifier;
        std::string messagePrefix;
    } cases[] = {
        {"libqvmpi-no-such-library.so", "", "kelmor:mpiInit:libopenfailed",
         "Error opening MPI library: libqvmpi-no-such-library.so: cannot open shared object file"},
        {layerNoInit.c_str(), "", "kelmor:mpiInit:libopenfailed",
         "Error using MPI library '" + layerNoInit + "' - symbol MPI_Init not found"},
        {"libmpich.so.12", "libqvmpi-no-such-extra.so", "kelmor:mpiInit:libopenfailed",
         "Error opening library: libqvmpi-no-such-extra.so: cannot open shared object file"},
    };
    for (const Case& c : cases) {
        // Both guards end with the loop body, so each case starts from the environment the test
        // itself found.
        EnvGuard main("QVMPI_MPI_LIBRARY", c.main);
        EnvGuard extras("QVMPI_MPI_EXTRA_LIBRARIES", c.extras);
        auto error = errorOf([] { qvhost::mpiInit(); });
        EXPECT_EQ(error.identifier(), c.identifier) << c.main;
        // rfind with position 0 can match only at the start, which makes it a test for a prefix;
        // what follows the prefix is left open.
        EXPECT_EQ(error.message().rfind(c.messagePrefix, 0), 0u) << error.message();
        expectNothingBound();
    }
    // Opening failures end the message with ".\n".
    EnvGuard main("QVMPI_MPI_LIBRARY", "libqvmpi-no-such-library.so");
    const std::string text = errorOf([] { qvhost::mpiInit(); }).message();
    // With an empty text, size() - 2 would wrap around and substr would throw, which fails the
    // test as well.
    EXPECT_EQ(text.substr(text.size() - 2), ".\n");
}

TEST(Binding, ConfigurationOutputsOfTheWrongKind) {
    struct Case {
        const char* name;
        // Plays the configuration function: plhs[0] takes the name of the main library and plhs[1]
        // the cell array of extra libraries.
        std::function<void(kyArray* plhs[])> outputs;
        std::string message;
    } cases[] = {
        {"extras not a cell",
         [](kyArray* plhs[]) {
             plhs[0] = kyCreateString("libmpich.so.12");
             plhs[1] = kyCreateDoubleScalar(1);
         },
         "Didn't receive a cell array of extra libraries"},
        {"cell holding a number",
         [](kyArray* plhs[]) {
             plhs[0] = kyCreateString("libmpich.so.12");
             std::vector<qvhost::Array> elements;
             // The first element is a proper string, so the number behind it is found only if the
             // check goes on past the first cell.
             elements.push_back(qvhost::Array::string("libm.so.6"));
             elements.push_back(qvhost::Array::scalar(3));
             plhs[1] = qvhost::Array::cellRow(std::move(elements)).release();
         },
         "Cell array of extra libraries didn't contain only strings"},
        {"main library not text",
         [](kyArray* plhs[]) {
             plhs[0] = kyCreateDoubleScalar(1);
             plhs[1] = qvhost::Array::cellRow({}).release();
         },
         "Didn't receive the name of the MPI library"},
    };
    for (const Case& c : cases) {
        // The registered function refers to c and not to a copy, so it may be called only while
        // cases exists.
        qvhost::registerFunction("kelmor.mpiLibConf", [&c](int, kyArray* plhs[], int, kyArray*[]) { c.outputs(plhs); });
        auto error = errorOf([] { qvhost::mpiInit(); });
        EXPECT_EQ(error.identifier(), "kelmor:mpiInit:initfailed") << c.name;
        EXPECT_EQ(error.message(), c.message) << c.name;
        expectNothingBound();
    }
    // Needed before the test returns: the last function registered refers to a case that dies with
    // it, and a later mpiInit would call it.
    qvhost::restoreBuiltinFunctions();
}

// Unlike the failures above, this one comes after the library was loaded, when MPI's own
// initialisation reports an error. The identifier is therefore initfailed and not libopenfailed,
// and everything already bound has to be released again.
TEST(Binding, InitialisationFailureUnloadsEverything) {
    EnvGuard main("QVMPI_MPI_LIBRARY", QVMPI_TEST_LAYER);
    EnvGuard faults("QVMPI_TEST_FAULTS", "MPI_Init_thread:1:15");
    auto error = errorOf([] { qvhost::mpiInit(); });
    EXPECT_EQ(error.identifier(), "kelmor:mpiInit:initfailed");
    EXPECT_EQ(error.message().rfind("MPI Initialisation Error: ", 0), 0u) << error.message();
    // The message must be longer than its fixed prefix, so an error without any text from MPI
    // would fail here.
    EXPECT_GT(error.message().size(), std::string("MPI Initialisation Error: ").size()) << "MPICH's text";
    expectNothingBound();
}

}  // namespace
