// Windows implementation of the platform layer.
#include <windows.h>

#include <time.h>

#include <string>
#include <utility>

#include "gateway/base/platform.hpp"

namespace Tavrix {
namespace QvMPI {
namespace platform {

void sleepMillis(unsigned millis) { Sleep(millis); }

std::tm localTime(std::int64_t t) {
    std::tm result{};
    const __time64_t seconds = static_cast<__time64_t>(t);
    _localtime64_s(&result, &seconds);
    return result;
}

struct DelayedWarning::State {
    HANDLE timer;
};

namespace {

VOID CALLBACK writeWarning(PVOID text, BOOLEAN /*timedOut*/) {
    const std::string& warning = *static_cast<const std::string*>(text);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), warning.data(), static_cast<DWORD>(warning.size()), &written, nullptr);
}

}  // namespace

DelayedWarning::DelayedWarning(unsigned seconds, std::string text) : text_(std::move(text)), state_(nullptr) {
    HANDLE timer = nullptr;
    if (CreateTimerQueueTimer(&timer, nullptr, writeWarning, &text_, seconds * 1000u, 0, WT_EXECUTEONLYONCE)) {
        state_ = new State{timer};
    }
}

DelayedWarning::~DelayedWarning() {
    if (state_ == nullptr) return;
    DeleteTimerQueueTimer(nullptr, state_->timer, INVALID_HANDLE_VALUE);  // waits for a running write
    delete state_;
}

// Text mode: each line break is written as CR LF, as Windows tools expect.
std::FILE* openTextFileForWriting(const char* path) { return std::fopen(path, "wt"); }

}  // namespace platform
}  // namespace QvMPI
}  // namespace Tavrix
