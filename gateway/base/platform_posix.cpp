// POSIX implementation of the platform layer. A Windows build provides
// platform_windows.cpp instead (Sleep, localtime_s on a 64-bit time).
#include "gateway/base/platform.hpp"

#include <errno.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstring>
#include <utility>

namespace Tavrix {
namespace QvMPI {
namespace platform {

void sleepMillis(unsigned millis) {
    timespec request{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1000000L};
    // A signal (Ctrl-C) cuts the sleep short; finish the remaining time.
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {}
}

unsigned long parentProcessId() { return static_cast<unsigned long>(getppid()); }

std::tm localTime(std::int64_t t) {
    std::tm result{};
    const time_t seconds = static_cast<time_t>(t);
    localtime_r(&seconds, &result);
    return result;
}

namespace {

// The text the handler writes; set before the timer is armed, cleared after
// it is deleted.
std::atomic<const char*> pendingText{nullptr};
std::atomic<std::size_t> pendingLength{0};

// The machine-wide tag's abstract socket address, prepared before arming
// (empty when none), and the socket once bound by the handler.
sockaddr_un pendingTag{};
socklen_t pendingTagLength = 0;
std::atomic<int> heldTag{-1};

// Takes the tag for this process; false when another process holds it.
// Only calls that are safe in a signal handler. A socket that cannot be
// made at all does not keep the warning back.
bool takeMachineTag() {
    if (pendingTagLength == 0) return true;
    const int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return true;
    if (bind(fd, reinterpret_cast<const sockaddr*>(&pendingTag), pendingTagLength) != 0) {
        const bool taken = errno == EADDRINUSE;
        close(fd);
        return !taken;
    }
    heldTag.store(fd);
    return true;
}

extern "C" void writePendingText(int) {
    const int savedErrno = errno;
    const char* text = pendingText.exchange(nullptr);
    if (text != nullptr && !takeMachineTag()) text = nullptr;
    std::size_t left = pendingLength.load();
    while (text != nullptr && left > 0) {
        const ssize_t written = write(STDERR_FILENO, text, left);
        if (written < 0 && errno == EINTR) continue;
        if (written <= 0) break;
        text += written;
        left -= static_cast<std::size_t>(written);
    }
    errno = savedErrno;
}

// SIGALRM: a process that waits in a call of ours is not using it, and the
// host's own handling comes back when the wait is over.
constexpr int kWarningSignal = SIGALRM;

}  // namespace

struct DelayedWarning::State {
    timer_t timer;
    struct sigaction previous;
    sigset_t previousMask;
};

DelayedWarning::DelayedWarning(unsigned seconds, std::string text, std::string machineOnceTag)
    : text_(std::move(text)), tag_(std::move(machineOnceTag)), state_(nullptr) {
    auto* state = new State();
    // An abstract name (a leading zero byte): no file, gone with the process.
    pendingTag = sockaddr_un{};
    pendingTag.sun_family = AF_UNIX;
    const std::size_t tagLength = std::min(tag_.size(), sizeof pendingTag.sun_path - 1);
    std::memcpy(pendingTag.sun_path + 1, tag_.data(), tagLength);
    pendingTagLength =
        tag_.empty() ? 0 : static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + tagLength);
    struct sigaction action {};
    action.sa_handler = writePendingText;
    action.sa_flags = SA_RESTART;  // the waiting call carries on after the warning
    sigemptyset(&action.sa_mask);
    pendingLength = text_.size();
    pendingText = text_.c_str();
    if (sigaction(kWarningSignal, &action, &state->previous) != 0) {
        pendingText = nullptr;
        delete state;
        return;
    }
    // The host may block the signal on its thread; let it through while armed.
    sigset_t warningOnly;
    sigemptyset(&warningOnly);
    sigaddset(&warningOnly, kWarningSignal);
    pthread_sigmask(SIG_UNBLOCK, &warningOnly, &state->previousMask);
    sigevent event{};
    event.sigev_notify = SIGEV_THREAD_ID;  // this thread, not whichever MPI's helpers run on
    event.sigev_signo = kWarningSignal;
    event._sigev_un._tid = static_cast<pid_t>(syscall(SYS_gettid));
    itimerspec when{};
    when.it_value.tv_sec = static_cast<time_t>(seconds);
    const bool created = timer_create(CLOCK_MONOTONIC, &event, &state->timer) == 0;
    if (!created || timer_settime(state->timer, 0, &when, nullptr) != 0) {
        if (created) timer_delete(state->timer);
        pthread_sigmask(SIG_SETMASK, &state->previousMask, nullptr);
        sigaction(kWarningSignal, &state->previous, nullptr);
        pendingText = nullptr;
        delete state;
        return;
    }
    state_ = state;
}

DelayedWarning::~DelayedWarning() {
    if (state_ == nullptr) return;
    // Block the signal while the timer goes, take one it may have left
    // pending, and only then hand the signal back to its previous handling.
    sigset_t warningOnly;
    sigemptyset(&warningOnly);
    sigaddset(&warningOnly, kWarningSignal);
    pthread_sigmask(SIG_BLOCK, &warningOnly, nullptr);
    timer_delete(state_->timer);
    pendingText = nullptr;
    const timespec noWait{0, 0};
    while (sigtimedwait(&warningOnly, nullptr, &noWait) == kWarningSignal) {}
    sigaction(kWarningSignal, &state_->previous, nullptr);
    pthread_sigmask(SIG_SETMASK, &state_->previousMask, nullptr);
    const int tag = heldTag.exchange(-1);
    if (tag >= 0) close(tag);
    pendingTagLength = 0;
    delete state_;
}

std::FILE* openTextFileForWriting(const char* path) { return std::fopen(path, "w"); }

}  // namespace platform
}  // namespace QvMPI
}  // namespace Tavrix
