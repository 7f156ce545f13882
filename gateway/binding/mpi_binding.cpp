// Loading, binding and unloading the MPI implementation.
#include "gateway/binding/mpi_binding.hpp"

#include <mpi.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <vector>

#include "gateway/base/mpi_check.hpp"
#include "host/host.hpp"

namespace Tavrix {
namespace QvMPI {

namespace detail {
// Read by the re-exported entry points (mpi_exports.cpp) on whatever thread
// calls them; written only at initialisation and finalisation.
std::atomic<void*> mpiBindingTable[kMpiFunctionCount];
}  // namespace detail

namespace {

// Expanded from the same list as the MpiFunction enum, so entry i here, enum value i and slot i of
// the binding table all mean the same function.
const char* const kMpiFunctionNames[] = {
#define QV_MPI_FUNCTION(ret, name, params, args) #name,
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION
};
static_assert(sizeof(kMpiFunctionNames) / sizeof(kMpiFunctionNames[0]) == kMpiFunctionCount,
              "the binding list holds every re-exported MPI function");

// The handle values the library relies on are MPICH's.
static_assert(MPI_COMM_WORLD == 0x44000000, "MPI_COMM_WORLD");
static_assert(MPI_COMM_SELF == 0x44000001, "MPI_COMM_SELF");
static_assert(MPI_COMM_NULL == 0x04000000, "MPI_COMM_NULL");
static_assert(MPI_INFO_NULL == 0x1c000000, "MPI_INFO_NULL");
static_assert(MPI_ERRORS_RETURN == 0x54000001, "MPI_ERRORS_RETURN");
static_assert(MPI_REQUEST_NULL == 0x2c000000, "MPI_REQUEST_NULL");
static_assert(MPI_DATATYPE_NULL == 0x0c000000, "MPI_DATATYPE_NULL");
static_assert(MPI_TAG_UB == 0x64400001, "MPI_TAG_UB");
static_assert(MPI_INT == 0x4c000405, "MPI_INT");
static_assert(MPI_ANY_SOURCE == -2 && MPI_ANY_TAG == -1 && MPI_PROC_NULL == -1, "wildcards");
static_assert(MPI_UNDEFINED == -32766, "MPI_UNDEFINED");
static_assert(MPI_MAX_PORT_NAME == 256, "port name length");
static_assert(MPI_THREAD_SINGLE == 0 && MPI_THREAD_FUNNELED == 1 && MPI_THREAD_SERIALIZED == 2 &&
                  MPI_THREAD_MULTIPLE == 3,
              "thread levels");
static_assert(sizeof(MPI_Status) == 5 * sizeof(int), "MPI_Status is five ints");

// What closeMpiLibraries returns when a library failed to unload.
constexpr int kUnloadFailed = MPI_ERR_OTHER;

struct BindingState {
    bool loaded = false;
    // Read by MPI_Initialized and MPI_Finalized on any thread.
    std::atomic<bool> initialised{false};
    std::atomic<bool> finalised{false};
    // The libraries are open and bound for the tool interface (an
    // MPI_T_init_thread before MPI_Init), and MPI is not initialised yet.
    bool openForTools = false;
    // What MPI_Init_thread is asked for, and what it gave (-1 until then).
    std::atomic<int> requestedThreadLevel{MPI_THREAD_FUNNELED};
    std::atomic<int> providedThreadLevel{-1};
    utLibraryHandle mainLibrary = nullptr;
    std::vector<utLibraryHandle> extraLibraries;  // in load order
};

BindingState& state() {
    static BindingState instance;
    return instance;
}

// Owns the texts and output arrays of the library-configuration call, so
// that they are released on every exit, including a raised error.
class LibraryNames {
public:
    LibraryNames() = default;
    ~LibraryNames() {
        // extraArray_ holds the same pointers as extras_, so the texts are freed through extras_
        // alone and the array only as a block.
        for (char* name : extras_) kyFree(name);
        if (extraArray_) kyFree(extraArray_);
        if (main_) kyFree(main_);
        for (kyArray* output : outputs_)
            if (output) kyDestroyArray(output);
    }
    LibraryNames(const LibraryNames&) = delete;
    LibraryNames& operator=(const LibraryNames&) = delete;

    kyArray* outputs_[2] = {nullptr, nullptr};
    char* main_ = nullptr;
    char** extraArray_ = nullptr;
    std::vector<char*> extras_;
};

// Must run straight after the failed unload, because it reads the loader's last error, which a
// further library call could replace.
void warnUnloadFailure() {
    char text[2048];
    utSNprintf(text, sizeof text, "Error unloading a library: %s\n", utLastLibraryError());
    kyWarningMsgIdAndTxt("kelmor:mpigateway:errorunloading", "%s", text);
}

}  // namespace

const char* mpiFunctionName(std::size_t index) {
    return index < kMpiFunctionCount ? kMpiFunctionNames[index] : nullptr;
}

void* boundMpiFunction(std::size_t index) {
    return index < kMpiFunctionCount ? detail::mpiBindingTable[index].load(std::memory_order_relaxed) : nullptr;
}

bool isMpiImplementationLoaded() { return state().loaded; }

// Stays true after an unload, since nothing resets it; MPI that has come and gone reads as
// initialised and finalised.
bool mpiWasInitialised() { return state().initialised.load(); }

bool mpiWasFinalised() { return state().finalised.load(); }

bool setRequestedThreadLevel(int level) {
    if (level < MPI_THREAD_SINGLE || level > MPI_THREAD_MULTIPLE) return false;
    state().requestedThreadLevel = level;
    return true;
}

int requestedThreadLevel() { return state().requestedThreadLevel.load(); }

int providedThreadLevel() { return state().providedThreadLevel.load(); }

namespace {

// Asks the host which libraries to load ("kelmor.mpiLibConf", given nrhs and
// prhs unchanged) and checks the kinds of its two outputs.
void readLibraryNames(LibraryNames& names, int nrhs, kyArray* prhs[]) {
    inCallFcn(2, names.outputs_, nrhs, prhs, "kelmor.mpiLibConf");

    names.main_ = names.outputs_[0] ? kyArrayToString(names.outputs_[0]) : nullptr;
    if (!names.main_) {
        // Without a name the loader would hand back the program itself.
        kyErrMsgIdAndTxt("kelmor:mpiInit:initfailed", "Didn't receive the name of the MPI library");
    }
    const kyArray* extras = names.outputs_[1];
    if (!extras || kyGetClassID(extras) != kyCELL_CLASS) {
        kyErrMsgIdAndTxt("kelmor:mpiInit:initfailed", "Didn't receive a cell array of extra libraries");
    }
    const kySize count = kyGetNumberOfElements(extras);
    names.extraArray_ = static_cast<char**>(kyMalloc((count ? count : 1) * sizeof(char*)));
    names.extras_.reserve(count);
    for (kySize i = 0; i < count; ++i) {
        const kyArray* element = kyGetCell(extras, i);
        if (!element || kyGetClassID(element) != kyCHAR_CLASS) {
            kyErrMsgIdAndTxt("kelmor:mpiInit:initfailed", "Cell array of extra libraries didn't contain only strings");
        }
        char* text = kyArrayToString(element);
        if (!text) {
            kyErrMsgIdAndTxt("kelmor:mpiInit:initfailed", "Cell array of extra libraries didn't contain only strings");
        }
        names.extras_.push_back(text);
        names.extraArray_[i] = text;
    }
}

}  // namespace

void loadMpiImplementation(int nrhs, kyArray* prhs[]) {
    LibraryNames names;
    readLibraryNames(names, nrhs, prhs);
    initMpiImplementation(names.main_, names.extraArray_, static_cast<int>(names.extras_.size()));
}

int openMpiForToolInterface() {
    BindingState& s = state();
    if (s.loaded || s.openForTools) return MPI_SUCCESS;
    try {
        LibraryNames names;
        readLibraryNames(names, 0, nullptr);
        openMpiLibraries(names.main_, names.extraArray_, static_cast<int>(names.extras_.size()), &s.mainLibrary);
    } catch (...) {
        // The host's error (no library named, one that does not open) ends
        // here: MPI's caller gets an error code, not an exception.
        return MPI_ERR_OTHER;
    }
    s.openForTools = true;
    return MPI_SUCCESS;
}

void initMpiImplementation(const char* mainLibrary, char** extraLibraries, int extraCount) {
    BindingState& s = state();
    if (s.loaded) return;
    // A library the tool interface opened already is the one initialised.
    if (!s.openForTools) openMpiLibraries(mainLibrary, extraLibraries, extraCount, &s.mainLibrary);
    s.openForTools = false;
    s.loaded = true;

    const int required = requestedThreadLevel();
    int provided = -1;
    const int code = MPI_Init_thread(nullptr, nullptr, required, &provided);
    if (code == 0) {
        s.providedThreadLevel = provided;
        s.finalised = false;
        s.initialised = true;
        return;
    }

    // The text is read while the implementation is still bound.
    char text[kMpiErrorTextLength];
    mpiErrorText(code, text);
    unloadMpiImplementation();
    kyErrMsgIdAndTxt("kelmor:mpiInit:initfailed", "MPI Initialisation Error: %s", text);
}

void openMpiLibraries(const char* mainLibrary, char** extraLibraries, int extraCount, utLibraryHandle* mainHandle) {
    BindingState& s = state();
    // A failed earlier attempt leaves its libraries loaded; only its handle
    // list goes.
    std::vector<utLibraryHandle>().swap(s.extraLibraries);
    if (extraCount > 0) {
        try {
            s.extraLibraries.reserve(static_cast<std::size_t>(extraCount));  // no allocation in the loop below
        } catch (const std::bad_alloc&) {
            kyErrMsgIdAndTxt("kelmor:mpiInit:libopenfailed", "Out of memory");
        }
    }
    for (int i = 0; i < extraCount; ++i) {
        int failed = 0;
        utLibraryHandle handle = utLoadLibraryAndAddGlobalSymbols(extraLibraries[i], &failed);
        if (failed) {
            kyErrMsgIdAndTxt("kelmor:mpiInit:libopenfailed", "Error opening library: %s.\n", utLastLibraryError());
        }
        s.extraLibraries.push_back(handle);
    }
    int failed = 0;
    *mainHandle = utLoadLibrary(mainLibrary, &failed);
    if (failed) {
        kyErrMsgIdAndTxt("kelmor:mpiInit:libopenfailed", "Error opening MPI library: %s.\n", utLastLibraryError());
    }
    if (!utFindSymbolInLibrary(*mainHandle, "MPI_Init")) {
        kyErrMsgIdAndTxt("kelmor:mpiInit:libopenfailed", "Error using MPI library '%s' - symbol MPI_Init not found",
                         mainLibrary);
    }
    bindMpiEntryPoints(*mainHandle);
}

void bindMpiEntryPoints(utLibraryHandle mainHandle) {
    for (std::size_t i = 0; i < kMpiFunctionCount; ++i) {
        // A symbol the library lacks is no error here: its slot becomes null and the exported
        // function gives its unbound answer.
        detail::mpiBindingTable[i].store(utFindSymbolInLibrary(mainHandle, kMpiFunctionNames[i]),
                                         std::memory_order_relaxed);
    }
}

void clearMpiEntryPoints() {
    for (auto& entry : detail::mpiBindingTable) entry.store(nullptr, std::memory_order_relaxed);
}

int closeMpiLibraries(utLibraryHandle* mainHandle) {
    BindingState& s = state();
    bool failed = false;
    if (utUnloadLibrary(*mainHandle) != 0) {
        warnUnloadFailure();
        failed = true;
    }
    *mainHandle = nullptr;
    for (auto library = s.extraLibraries.rbegin(); library != s.extraLibraries.rend(); ++library) {
        if (utUnloadLibrary(*library) != 0) {
            warnUnloadFailure();
            failed = true;
        }
    }
    std::vector<utLibraryHandle>().swap(s.extraLibraries);
    return failed ? kUnloadFailed : 0;
}

int unloadMpiImplementation() {
    BindingState& s = state();
    if (!s.loaded) return 0;
    s.loaded = false;
    s.providedThreadLevel = -1;
    clearMpiEntryPoints();
    if (s.initialised) s.finalised = true;
    return closeMpiLibraries(&s.mainLibrary);
}

}  // namespace QvMPI
}  // namespace Tavrix
