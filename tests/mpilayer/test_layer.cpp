// A test MPI layer: loaded by the gateway as its MPI implementation (through
// QVMPI_MPI_LIBRARY), it defines every MPI function the gateway binds and
// forwards each call to MPICH, which it opens privately. Tests use it to see
// which MPI calls the gateway makes and to make a chosen call fail.
//
// Fault injection: QVMPI_TEST_FAULTS="name:k:code[:lab],..." makes the k-th
// call (1-based) of MPI function name return code instead of being forwarded
// (only on the given 1-based world lab, when one is named). The error code
// should be an MPI error class, so that MPI_Error_string gives MPICH's text.
// Tests can also arm faults while running (qvTestLayerFailCall), ask how
// many communicators the gateway holds (qvTestLayerLiveCommunicators) and
// record the messages it sends, in order (qvTestLayerRecordSends).
#include <mpi.h>

#include <dlfcn.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <type_traits>
#include <vector>

#include "gateway/binding/mpi_binding.hpp"
#include "tests/mpilayer/test_layer.hpp"

namespace {

using Tavrix::QvMPI::kMpiFunctionCount;
using Tavrix::QvMPI::MpiFunction;

struct Fault {
    int function;
    long call;
    int code;
    int lab;  // 0: every lab
};

struct LayerState {
    void* mpich = nullptr;
    std::atomic<long> calls[kMpiFunctionCount] = {};
    std::vector<Fault> faults;
    int worldLab = 0;  // 1-based, read once MPI is initialised
};

const char* const kNames[] = {
#define QV_MPI_FUNCTION(ret, name, params, args) #name,
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION
};

int functionIndex(const std::string& name) {
    for (std::size_t i = 0; i < kMpiFunctionCount; ++i)
        if (name == kNames[i]) return static_cast<int>(i);
    return -1;
}

void parseFaults(LayerState& state, const char* faultList) {
    std::string all(faultList);
    std::size_t start = 0;
    while (start < all.size()) {
        std::size_t end = all.find(',', start);
        if (end == std::string::npos) end = all.size();
        std::string item = all.substr(start, end - start);
        start = end + 1;
        char name[64] = {};
        long call = 0;
        int code = 0, lab = 0;
        if (std::sscanf(item.c_str(), "%63[^:]:%ld:%d:%d", name, &call, &code, &lab) < 3) {
            std::fprintf(stderr, "test layer: bad fault '%s'\n", item.c_str());
            std::abort();
        }
        const int index = functionIndex(name);
        if (index < 0) {
            std::fprintf(stderr, "test layer: unknown MPI function '%s'\n", name);
            std::abort();
        }
        state.faults.push_back(Fault{index, call, code, lab});
    }
}

// LeakSanitizer's call, present only in sanitiser builds.
extern "C" void __lsan_ignore_object(const void* pointer) __attribute__((weak));

LayerState& layer() {
    static LayerState* state = [] {
        auto* s = new LayerState();
        // Never freed, since MPI calls may come until the process ends; when
        // the gateway unloads the layer it is unreachable, which is no leak.
        if (__lsan_ignore_object) __lsan_ignore_object(s);
        const char* library = std::getenv("QVMPI_TEST_LAYER_TARGET");
        s->mpich = dlopen(library ? library : "libmpich.so.12", RTLD_NOW | RTLD_LOCAL);
        if (!s->mpich) {
            std::fprintf(stderr, "test layer: %s\n", dlerror());
            std::abort();
        }
        if (const char* faults = std::getenv("QVMPI_TEST_FAULTS")) parseFaults(*s, faults);
        return s;
    }();
    return *state;
}

void* target(const char* name) {
    void* address = dlsym(layer().mpich, name);
    if (!address) {
        std::fprintf(stderr, "test layer: MPICH lacks %s\n", name);
        std::abort();
    }
    return address;
}

// Counts the call and returns the injected error code, or 0 to forward.
int intercept(int index) {
    LayerState& state = layer();
    const long call = ++state.calls[index];
    for (const Fault& fault : state.faults) {
        if (fault.function == index && fault.call == call && (fault.lab == 0 || fault.lab == state.worldLab))
            return fault.code;
    }
    return 0;
}

// Communicators made by forwarded calls and not yet freed or disconnected.
std::atomic<long> liveCommunicators{0};

bool makesCommunicator(MpiFunction function) {
    switch (function) {
        case MpiFunction::MPI_Comm_dup:
        case MpiFunction::MPI_Comm_split:
        case MpiFunction::MPI_Comm_create:
        case MpiFunction::MPI_Intercomm_create:
        case MpiFunction::MPI_Intercomm_merge:
        case MpiFunction::MPI_Comm_accept:
        case MpiFunction::MPI_Comm_connect:
            return true;
        default:
            return false;
    }
}

// Watches the communicators of one forwarded call: those functions take the
// new communicator (or the one to free) as their last argument.
struct CallObserver {
    MpiFunction function;
    int result;

    template <typename... Args>
    void operator()(Args... args) const {
        if constexpr (sizeof...(Args) > 0) {
            auto last = std::get<sizeof...(Args) - 1>(std::make_tuple(args...));
            if constexpr (std::is_same<decltype(last), MPI_Comm*>::value) {
                if (result != MPI_SUCCESS) return;
                if (makesCommunicator(function) && *last != MPI_COMM_NULL) ++liveCommunicators;
                if (function == MpiFunction::MPI_Comm_free || function == MpiFunction::MPI_Comm_disconnect)
                    --liveCommunicators;
            }
        }
    }
};

// The point-to-point sends made while recording, in call order.
struct SendRecord {
    std::mutex mutex;
    bool on = false;
    std::vector<QvTestLayerSend> sends;
};

SendRecord& sendRecord() {
    static SendRecord* record = [] {
        auto* r = new SendRecord();
        if (__lsan_ignore_object) __lsan_ignore_object(r);
        return r;
    }();
    return *record;
}

bool isSend(MpiFunction function) {
    switch (function) {
        case MpiFunction::MPI_Send:
        case MpiFunction::MPI_Ssend:
        case MpiFunction::MPI_Bsend:
        case MpiFunction::MPI_Rsend:
        case MpiFunction::MPI_Isend:
        case MpiFunction::MPI_Issend:
            return true;
        default:
            return false;
    }
}

// Records one send call: those functions take (buffer, count, datatype,
// destination, tag, communicator[, request]).
struct SendObserver {
    MpiFunction function;

    template <typename... Args>
    void operator()(Args... args) const {
        if constexpr (sizeof...(Args) >= 6) {
            using All = std::tuple<Args...>;
            if constexpr (std::is_same<std::tuple_element_t<1, All>, int>::value &&
                          std::is_same<std::tuple_element_t<3, All>, int>::value &&
                          std::is_same<std::tuple_element_t<4, All>, int>::value &&
                          std::is_same<std::tuple_element_t<5, All>, MPI_Comm>::value) {
                if (!isSend(function)) return;
                All all(args...);
                SendRecord& record = sendRecord();
                std::lock_guard<std::mutex> lock(record.mutex);
                if (!record.on) return;
                record.sends.push_back(
                    QvTestLayerSend{std::get<1>(all), std::get<3>(all), std::get<4>(all), std::get<5>(all)});
            }
        }
    }
};

// An injected failure: the code for functions that return one, the zero
// value of the result type for the others (MPI_Wtime, MPI_Aint_add, ...).
template <typename Result>
Result injected(int code) {
    if constexpr (std::is_same<Result, int>::value)
        return code;
    else
        return Result{};
}

// The error code of a call's result; the results of other types carry none.
template <typename Result>
int errorCodeOf(Result result) {
    if constexpr (std::is_same<Result, int>::value)
        return result;
    else
        return MPI_SUCCESS;
}

// QVMPI_TEST_FINALIZE_DELAY_SECONDS: MPI_Finalize waits this long first, as
// a finalisation that hangs would.
void delayIfFinalize(MpiFunction function) {
    if (function != MpiFunction::MPI_Finalize) return;
    const char* seconds = std::getenv("QVMPI_TEST_FINALIZE_DELAY_SECONDS");
    if (seconds != nullptr) std::this_thread::sleep_for(std::chrono::seconds(std::atoi(seconds)));
}

}  // namespace

#define QV_MPI_FUNCTION(ret, name, params, args)                                                                     \
    extern "C" __attribute__((visibility("default"))) ret name params {                                              \
        static auto* forward = reinterpret_cast<decltype(&::name)>(target(#name));                                   \
        if (int code = intercept(static_cast<int>(MpiFunction::name))) return injected<ret>(code);                   \
        SendObserver{MpiFunction::name} args;                                                                        \
        delayIfFinalize(MpiFunction::name);                                                                          \
        ret layerResult = forward args;                                                                              \
        if constexpr (std::is_same<ret, int>::value) CallObserver{MpiFunction::name, errorCodeOf(layerResult)} args; \
        return layerResult;                                                                                          \
    }
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION

extern "C" __attribute__((visibility("default"))) long qvTestLayerCallCount(const char* name) {
    const int index = functionIndex(name);
    return index < 0 ? -1 : layer().calls[index].load();
}

extern "C" __attribute__((visibility("default"))) void qvTestLayerSetWorldLab(int lab) { layer().worldLab = lab; }

extern "C" __attribute__((visibility("default"))) int qvTestLayerFailCall(const char* name, long callsFromNow,
                                                                          int code) {
    const int index = functionIndex(name);
    if (index < 0 || callsFromNow < 1) return 0;
    LayerState& state = layer();
    state.faults.push_back(Fault{index, state.calls[index].load() + callsFromNow, code, 0});
    return 1;
}

extern "C" __attribute__((visibility("default"))) void qvTestLayerClearFaults() { layer().faults.clear(); }

extern "C" __attribute__((visibility("default"))) long qvTestLayerLiveCommunicators() {
    return liveCommunicators.load();
}

extern "C" __attribute__((visibility("default"))) void qvTestLayerRecordSends(int on) {
    SendRecord& record = sendRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    record.sends.clear();
    record.on = on != 0;
}

extern "C" __attribute__((visibility("default"))) long qvTestLayerRecordedSends(QvTestLayerSend* sends, long capacity) {
    SendRecord& record = sendRecord();
    std::lock_guard<std::mutex> lock(record.mutex);
    const long total = static_cast<long>(record.sends.size());
    for (long i = 0; i < total && i < capacity; ++i) sends[i] = record.sends[std::size_t(i)];
    return total;
}
