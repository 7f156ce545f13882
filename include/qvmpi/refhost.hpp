// The reference host: a C++ library (libqvhost.so, target qvmpi::host) that a
// C++ program links to become a host of the QvMPI gateway. It defines every
// host function of host/*.hpp (arrays, errors, utilities, interpreter,
// services, the MPI interface module) and offers here a small C++ API:
//
//   - qvhost::Array, an owning, move-only handle of a host array, with
//     factories for every class and deep equality;
//   - calls into the gateway: the five built-ins (found through the gateway's
//     exported QueryZNFcns_libqvmpi) and the nine lab functions the gateway
//     registers with the host's MPI interface module;
//   - the host's state as tests see it: the command window, warnings,
//     interpreter functions, object hooks, profiler records, features,
//     interrupts and the for-drange depth.
//
// A minimal SPMD program:
//
//   qvhost::mpiInit();
//   qvhost::sessionStart();
//   if (qvhost::labindex() == 1) qvhost::labSend(qvhost::Array::row({1, 2, 3}), 2, 7);
//   else if (qvhost::labindex() == 2) auto got = qvhost::labReceive(1, 7);
//   qvhost::sessionEnd();
//   qvhost::mpiFinalize();
//
// Errors raised by the host (kyErrMsgIdAndTxt and kyErrMsg, wherever they are
// called from, the gateway included) arrive as qvhost::HostError.
//
// Threads: the gateway serves one call at a time in a process. Any one
// thread may make the calls (it need not be the main thread), one after the
// other. A call of a built-in, lab function or gateway command made while
// another thread's call is still inside the gateway raises
// kelmor:gateway:concurrentcall at once and changes nothing; the call in
// progress goes on undisturbed. Serialise the calls of several threads
// yourself. Array handling, the command window and the other host state of
// this API may be used from any thread.
#ifndef QVMPI_REFHOST_HPP
#define QVMPI_REFHOST_HPP

#include <cstdint>
#include <exception>
#include <functional>
#include <initializer_list>
#include <iosfwd>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "host/host.hpp"
#include "qvmpi/message_passing_record.hpp"

#define QVHOST_API __attribute__((visibility("default")))

namespace qvhost {

// --- errors ---------------------------------------------------------------------

// The exception every host error is: an identifier ("kelmor:area:name") and a
// message; what() is the message.
class QVHOST_API HostError : public std::exception {
public:
    HostError(std::string identifier, std::string message);
    ~HostError() override;
    HostError(const HostError&) = default;
    HostError& operator=(const HostError&) = default;
    const std::string& identifier() const noexcept { return identifier_; }
    const std::string& message() const noexcept { return message_; }
    const char* what() const noexcept override;

private:
    std::string identifier_;
    std::string message_;
};

// --- arrays -----------------------------------------------------------------------

// Owns one host array. Move-only: copying an array is explicit (clone()).
class QVHOST_API Array {
public:
    Array() noexcept = default;
    explicit Array(kyArray* owned) noexcept : array_(owned) {}
    ~Array();
    Array(Array&& other) noexcept : array_(other.release()) {}
    Array& operator=(Array&& other) noexcept;
    Array(const Array&) = delete;
    Array& operator=(const Array&) = delete;

    // Factories. Dimension lists follow the array-language rules: at least two
    // sizes, trailing singletons beyond the second dropped.
    static Array scalar(double value);
    // A 1-by-1 numeric array of classId (6..15) holding value converted.
    static Array scalar(kyClassID classId, double value);
    static Array complexScalar(double real, double imag);
    static Array logicalScalar(bool value);
    // A 1-by-n char array (0-by-0 for empty text), one element per byte.
    static Array string(std::string_view text);
    // Zero-filled numeric, char or logical array of any dimensions.
    static Array numeric(kyClassID classId, const std::vector<kySize>& dims, kyComplexity complexity = kyREAL);
    // A double array with the given values, column-major.
    static Array doubles(const std::vector<kySize>& dims, const std::vector<double>& values);
    static Array row(std::initializer_list<double> values);
    static Array complexDoubles(const std::vector<kySize>& dims, const std::vector<double>& real,
                                const std::vector<double>& imag);
    // Any numeric class with values of its element type T (int8_t for int8, ...).
    template <class T>
    static Array of(kyClassID classId, const std::vector<kySize>& dims, const std::vector<T>& real,
                    const std::vector<T>* imag = nullptr);
    static Array logical(const std::vector<kySize>& dims, const std::vector<bool>& values);
    // Sparse double (or logical) in compressed-column form: columnStarts has
    // columns + 1 entries, rowIndices and values one entry per stored element.
    static Array sparse(kySize rows, kySize columns, const std::vector<kySize>& rowIndices,
                        const std::vector<kySize>& columnStarts, const std::vector<double>& values,
                        const std::vector<double>& imagValues = {});
    static Array sparseLogical(kySize rows, kySize columns, const std::vector<kySize>& rowIndices,
                               const std::vector<kySize>& columnStarts, const std::vector<bool>& values);
    // A cell array; every element starts as a 0-by-0 double.
    static Array cellArray(const std::vector<kySize>& dims);
    // A 1-by-n cell holding the given arrays.
    static Array cellRow(std::vector<Array> elements);
    // A struct array; every field of every element starts as a 0-by-0 double.
    static Array structArray(const std::vector<std::string>& fieldNames, const std::vector<kySize>& dims = {1, 1});
    // An object of className whose properties are the struct array properties
    // (the object has the struct's dimensions).
    static Array object(const std::string& className, Array properties);
    static Array copyOf(const kyArray* array);  // deep copy

    kyArray* get() const noexcept { return array_; }
    kyArray* release() noexcept {
        kyArray* result = array_;
        array_ = nullptr;
        return result;
    }
    void reset(kyArray* owned = nullptr) noexcept;
    explicit operator bool() const noexcept { return array_ != nullptr; }
    Array clone() const;

    // Readers (the array must be present).
    kyClassID classId() const;
    std::vector<kySize> dims() const;
    kySize numel() const;
    bool isEmpty() const;
    bool isComplex() const;
    bool isSparse() const;
    double scalarValue() const;  // kyGetScalar
    std::string text() const;    // char arrays; raises otherwise
    template <class T>
    T* data() const {
        return static_cast<T*>(kyGetData(array_));
    }
    template <class T>
    T* imagData() const {
        return static_cast<T*>(kyGetImagData(array_));
    }
    // Copy of the real block as T (numel elements; stored elements when sparse).
    template <class T>
    std::vector<T> values() const;
    const kyArray* cellAt(kySize index) const;
    void setCell(kySize index, Array element);
    std::vector<std::string> fieldNames() const;
    const kyArray* fieldAt(kySize index, std::string_view name) const;
    void setField(kySize index, std::string_view name, Array value);
    std::string className() const;
    const kyArray* properties() const;

    // Deep equality: class, dimensions, complexity, sparsity, data (bitwise),
    // nested content, field names, class names. Two absent arrays are equal.
    bool operator==(const Array& other) const;
    bool operator!=(const Array& other) const { return !(*this == other); }

private:
    kyArray* array_ = nullptr;
};

// gtest and stream printing: a short description ("double 2x3 complex").
QVHOST_API std::ostream& operator<<(std::ostream& out, const Array& array);
QVHOST_API void PrintTo(const Array& array, std::ostream* out);

// Functions on arrays the caller does not own (cell elements, fields...).
QVHOST_API std::string describe(const kyArray* array);
QVHOST_API bool arraysEqual(const kyArray* a, const kyArray* b);
QVHOST_API std::vector<kySize> dimsOf(const kyArray* array);
QVHOST_API std::string textOf(const kyArray* array);  // char arrays; raises otherwise
QVHOST_API kyArray* duplicateArray(const kyArray* array);
// Bytes per element of a class with data blocks (2 for char, 1 for logical); 0 otherwise.
QVHOST_API std::size_t elementSize(kyClassID classId);
QVHOST_API kyArray* createArray(kyClassID classId, const std::vector<kySize>& dims, kyComplexity complexity);
QVHOST_API kyArray* createSparse(kyClassID classId, kySize rows, kySize columns, kySize nzmax, kyComplexity complexity);
QVHOST_API kyArray* createCellArray(const std::vector<kySize>& dims);
QVHOST_API kyArray* createStructArray(const std::vector<std::string>& fieldNames, const std::vector<kySize>& dims);
// Takes ownership of properties (a struct array) even when it raises.
QVHOST_API kyArray* createObject(const std::string& className, kyArray* properties);
// Cells and structs take ownership of the value even when they raise; the
// value replaced is destroyed.
QVHOST_API void setCell(kyArray* cell, kySize index, kyArray* value);
QVHOST_API kySize fieldCount(const kyArray* structArray);
QVHOST_API std::string fieldName(const kyArray* structArray, kySize field);
QVHOST_API const kyArray* getField(const kyArray* structArray, kySize index,
                                   std::string_view name);  // null if no such field
QVHOST_API void setField(kyArray* structArray, kySize index, std::string_view name, kyArray* value);
QVHOST_API void addField(kyArray* structArray, std::string_view name);
QVHOST_API bool isObject(const kyArray* array);
QVHOST_API std::string objectClassName(const kyArray* object);
QVHOST_API const kyArray* objectProperties(const kyArray* object);  // null for a saved form
QVHOST_API bool isSavedObject(const kyArray* object);
QVHOST_API const kyArray* savedObjectPayload(const kyArray* object);  // null unless a saved form
QVHOST_API kySize* sparseRowIndices(const kyArray* sparse);
QVHOST_API kySize* sparseColumnStarts(const kyArray* sparse);
QVHOST_API kySize sparseCapacity(const kyArray* sparse);  // nzmax
QVHOST_API kySize sparseStoredCount(const kyArray* sparse);

// --- command window ---------------------------------------------------------------

// utPrintf, warnings and the gateway's command-window log go to standard output
// unless captured. Captures nest: the innermost one receives the text.
QVHOST_API void beginCommandWindowCapture();
QVHOST_API std::string endCommandWindowCapture();  // text captured since the matching begin
QVHOST_API std::string capturedCommandWindowText();
class QVHOST_API CommandWindowCapture {
public:
    CommandWindowCapture();
    ~CommandWindowCapture();
    CommandWindowCapture(const CommandWindowCapture&) = delete;
    CommandWindowCapture& operator=(const CommandWindowCapture&) = delete;
    std::string text() const;  // captured so far
    std::string finish();      // ends the capture early and returns its text

private:
    bool isActive_ = true;
    std::string finished_;
};

// --- warnings ------------------------------------------------------------------------
struct Warning {
    std::string identifier;
    std::string message;
};
QVHOST_API std::vector<Warning> warnings();
QVHOST_API void clearWarnings();

// --- interrupts ----------------------------------------------------------------------
// Installs a SIGINT handler that sets bit 0 of utInterruptState::flags_pending
// (idempotent); uninstall restores the previous handler. A call into the
// gateway that a wait ended with an error for a pending interrupt ("User
// interrupt detected") clears the flag: the interrupt is handled, and the
// next wait runs normally. A call that completes leaves the flag as it is.
QVHOST_API void installInterruptHandler();
QVHOST_API void uninstallInterruptHandler();
QVHOST_API void setInterruptPending();
QVHOST_API void clearInterruptPending();
QVHOST_API bool isInterruptPending();
// Mode of the innermost utInterruptMode guard alive (kDefaultInterruptMode when none).
constexpr int kDefaultInterruptMode = 1;
QVHOST_API int currentInterruptMode();

// --- interpreter functions -------------------------------------------------------------
// Functions with the gateway shape, called by name through inCallFcn. Built in:
// "kelmor.mpiLibConf" and "mpiprofile". inCallFcn nulls plhs[0..nlhs) before
// the call, destroys what the function wrote when it raises, and raises
// "kelmor:interpreter:outputNotAssigned" when a requested output is missing.
using InterpreterFunction = std::function<void(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[])>;
QVHOST_API void registerFunction(const std::string& name, InterpreterFunction function);  // adds or replaces
QVHOST_API bool unregisterFunction(const std::string& name);
QVHOST_API bool hasFunction(const std::string& name);
QVHOST_API void restoreBuiltinFunctions();  // the two built-ins as at start, others removed
// Argument texts of each mpiprofile call, one entry per call (arguments joined by blanks).
QVHOST_API std::vector<std::string> mpiprofileCalls();
QVHOST_API void clearMpiprofileCalls();

// --- object classes ---------------------------------------------------------------
// A class is known once registered (inValidateLoadedObject refuses objects of
// other classes). The save hook turns an object into the array to serialise;
// the load hook turns that array back into an object. Without a save hook an
// object is serialised with its properties.
using SaveHook = std::function<Array(const kyArray* object)>;
using LoadHook = std::function<Array(const kyArray* saved)>;
QVHOST_API void registerObjectClass(const std::string& className, SaveHook save = {}, LoadHook load = {});
QVHOST_API bool unregisterObjectClass(const std::string& className);
QVHOST_API bool isObjectClassRegistered(const std::string& className);
QVHOST_API void clearObjectClasses();

// --- profiler and services ------------------------------------------------------------
QVHOST_API std::vector<MessagePassingRecord> profilerRecords();
QVHOST_API void clearProfilerRecords();
QVHOST_API int profilerClearCount();  // calls of inClearProfilerData so far
QVHOST_API int (*registeredNumLabsFunction())();
QVHOST_API int callNumLabsFunction();  // raises when none is registered
// Features: setFeature stores the value and calls the feature's setter
// (raises "kelmor:feature:unknown" for a feature never registered).
QVHOST_API void setFeature(const std::string& name, int value);
QVHOST_API std::optional<int> featureValue(const std::string& name);
QVHOST_API void clearFeatures();

// --- kept blocks -------------------------------------------------------------------------
// Freed blocks (array data, utFree, kyFree) of at least minBlockBytes are kept
// for reuse, at most maxBlocks of them and maxBytes in all: medium blocks
// (64 KiB to below 1 MiB) and large ones (from 1 MiB) in caches of their own.
struct BlockCacheState {
    std::size_t blocks = 0;  // kept now
    std::size_t bytes = 0;   // their usable bytes
    std::size_t minBlockBytes = 0;
    std::size_t maxBlocks = 0;
    std::size_t maxBytes = 0;
};
using LargeBlockCacheState = BlockCacheState;
QVHOST_API BlockCacheState mediumBlockCacheState();
QVHOST_API BlockCacheState largeBlockCacheState();
// Frees every kept block of both caches, so that the C library's heap
// counters see only memory in use.
QVHOST_API void releaseCachedBlocks();

// --- MPI interface module ---------------------------------------------------------------
QVHOST_API bool labFunctionsRegistered();
QVHOST_API std::optional<mpiFunctionsTag> registeredLabFunctions();
QVHOST_API void setParforDepth(int depth);
QVHOST_API int parforDepth();

// Clears the lists tests read (warnings, profiler records and clear count,
// mpiprofile calls, captured text), features and object classes, restores
// the built-in interpreter functions, sets the for-drange depth to 0 and
// frees the kept medium and large blocks and small arrays.
// MPI state (initialised flag, registered lab functions) is left alone.
QVHOST_API void resetTestState();

// --- calling the gateway -----------------------------------------------------------------

// An input argument: an Array (not taken) or a raw array pointer.
class ArgRef {
public:
    ArgRef(const Array& array) : array_(array.get()) {}  // NOLINT: implicit on purpose
    ArgRef(const kyArray* array) : array_(array) {}      // NOLINT
    const kyArray* get() const noexcept { return array_; }

private:
    const kyArray* array_;
};

// The gateway's five built-ins, in the order of QueryZNFcns_libqvmpi. Found in
// the process (dlsym RTLD_DEFAULT), else by loading the gateway library
// ($QVMPI_GATEWAY_LIBRARY, default "libqvmpi.so"; on Windows always loaded,
// default "libqvmpi.dll"); raises
// "kelmor:host:gatewayNotFound" when neither works.
QVHOST_API const kyGatewayFcn* gatewayBuiltins();

// Calls one of the gateway's functions by name: the built-ins "mpiCommManip",
// "mpiInit", "mpiParallelSessionStart", "mpiParallelSessionEnd",
// "mpiFinalize", and the lab functions "numlabs", "labindex", "labSend",
// "labReceive", "labSendReceive", "labProbe", "labBroadcast", "labBarrier",
// "mpigateway" (numlabs and labindex give a double scalar), and the array
// collectives "labReduce", "labAllReduce", "labGather", "labAllGather",
// "labScatter". Returns nlhs
// outputs (an output not written is an absent Array); with nlhs 0 an output
// written anyway (ans) is returned as the only element. Lab functions raise
// "kelmor:mpi:notInitialized" while none are registered. When the call raises,
// outputs already written are destroyed. The name is found in a table, and
// up to eight inputs and outputs are passed without allocating.
QVHOST_API std::vector<Array> call(std::string_view name, int nlhs, std::initializer_list<ArgRef> args = {});
QVHOST_API std::vector<Array> call(std::string_view name, int nlhs, const std::vector<ArgRef>& args);
QVHOST_API std::vector<Array> callWith(std::string_view name, int nlhs, int nrhs, const kyArray* const* prhs);

// The lab functions as C++ calls. The rules every call follows:
// - Call mpiInit() (or sessionStart(), which initialises first) once per
//   process before anything else, and mpiFinalize() at the end. Under
//   mpiexec.mpich MPI initialises once per process: a second mpiInit() after
//   mpiFinalize() aborts the job. A repeated mpiInit() without a library does
//   nothing; mpiInit(library) names another MPICH-compatible library.
// - Labs are 1-based lab indices of the current lab communicator set (1 to
//   numlabs()); tags run from 0 to MPI's tag upper bound (268435455 with
//   MPICH). A lab never sends to or receives from itself, except through
//   labSendReceive with both sides its own index.
// - Every error is a qvhost::HostError whose identifier has three parts,
//   "kelmor:<area>:<failure>" ("kelmor:labFcns:invalidtag",
//   "kelmor:labSend:baddestination", "kelmor:comms:badHandle"), or
//   "default:mpi:error" for a plain MPI failure.
// - Collective calls (labBroadcast, labBarrier, mpiCommManip split and
//   free, mpigateway "dddon", "dddoff" and "setrunning", sessionStart and
//   sessionEnd) must be made by every lab of the current set, in the same
//   order.
// - With deadlock detection off (the default at every session start) waits
//   block in MPI. After mpigateway("dddon") a wait that can never complete,
//   a wait for a lab that became idle and Ctrl-C (after
//   installInterruptHandler()) raise "kelmor:labFcns:comminterrupted" and
//   leave the lab idle: then call mpigateway("setidle") and
//   mpigateway("setrunning") on every lab before communicating again
//   ("setrunning" returns when every lab has called it).
//
// labSend: any Array to one lab or to each of several (each gets a copy);
//   returns when the data is handed to MPI.
// labReceive: from a lab (or any lab: labReceive() / labReceiveAnySource),
//   with a tag or any tag; waits for a matching transfer and returns it with
//   its actual source and tag. Transfers from one lab with one tag arrive in
//   the order sent.
// labProbe: whether such a transfer waits, without receiving it; needs at
//   least two labs.
// labBroadcast: the root passes data, the others call labBroadcast(root);
//   every lab returns the root's array.
// labSendReceive: sends and receives at once, so rings and halo exchanges
//   cannot deadlock; 0 for either side means none.
// mpiCommManip: {"split", color, key} returns a new set's uint64 handle
//   (negative color: this lab left out, the NULL handle); {"select", handle
//   or "world"/"self"} makes it current and returns the previous handle;
//   {"free", handle}; {"queryState"}, {"isValid", h}, {"isNull", h},
//   {"debug"}. Handles are uint64 scalars exactly as returned.
//
//   qvhost::mpiInit();
//   const int me = qvhost::labindex(), n = qvhost::numlabs();
//   qvhost::Array left = qvhost::labSendReceive(me % n + 1, (me + n - 2) % n + 1,
//                                               qvhost::Array::scalar(me));
//   qvhost::mpiFinalize();
QVHOST_API void mpiInit();
QVHOST_API void mpiInit(const std::string& mpiLibrary);
// The MPI thread level the next mpiInit asks for (MPI_THREAD_SINGLE 0 to
// MPI_THREAD_MULTIPLE 3; the gateway's qvmpiSetThreadLevel, an extension).
// Raises "kelmor:host:badThreadLevel" for another value and
// "kelmor:host:gatewayNotFound" when the gateway lacks it.
QVHOST_API void setMpiThreadLevel(int level);
QVHOST_API void sessionStart();
QVHOST_API void sessionEnd();
QVHOST_API void mpiFinalize();
QVHOST_API int numlabs();
QVHOST_API int labindex();
QVHOST_API void labSend(const Array& data, int lab, int tag = 0);
QVHOST_API void labSend(const Array& data, const std::vector<int>& labs, int tag = 0);
struct Received {
    Array data;
    int source = 0;  // lab index
    int tag = 0;
};
// Any source and any tag when omitted.
QVHOST_API Received labReceive();
QVHOST_API Received labReceive(int source);
QVHOST_API Received labReceive(int source, int tag);
QVHOST_API Received labReceiveAnySource(int tag);
struct Probed {
    bool isAvailable = false;
    int source = 0;  // lab index, 0 when nothing waits
    int tag = -1;    // -1 when nothing waits
};
QVHOST_API Probed labProbe();
QVHOST_API Probed labProbe(int source);
QVHOST_API Probed labProbe(int source, int tag);
QVHOST_API Array labBroadcast(int root, const Array& data);  // on the root
QVHOST_API Array labBroadcast(int root);                     // elsewhere
QVHOST_API void labBarrier();
// destination or source 0 means none ([]).
QVHOST_API Array labSendReceive(int destination, int source, const Array& data, int tag = 0);
QVHOST_API std::vector<Array> mpigateway(const std::string& command, const std::vector<ArgRef>& args = {},
                                         int nlhs = 0);
QVHOST_API std::vector<Array> mpiCommManip(const std::vector<ArgRef>& args, int nlhs = 1);

// The array collectives, an extension of the gateway (its exported
// QueryCollectiveFcns_libqvmpi table; call() knows them by these names).
// Every lab of the current set calls the same one with the same op and
// root; a refusal (bad op, root, class, or labs that disagree) raises on
// every lab before any data moves. op: "sum", "prod", "max", "min" (numeric
// and logical, complex too; integers saturate, max and min skip NaN),
// "and", "or" (logical).
//
//   Array total = qvhost::labAllReduce(Array::row({1, 2}), "sum");  // on every lab
//   Array cells = qvhost::labGather(Array::scalar(qvhost::labindex()));  // 1-by-numlabs cell on lab 1, {} elsewhere
//
// The combination on lab root ([] elsewhere).
QVHOST_API Array labReduce(const Array& x, const std::string& op, int root = 1);
// The combination on every lab, the same bits everywhere.
QVHOST_API Array labAllReduce(const Array& x, const std::string& op);
// A 1-by-numlabs cell of every lab's x (element k from lab k) on root, {} elsewhere.
QVHOST_API Array labGather(const Array& x, int root = 1);
QVHOST_API Array labAllGather(const Array& x);
// Element k of the root's 1-by-numlabs cell on lab k; cell is read on the root only.
QVHOST_API Array labScatter(const Array& cell, int root = 1);

// --- templates ------------------------------------------------------------------------------
template <class T>
Array Array::of(kyClassID classId, const std::vector<kySize>& dims, const std::vector<T>& real,
                const std::vector<T>* imag) {
    if (sizeof(T) != elementSize(classId)) {
        kyErrMsgIdAndTxt("kelmor:host:badValues", "Array::of: element type of %zu bytes for class %d", sizeof(T),
                         static_cast<int>(classId));
    }
    Array result(createArray(classId, dims, imag ? kyCOMPLEX : kyREAL));
    kySize count = result.numel();
    if (real.size() != count || (imag && imag->size() != count)) {
        kyErrMsgIdAndTxt("kelmor:host:badValues", "Array::of: %zu values given for %zu elements", real.size(),
                         static_cast<std::size_t>(count));
    }
    T* re = result.data<T>();
    for (kySize i = 0; i < count; ++i) re[i] = real[i];
    if (imag) {
        T* im = result.imagData<T>();
        for (kySize i = 0; i < count; ++i) im[i] = (*imag)[i];
    }
    return result;
}

template <class T>
std::vector<T> Array::values() const {
    kySize count = isSparse() ? sparseStoredCount(array_) : numel();
    const T* re = data<T>();
    return std::vector<T>(re, re + count);
}

}  // namespace qvhost

#endif
