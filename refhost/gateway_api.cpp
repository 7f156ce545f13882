// The C++ API's calls into the gateway (include/qvmpi/refhost.hpp): the five
// built-ins of QueryZNFcns_libqvmpi and the nine lab functions the gateway
// registered with the MPI interface module.
#include <cstddef>
#include <cstdlib>
#include <mutex>
#include <string_view>

#include "qvmpi/gateway.hpp"
#include "qvmpi/refhost.hpp"
#include "refhost/detail/host_state.hpp"

#if !defined(_WIN32)
#include <dlfcn.h>

// The gateway's export, declared only to look it up. The weak reference also
// makes the linker export the definition from a program that links the
// gateway's objects, so dlsym(RTLD_DEFAULT, ...) finds it there.
extern "C" const kyGatewayFcn* QueryZNFcns_libqvmpi() __attribute__((weak));
extern "C" const kyGatewayFcn* QueryCollectiveFcns_libqvmpi() __attribute__((weak));
extern "C" int qvmpiSetThreadLevel(int) __attribute__((weak));
#endif

namespace qvhost {

using detail::format;
using detail::raise;

namespace {

constexpr const char* kQueryName = "QueryZNFcns_libqvmpi";
constexpr const char* kCollectiveQueryName = "QueryCollectiveFcns_libqvmpi";

using QueryFunction = const kyGatewayFcn* (*)();

std::mutex gatewayMutex;
const kyGatewayFcn* builtins = nullptr;
utLibraryHandle gatewayHandle = nullptr;  // owned for the life of the process once opened here

// The gateway's queries when it is linked into the program or loaded already
// with global symbols; null otherwise.
#if defined(_WIN32)
constexpr const char* kDefaultGatewayLibrary = "libqvmpi.dll";
// A DLL's exports are found through its handle only: the gateway is loaded
// by name (LoadLibrary returns the loaded one when it already is).
QueryFunction linkedBuiltinsQuery() { return nullptr; }
QueryFunction linkedCollectivesQuery() { return nullptr; }
#else
constexpr const char* kDefaultGatewayLibrary = "libqvmpi.so";
QueryFunction linkedBuiltinsQuery() {
    auto query = reinterpret_cast<QueryFunction>(dlsym(RTLD_DEFAULT, kQueryName));
    return query != nullptr ? query : &QueryZNFcns_libqvmpi;  // null when weakly unresolved
}
QueryFunction linkedCollectivesQuery() {
    auto query = reinterpret_cast<QueryFunction>(dlsym(RTLD_DEFAULT, kCollectiveQueryName));
    return query != nullptr ? query : &QueryCollectiveFcns_libqvmpi;
}
#endif

[[noreturn]] void raiseNotInitialized(std::string_view name) {
    raise("kelmor:mpi:notInitialized",
          format("Cannot call %.*s: MPI is not initialized (the gateway has registered no lab functions; call mpiInit "
                 "first)",
                 static_cast<int>(name.size()), name.data()));
}

[[noreturn]] void raiseBadArgumentCounts(std::string_view name) {
    raise("kelmor:host:badArguments",
          format("call %.*s: bad argument counts", static_cast<int>(name.size()), name.data()));
}

// Where each function callWith knows by name is found: a built-in of
// QueryZNFcns_libqvmpi (by index), a lab query or a gateway-shaped lab
// function of the registered table, or an array collective of
// QueryCollectiveFcns_libqvmpi (by index).
enum class Source { Builtin, LabQuery, LabFunction, Collective };

struct GatewayName {
    std::string_view name;
    Source source;
    int index;
    int (*mpiFunctionsTag::*query)();
    kyGatewayFcn mpiFunctionsTag::*function;
};

// The entries of the gateway's list: a member of the registered table that is
// a query, one that is a function, or a slot of one of the other tables.
constexpr GatewayName gatewayName(std::string_view name, Source, int, int (*mpiFunctionsTag::*query)()) {
    return GatewayName{name, Source::LabQuery, -1, query, nullptr};
}
constexpr GatewayName gatewayName(std::string_view name, Source, int, kyGatewayFcn mpiFunctionsTag::*function) {
    return GatewayName{name, Source::LabFunction, -1, nullptr, function};
}
constexpr GatewayName gatewayName(std::string_view name, Source source, int index, std::nullptr_t) {
    return GatewayName{name, source, index, nullptr, nullptr};
}

constexpr GatewayName kGatewayNames[] = {
#define QVMPI_BUILTIN(slot) Source::Builtin, slot, nullptr
#define QVMPI_LAB_TABLE(member) Source::LabFunction, -1, &mpiFunctionsTag::member
#define QVMPI_COLLECTIVES(slot) Source::Collective, slot, nullptr
#define QVMPI_LAB_FUNCTION(name, table, guard, maxOutputs, minInputs, maxInputs, log, collective) \
    gatewayName(#name, table),
#include "qvmpi/lab_functions.def"
};

// The entry of name, null when the gateway has no function of that name.
// Names of another length are passed over with one comparison each.
const GatewayName* findGatewayName(std::string_view name) {
    for (const GatewayName& entry : kGatewayNames)
        if (entry.name.size() == name.size() && entry.name == name) return &entry;
    return nullptr;
}

// A few pointers on the stack, more on the heap: null ones for a call's
// outputs, or a copy of its inputs.
template <typename T>
class PointerList {
public:
    explicit PointerList(std::size_t count) : data_(allocate(count)) {
        for (std::size_t i = 0; i < count; ++i) data_[i] = nullptr;
    }
    template <typename Iterator>
    PointerList(Iterator first, std::size_t count) : data_(allocate(count)) {
        // The gateway shape takes non-const inputs; gateway functions do not modify them.
        for (std::size_t i = 0; i < count; ++i, ++first) data_[i] = const_cast<T*>(pointerOf(*first));
    }
    PointerList(const PointerList&) = delete;
    PointerList& operator=(const PointerList&) = delete;
    T** data() { return data_; }

private:
    static constexpr std::size_t kLocal = 8;
    T** allocate(std::size_t count) {
        if (count <= kLocal) return local_;
        heap_.resize(count);
        return heap_.data();
    }
    static const T* pointerOf(const T* pointer) { return pointer; }
    static const T* pointerOf(const ArgRef& arg) { return arg.get(); }

    T* local_[kLocal];
    std::vector<T*> heap_;
    T** data_;
};

std::vector<Array> invoke(kyGatewayFcn function, int nlhs, int nrhs, kyArray** inputs) {
    // plhs[0] may be written even when nlhs is 0.
    const std::size_t outputCount = static_cast<std::size_t>(nlhs > 0 ? nlhs : 1);
    PointerList<kyArray> plhs(outputCount);
    detail::takeInterruptSeenByWait();
    try {
        function(nlhs, plhs.data(), nrhs, inputs);
    } catch (...) {
        for (std::size_t i = 0; i < outputCount; ++i) kyDestroyArray(plhs.data()[i]);
        // An interrupt that a wait saw has ended this call with the
        // gateway's error: it is handled, and must not end the next wait.
        if (detail::takeInterruptSeenByWait()) clearInterruptPending();
        throw;
    }
    // A call that completed although an interrupt came leaves it pending
    // for the program.
    detail::takeInterruptSeenByWait();
    std::vector<Array> outputs;
    if (nlhs == 0 && plhs.data()[0] == nullptr) return outputs;
    outputs.reserve(outputCount);
    for (std::size_t i = 0; i < outputCount; ++i) outputs.emplace_back(plhs.data()[i]);
    return outputs;
}

}  // namespace

const kyGatewayFcn* gatewayBuiltins() {
    std::lock_guard<std::mutex> lock(gatewayMutex);
    if (builtins != nullptr) return builtins;
    QueryFunction query = linkedBuiltinsQuery();
    if (query == nullptr) {
        const char* library = std::getenv("QVMPI_GATEWAY_LIBRARY");
        if (library == nullptr || *library == '\0') library = kDefaultGatewayLibrary;
        int failed = 0;
        utLibraryHandle handle = utLoadLibraryAndAddGlobalSymbols(library, &failed);
        if (failed != 0) {
            raise("kelmor:host:gatewayNotFound",
                  format("The QvMPI gateway is neither linked nor loadable: %s", utLastLibraryError()));
        }
        query = reinterpret_cast<QueryFunction>(utFindSymbolInLibrary(handle, kQueryName));
        if (query == nullptr) {
            utUnloadLibrary(handle);
            raise("kelmor:host:gatewayNotFound", format("The library %s does not export %s", library, kQueryName));
        }
        gatewayHandle = handle;
    }
    builtins = query();
    if (builtins == nullptr) raise("kelmor:host:gatewayNotFound", "The gateway returned no built-in table");
    return builtins;
}

// The gateway's array collectives, from the same library as the built-ins.
const kyGatewayFcn* gatewayCollectives() {
    gatewayBuiltins();
    std::lock_guard<std::mutex> lock(gatewayMutex);
    static const kyGatewayFcn* collectives = nullptr;
    if (collectives != nullptr) return collectives;
    QueryFunction query = linkedCollectivesQuery();
    if (query == nullptr && gatewayHandle != nullptr) {
        query = reinterpret_cast<QueryFunction>(utFindSymbolInLibrary(gatewayHandle, kCollectiveQueryName));
    }
    if (query == nullptr || query() == nullptr) {
        raise("kelmor:host:gatewayNotFound", format("The gateway does not export %s", kCollectiveQueryName));
    }
    collectives = query();
    return collectives;
}

void setMpiThreadLevel(int level) {
    constexpr const char* kName = "qvmpiSetThreadLevel";
    using SetLevel = int (*)(int);
    gatewayBuiltins();
    SetLevel setLevel = nullptr;
    {
        std::lock_guard<std::mutex> lock(gatewayMutex);
        if (gatewayHandle != nullptr) setLevel = reinterpret_cast<SetLevel>(utFindSymbolInLibrary(gatewayHandle, kName));
    }
#if !defined(_WIN32)
    if (setLevel == nullptr) setLevel = reinterpret_cast<SetLevel>(dlsym(RTLD_DEFAULT, kName));
    if (setLevel == nullptr) setLevel = &qvmpiSetThreadLevel;  // null when weakly unresolved
#endif
    if (setLevel == nullptr) raise("kelmor:host:gatewayNotFound", format("The gateway does not export %s", kName));
    if (setLevel(level) != 0) {
        raise("kelmor:host:badThreadLevel", format("%d is no MPI thread level (0 to 3)", level));
    }
}

namespace {

// Calls the gateway function of name. inputs is this call's own list,
// handed to the gateway function as it is.
std::vector<Array> callByName(std::string_view name, int nlhs, int nrhs, kyArray** inputs) {
    if (nlhs < 0) raiseBadArgumentCounts(name);
    const GatewayName* entry = findGatewayName(name);
    if (entry == nullptr) {
        raise("kelmor:host:unknownGatewayFunction",
              format("'%.*s' is not a function of the gateway", static_cast<int>(name.size()), name.data()));
    }
    if (entry->source == Source::Builtin) return invoke(gatewayBuiltins()[entry->index], nlhs, nrhs, inputs);
    const mpiFunctionsTag* table = detail::currentLabFunctions();
    if (table == nullptr) raiseNotInitialized(name);
    if (entry->source == Source::Collective) return invoke(gatewayCollectives()[entry->index], nlhs, nrhs, inputs);
    if (entry->source == Source::LabQuery) {
        int (*query)() = table->*(entry->query);
        if (query == nullptr) raiseNotInitialized(name);
        if (nrhs > 0) kyErrMsg(kyTooManyInputs);
        if (nlhs > 1) kyErrMsg(kyTooManyOutputs);
        std::vector<Array> outputs;
        outputs.emplace_back(kyCreateDoubleScalar(query()));
        return outputs;
    }
    kyGatewayFcn function = table->*(entry->function);
    if (function == nullptr) raiseNotInitialized(name);
    return invoke(function, nlhs, nrhs, inputs);
}

template <typename Args>
std::vector<Array> callWithArgs(std::string_view name, int nlhs, const Args& args) {
    PointerList<kyArray> inputs(args.begin(), args.size());
    return callByName(name, nlhs, static_cast<int>(args.size()), inputs.data());
}

}  // namespace

std::vector<Array> callWith(std::string_view name, int nlhs, int nrhs, const kyArray* const* prhs) {
    if (nlhs < 0 || nrhs < 0 || (nrhs > 0 && prhs == nullptr)) raiseBadArgumentCounts(name);
    // A copy, so that the caller's list stays as it was whatever the call does with its own.
    PointerList<kyArray> inputs(prhs, static_cast<std::size_t>(nrhs));
    return callByName(name, nlhs, nrhs, inputs.data());
}

std::vector<Array> call(std::string_view name, int nlhs, std::initializer_list<ArgRef> args) {
    return callWithArgs(name, nlhs, args);
}

std::vector<Array> call(std::string_view name, int nlhs, const std::vector<ArgRef>& args) {
    return callWithArgs(name, nlhs, args);
}

void mpiInit() { call("mpiInit", 0); }

void mpiInit(const std::string& mpiLibrary) { call("mpiInit", 0, {Array::string(mpiLibrary)}); }

void sessionStart() { call("mpiParallelSessionStart", 0); }

void sessionEnd() { call("mpiParallelSessionEnd", 0); }

void mpiFinalize() { call("mpiFinalize", 0); }

namespace {

int labQuery(const char* name, bool isNumlabs) {
    const mpiFunctionsTag* table = detail::currentLabFunctions();
    if (table == nullptr) raiseNotInitialized(name);
    int (*query)() = isNumlabs ? table->numlabs : table->labindex;
    if (query == nullptr) raiseNotInitialized(name);
    return query();
}

int intOf(const Array& array) { return array && !array.isEmpty() ? static_cast<int>(array.scalarValue()) : 0; }

Array labsRow(const std::vector<int>& labs) {
    Array row = Array::numeric(kyDOUBLE_CLASS, {1, labs.size()});
    for (std::size_t i = 0; i < labs.size(); ++i) row.data<double>()[i] = labs[i];
    return row;
}

Array labOrNone(int lab) { return lab == 0 ? Array(kyCreateDoubleMatrix_730(0, 0, kyREAL)) : Array::scalar(lab); }

Received received(std::vector<Array> outputs) {
    Received result;
    result.data = std::move(outputs.at(0));
    result.source = intOf(outputs.at(1));
    result.tag = intOf(outputs.at(2));
    return result;
}

Probed probed(std::vector<Array> outputs) {
    Probed result;
    result.isAvailable = outputs.at(0) && outputs[0].scalarValue() != 0.0;
    if (result.isAvailable) {
        result.source = intOf(outputs.at(1));
        result.tag = intOf(outputs.at(2));
    }
    return result;
}

}  // namespace

int numlabs() { return labQuery("numlabs", true); }

int labindex() { return labQuery("labindex", false); }

void labSend(const Array& data, int lab, int tag) {
    call("labSend", 0, {data, Array::scalar(lab), Array::scalar(tag)});
}

void labSend(const Array& data, const std::vector<int>& labs, int tag) {
    call("labSend", 0, {data, labsRow(labs), Array::scalar(tag)});
}

Received labReceive() { return received(call("labReceive", 3)); }

Received labReceive(int source) { return received(call("labReceive", 3, {Array::scalar(source)})); }

Received labReceive(int source, int tag) {
    return received(call("labReceive", 3, {Array::scalar(source), Array::scalar(tag)}));
}

Received labReceiveAnySource(int tag) {
    return received(call("labReceive", 3, {Array::string("any"), Array::scalar(tag)}));
}

Probed labProbe() { return probed(call("labProbe", 3)); }

Probed labProbe(int source) { return probed(call("labProbe", 3, {Array::scalar(source)})); }

Probed labProbe(int source, int tag) {
    return probed(call("labProbe", 3, {Array::scalar(source), Array::scalar(tag)}));
}

Array labBroadcast(int root, const Array& data) {
    return std::move(call("labBroadcast", 1, {Array::scalar(root), data}).at(0));
}

Array labBroadcast(int root) { return std::move(call("labBroadcast", 1, {Array::scalar(root)}).at(0)); }

void labBarrier() { call("labBarrier", 0); }

Array labSendReceive(int destination, int source, const Array& data, int tag) {
    return std::move(
        call("labSendReceive", 1, {labOrNone(destination), labOrNone(source), data, Array::scalar(tag)}).at(0));
}

std::vector<Array> mpigateway(const std::string& command, const std::vector<ArgRef>& args, int nlhs) {
    Array commandText = Array::string(command);
    std::vector<ArgRef> all{commandText};
    all.insert(all.end(), args.begin(), args.end());
    return call("mpigateway", nlhs, all);
}

std::vector<Array> mpiCommManip(const std::vector<ArgRef>& args, int nlhs) { return call("mpiCommManip", nlhs, args); }

Array labReduce(const Array& x, const std::string& op, int root) {
    return std::move(call("labReduce", 1, {x, Array::string(op), Array::scalar(root)}).at(0));
}

Array labAllReduce(const Array& x, const std::string& op) {
    return std::move(call("labAllReduce", 1, {x, Array::string(op)}).at(0));
}

Array labGather(const Array& x, int root) { return std::move(call("labGather", 1, {x, Array::scalar(root)}).at(0)); }

Array labAllGather(const Array& x) { return std::move(call("labAllGather", 1, {x}).at(0)); }

Array labScatter(const Array& cell, int root) {
    return std::move(call("labScatter", 1, {cell, Array::scalar(root)}).at(0));
}

}  // namespace qvhost
