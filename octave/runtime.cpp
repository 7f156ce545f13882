// Host errors and warnings (host/ky.hpp) and the host runtime services
// (host/ut.hpp, host/in.hpp, host/sv.hpp, host/mpihost.hpp) over Octave's
// interpreter.
#include <octave/oct.h>
#include <octave/error.h>
#include <octave/interpreter.h>
#include <octave/load-path.h>
#include <octave/parse.h>
#include <octave/quit.h>

#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <mutex>
#include <new>
#include <optional>
#include <thread>

#include "hostsupport/caught_error.hpp"
#include "hostsupport/features.hpp"
#include "octave/detail/octave_host.hpp"

// --- errors and warnings ------------------------------------------------------------

namespace qvoctave {

void raise(const std::string& identifier, const std::string& message) {
    // Thrown through the error system directly, so the text reaches
    // err.message as it is (error () would drop a final line break).
    octave::interpreter* interpreter = octave::interpreter::the_interpreter();
    if (interpreter == nullptr) throw octave::execution_exception("error", identifier, message);
    interpreter->get_error_system().throw_error("error", identifier, message);
}

}  // namespace qvoctave

void kyErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string message = qvoctave::formatV(format, args);
    va_end(args);
    qvoctave::raise(identifier == nullptr ? "" : identifier, message);
}

void kyCaughtErrorIdentifier(char* buffer, std::size_t size) {
    qvhostsupport::writeCaughtIdentifier(buffer, size, []() -> std::string {
        try {
            throw;
    } catch (const octave::execution_exception& error) {
        return error.identifier();
    } catch (const std::bad_alloc&) {
        return std::string("Octave:bad-alloc");
    } catch (...) {
        return std::string();
    }
    });
}

void kyErrMsg(int code) {
    const qvhostsupport::StandardError error = qvhostsupport::standardError(code, "kelmor:octave:unknownError");
    qvoctave::raise(error.identifier, error.message);
}

void kyWarningMsgIdAndTxt(const char* identifier, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string message = qvoctave::formatV(format, args);
    va_end(args);
    // Octave's warning mechanism, so that warning ('off', identifier) works.
    warning_with_id(identifier == nullptr ? "" : identifier, "%s", message.c_str());
}

// --- allocation and printing -------------------------------------------------------------

void* utMallocWithCheck(std::size_t bytes) {
    void* pointer = std::malloc(bytes == 0 ? 1 : bytes);
    if (pointer == nullptr) {
        qvoctave::raise("kelmor:octave:nomem", qvoctave::format("Out of memory: cannot allocate %zu bytes", bytes));
    }
    return pointer;
}

void utFree(void* pointer) { std::free(pointer); }

int utPrintf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string printed = qvoctave::formatV(format, args);
    va_end(args);
    octave_stdout << printed << std::flush;
    return int(printed.size());
}

// --- user interrupts -----------------------------------------------------------------------
//
// Octave takes SIGINT on a signal thread of its own (sigwait), which counts
// it in octave_interrupt_state for the interpreter to act on at its next
// check. While the gateway waits (for the life of a utInterruptMode), a
// monitor thread of this host copies a pending interrupt into bit 0 of
// flags_pending every millisecond, so the wait ends with the gateway's "User
// interrupt detected" error. Octave's count stays as it is: the module clears
// it when the call ends with an error (the interrupt has ended the call), and
// Octave acts on it as usual when the call completed all the same.

volatile int utInterruptState::flags_pending = 0;

namespace {

// The monitor thread polls while waits come and goes, and sleeps after
// 100 ms without one, so that a burst of short waits wakes it only once.
class InterruptMonitor {
public:
    void start() {
        {
            std::lock_guard<std::mutex> lock(flagMutex_);
            isWaiting_ = true;
        }
        if (isPolling_) return;
        std::lock_guard<std::mutex> lock(sleepMutex_);
        if (!thread_.joinable()) thread_ = std::thread([this] { run(); });
        isPolling_ = true;
        wake_.notify_one();
    }
    // After stop returns the monitor no longer touches flags_pending.
    void stop() {
        std::lock_guard<std::mutex> lock(flagMutex_);
        isWaiting_ = false;
    }

private:
    void run() {
        using Clock = std::chrono::steady_clock;
        std::unique_lock<std::mutex> sleepLock(sleepMutex_);
        for (;;) {
            wake_.wait(sleepLock, [this] { return bool(isPolling_); });
            sleepLock.unlock();
            Clock::time_point lastWait = Clock::now();
            for (;;) {
                {
                    std::lock_guard<std::mutex> lock(flagMutex_);
                    if (isWaiting_) {
                        lastWait = Clock::now();
                        if (octave_interrupt_state > 0) {
                            utInterruptState::flags_pending = utInterruptState::flags_pending | 1;
                        }
                    }
                }
                if (Clock::now() - lastWait > std::chrono::milliseconds(100)) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
            sleepLock.lock();
            isPolling_ = false;
            // A wait that started while this thread was deciding to sleep
            // saw it polling and did not wake it.
            std::lock_guard<std::mutex> lock(flagMutex_);
            if (isWaiting_) isPolling_ = true;
        }
    }

    std::mutex flagMutex_;  // isWaiting_ and the monitor's writes of flags_pending
    bool isWaiting_ = false;
    std::mutex sleepMutex_;
    std::condition_variable wake_;
    std::atomic<bool> isPolling_{false};
    std::thread thread_;
};

// Never destroyed: its thread lives until the process ends.
InterruptMonitor& interruptMonitor() {
    static InterruptMonitor* monitor = new InterruptMonitor;
    return *monitor;
}

int waitDepth = 0;
std::atomic<bool> interruptSeenDuringWait{false};

}  // namespace

utInterruptMode::utInterruptMode(int mode) : previousMode_(mode) {
    if (waitDepth++ > 0) return;
    // An interrupt that came before the wait belongs to it too.
    if (octave_interrupt_state > 0) utInterruptState::flags_pending = utInterruptState::flags_pending | 1;
    interruptMonitor().start();
}

utInterruptMode::~utInterruptMode() {
    if (--waitDepth > 0) return;
    interruptMonitor().stop();
    if (utInterruptState::flags_pending & 1) {
        utInterruptState::flags_pending = utInterruptState::flags_pending & ~1;
        interruptSeenDuringWait = true;
    }
}

bool qvoctave::takeInterruptSeenDuringWait() { return interruptSeenDuringWait.exchange(false); }

// --- termination during gateway calls -------------------------------------------------------
//
// Octave blocks SIGTERM in its threads and takes it with sigwait on a signal
// thread of its own, whose handler only notes it for the interpreter's next
// check. For the length of a gateway call the interpreter's thread unblocks
// SIGTERM, and the kernel then hands a SIGTERM sent to the process to that
// thread (the process's main thread) rather than to the signal thread. The
// handler installed here restores the default action and raises the signal
// again, which ends the process as soon as the handler returns. Should it
// run outside a gateway call (another thread that inherited the mask), it
// hands the signal to the handler it replaced, Octave's.

namespace {

std::atomic<int> gatewayCalls{0};
struct sigaction octaveTermAction;

void onTerminate(int number, siginfo_t* info, void* context) {
    const bool octaveDefault = !(octaveTermAction.sa_flags & SA_SIGINFO) && octaveTermAction.sa_handler == SIG_DFL;
    if (gatewayCalls.load() > 0 || octaveDefault) {
        struct sigaction defaultAction {};
        defaultAction.sa_handler = SIG_DFL;
        sigemptyset(&defaultAction.sa_mask);
        sigaction(number, &defaultAction, nullptr);
        ::raise(number);
    } else if (octaveTermAction.sa_flags & SA_SIGINFO) {
        octaveTermAction.sa_sigaction(number, info, context);
    } else if (octaveTermAction.sa_handler != SIG_IGN) {
        octaveTermAction.sa_handler(number);
    }
}

void installTerminateHandler() {
    static const bool installed = [] {
        struct sigaction action {};
        action.sa_sigaction = onTerminate;
        action.sa_flags = SA_SIGINFO | SA_RESTART;
        sigemptyset(&action.sa_mask);
        return sigaction(SIGTERM, &action, &octaveTermAction) == 0;
    }();
    (void)installed;
}

sigset_t terminateSignal() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGTERM);
    return set;
}

thread_local int callDepth = 0;

}  // namespace

qvoctave::GatewayCall::GatewayCall() {
    installTerminateHandler();
    ++gatewayCalls;
    if (callDepth++ > 0) return;
    outermost_ = true;
    const sigset_t term = terminateSignal();
    sigset_t previous;
    pthread_sigmask(SIG_UNBLOCK, &term, &previous);
    termWasBlocked_ = sigismember(&previous, SIGTERM) == 1;
}

qvoctave::GatewayCall::~GatewayCall() {
    if (outermost_ && termWasBlocked_) {
        const sigset_t term = terminateSignal();
        pthread_sigmask(SIG_BLOCK, &term, nullptr);
    }
    --callDepth;
    --gatewayCalls;
}

// --- interpreter ---------------------------------------------------------------------------

int inCallFcn(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[], const char* name) {
    if (name == nullptr) qvoctave::raise("kelmor:octave:undefinedFunction", "inCallFcn: no function name was given");
    if (nlhs < 0 || nrhs < 0 || (nlhs > 0 && plhs == nullptr) || (nrhs > 0 && prhs == nullptr)) {
        qvoctave::raise("kelmor:octave:badArguments", "inCallFcn: bad argument counts or arrays");
    }
    octave_value_list args(nrhs);
    for (int i = 0; i < nrhs; ++i) {
        if (prhs[i] == nullptr) qvoctave::raise("kelmor:octave:badArguments", "inCallFcn: an input array is null");
        args(i) = prhs[i]->value;
    }
    octave_value_list results = octave::feval(name, args, nlhs);
    std::vector<std::unique_ptr<kyArray_tag>> outputs;
    for (int i = 0; i < nlhs; ++i) {
        if (i >= results.length() || !results(i).is_defined()) {
            qvoctave::raise("kelmor:octave:outputNotAssigned",
                            qvoctave::format("Function '%s' did not assign output %d of %d.", name, i + 1, nlhs));
        }
        outputs.push_back(std::make_unique<kyArray_tag>(results(i)));
    }
    for (int i = 0; i < nlhs; ++i) plhs[i] = outputs[std::size_t(i)].release();
    return 0;
}

// Octave's load runs loadobj for every old-style object it loads, but its
// save (up to Octave 7 at least) never runs saveobj. So the save behaviour
// runs here: every old-style object whose class has a saveobj method, at the
// top or inside cells and structs, is replaced by what saveobj returns.

namespace {

bool hasSaveObjMethod(const octave_value& object) {
    octave::interpreter* interpreter = octave::interpreter::the_interpreter();
    return interpreter != nullptr && !interpreter->get_load_path().find_method(object.class_name(), "saveobj").empty();
}

octave_value withSavedObjects(const octave_value& value, bool* changed);

// Runs saveobj on the objects in cells, in place; true when any ran.
bool saveObjectsIn(Cell& cells) {
    bool anyChanged = false;
    for (octave_idx_type i = 0; i < cells.numel(); ++i) {
        bool elementChanged = false;
        octave_value element = withSavedObjects(cells(i), &elementChanged);
        if (elementChanged) {
            cells(i) = element;
            anyChanged = true;
        }
    }
    return anyChanged;
}

// The value with saveobj run on its objects; changed tells whether any ran.
octave_value withSavedObjects(const octave_value& value, bool* changed) {
    if (value.isobject()) {
        if (!hasSaveObjMethod(value)) return value;
        octave_value_list saved = octave::feval("saveobj", octave_value_list(value), 1);
        if (saved.length() < 1 || !saved(0).is_defined()) {
            qvoctave::raise("kelmor:octave:saveobjFailed",
                            qvoctave::format("saveobj of class '%s' returned nothing", value.class_name().c_str()));
        }
        *changed = true;
        return saved(0);
    }
    if (value.iscell()) {
        Cell cells = value.cell_value();
        if (!saveObjectsIn(cells)) return value;
        *changed = true;
        return octave_value(cells);
    }
    if (value.isstruct()) {
        octave_map fields = value.map_value();
        bool anyChanged = false;
        for (octave_idx_type f = 0; f < fields.nfields(); ++f) {
            const std::string name = fields.keys()[f];
            Cell values = fields.contents(name);
            if (saveObjectsIn(values)) {
                fields.assign(name, values);
                anyChanged = true;
            }
        }
        if (!anyChanged) return value;
        *changed = true;
        return value.is_scalar_type() || value.numel() == 1 ? octave_value(fields.checkelem(0)) : octave_value(fields);
    }
    return value;
}

}  // namespace

const kyArray* inRunSaveObjFunction(const kyArray* array) {
    if (array == nullptr) return array;
    bool changed = false;
    octave_value saved = withSavedObjects(array->value, &changed);
    return changed ? new kyArray_tag(saved) : array;
}

void inRunLoadObjFunction(kyArray*) {}
void inValidateLoadedObject(kyArray*) {}

// --- features (the profiler records are kept by hostsupport) --------------------------------

void svRegisterFeature(const char* name, int defaultValue, svFeatureSetter setter, void*) {
    if (name == nullptr || *name == '\0') qvoctave::raise("kelmor:octave:badFeature", "The feature name is empty");
    qvhostsupport::registerFeature(name, defaultValue, setter);
}

// --- MPI interface module ---------------------------------------------------------------------

namespace {

std::optional<mpiFunctionsTag> labFunctions;
std::atomic<bool> isMpiInitialized{false};

}  // namespace

void mpiRegisterMpiFunctions(mpiFunctionsTag functions) { labFunctions = functions; }

void mpiUnregisterMpiFunctions() { labFunctions.reset(); }

bool mpiInitialized() { return isMpiInitialized; }

void mpiSetInitialized(bool initialized) { isMpiInitialized = initialized; }

// Octave has no for-drange loops.
int mpiGetParforDepth() { return 0; }

const mpiFunctionsTag* qvoctave::registeredLabFunctions() { return labFunctions ? &*labFunctions : nullptr; }
