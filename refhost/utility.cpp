// Utility library (host/ut.hpp): allocation, the command window and user
// interrupts. Bounded formatting and library loading are in hostsupport/.
#include <signal.h>

#include <atomic>
#include <csignal>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "qvmpi/refhost.hpp"
#include "refhost/detail/array_impl.hpp"
#include "refhost/detail/host_state.hpp"

// --- allocation -------------------------------------------------------------------

void* utMallocWithCheck(std::size_t bytes) {
    void* pointer = qvhost::detail::allocateBlock(bytes, qvhost::detail::BlockFill::Uninitialised);
    if (pointer == nullptr) {
        qvhost::detail::raise("kelmor:nomem",
                              qvhost::detail::format("Out of memory: cannot allocate %zu bytes", bytes));
    }
    return pointer;
}

void utFree(void* pointer) { qvhost::detail::freeBlock(pointer); }

// --- command window -----------------------------------------------------------------

namespace qvhost {
namespace {

// Nested captures; the last one receives the text. The mutex keeps printing
// from several threads whole.
std::mutex commandWindowMutex;
std::vector<std::string>& captures() {
    static std::vector<std::string> stack;
    return stack;
}

}  // namespace

namespace detail {

void writeCommandWindow(std::string_view text) {
    std::lock_guard<std::mutex> lock(commandWindowMutex);
    if (!captures().empty()) {
        captures().back().append(text);
        return;
    }
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

void clearCommandWindowCaptures() {
    std::lock_guard<std::mutex> lock(commandWindowMutex);
    for (auto& text : captures()) text.clear();
}

}  // namespace detail

void beginCommandWindowCapture() {
    std::lock_guard<std::mutex> lock(commandWindowMutex);
    captures().emplace_back();
}

std::string endCommandWindowCapture() {
    std::lock_guard<std::mutex> lock(commandWindowMutex);
    if (captures().empty()) return {};
    std::string text = std::move(captures().back());
    captures().pop_back();
    return text;
}

std::string capturedCommandWindowText() {
    std::lock_guard<std::mutex> lock(commandWindowMutex);
    return captures().empty() ? std::string() : captures().back();
}

CommandWindowCapture::CommandWindowCapture() { beginCommandWindowCapture(); }

CommandWindowCapture::~CommandWindowCapture() {
    if (isActive_) endCommandWindowCapture();
}

std::string CommandWindowCapture::text() const { return isActive_ ? capturedCommandWindowText() : finished_; }

std::string CommandWindowCapture::finish() {
    if (isActive_) {
        finished_ = endCommandWindowCapture();
        isActive_ = false;
    }
    return finished_;
}

}  // namespace qvhost

int utPrintf(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = qvhost::detail::formatV(format, args);
    va_end(args);
    qvhost::detail::writeCommandWindow(text);
    return static_cast<int>(text.size());
}

// --- interrupts ---------------------------------------------------------------------------

volatile int utInterruptState::flags_pending = 0;

namespace {

int currentMode = qvhost::kDefaultInterruptMode;

std::mutex handlerMutex;
bool isHandlerInstalled = false;
#if defined(_WIN32)
void (*previousHandler)(int) = SIG_DFL;
#else
struct sigaction previousAction;
#endif

#if defined(_WIN32)
// The C runtime runs the handler on a thread of its own and resets it to the
// default first, so it installs itself again.
void onInterrupt(int) {
    utInterruptState::flags_pending = utInterruptState::flags_pending | 1;
    std::signal(SIGINT, onInterrupt);
}
#else
void onInterrupt(int) { utInterruptState::flags_pending = utInterruptState::flags_pending | 1; }
#endif

std::atomic<bool> interruptSeenByWait{false};

}  // namespace

utInterruptMode::utInterruptMode(int mode) : previousMode_(currentMode) { currentMode = mode; }

// The wait read the flag while this guard lived: when its call ends with an
// error, that error was the interrupt's (see invoke in gateway_api.cpp).
utInterruptMode::~utInterruptMode() {
    currentMode = previousMode_;
    if (utInterruptState::flags_pending & 1) interruptSeenByWait = true;
}

// Read first: every call takes the flag twice, and it is nearly always
// clear, which a read finds without the cost of an exchange.
bool qvhost::detail::takeInterruptSeenByWait() {
    return interruptSeenByWait.load(std::memory_order_relaxed) && interruptSeenByWait.exchange(false);
}

namespace qvhost {

int currentInterruptMode() { return currentMode; }

void installInterruptHandler() {
    std::lock_guard<std::mutex> lock(handlerMutex);
    if (isHandlerInstalled) return;
#if defined(_WIN32)
    previousHandler = std::signal(SIGINT, onInterrupt);
    if (previousHandler == SIG_ERR) detail::raise("kelmor:host:signal", "Cannot install the SIGINT handler");
#else
    struct sigaction action {};
    action.sa_handler = onInterrupt;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    if (sigaction(SIGINT, &action, &previousAction) != 0) {
        detail::raise("kelmor:host:signal", "Cannot install the SIGINT handler");
    }
#endif
    isHandlerInstalled = true;
}

void uninstallInterruptHandler() {
    std::lock_guard<std::mutex> lock(handlerMutex);
    if (!isHandlerInstalled) return;
#if defined(_WIN32)
    std::signal(SIGINT, previousHandler);
#else
    sigaction(SIGINT, &previousAction, nullptr);
#endif
    isHandlerInstalled = false;
}

void setInterruptPending() { utInterruptState::flags_pending = utInterruptState::flags_pending | 1; }

void clearInterruptPending() { utInterruptState::flags_pending = utInterruptState::flags_pending & ~1; }

bool isInterruptPending() { return (utInterruptState::flags_pending & 1) != 0; }

}  // namespace qvhost
