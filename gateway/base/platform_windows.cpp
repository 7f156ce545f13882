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

unsigned long parentProcessId() { return 0; }

struct DelayedWarning::State {
    HANDLE timer;
    const std::string* text;
    std::string tagName;  // the named mutex that says it once per machine; empty: always
    HANDLE tag;           // held once the warning was written under the tag
};

namespace {

VOID CALLBACK writeWarning(PVOID context, BOOLEAN /*timedOut*/) {
    auto* state = static_cast<DelayedWarning::State*>(context);
    if (!state->tagName.empty()) {
        HANDLE tag = CreateMutexA(nullptr, FALSE, state->tagName.c_str());
        if (tag != nullptr && GetLastError() == ERROR_ALREADY_EXISTS) {
            CloseHandle(tag);
            return;
        }
        state->tag = tag;
    }
    const std::string& warning = *state->text;
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_ERROR_HANDLE), warning.data(), static_cast<DWORD>(warning.size()), &written, nullptr);
}

}  // namespace

DelayedWarning::DelayedWarning(unsigned seconds, std::string text, std::string machineOnceTag)
    : text_(std::move(text)), tag_(std::move(machineOnceTag)), state_(nullptr) {
    auto* state = new State{nullptr, &text_, tag_.empty() ? std::string() : "Local\\" + tag_, nullptr};
    if (CreateTimerQueueTimer(&state->timer, nullptr, writeWarning, state, seconds * 1000u, 0, WT_EXECUTEONLYONCE)) {
        state_ = state;
    } else {
        delete state;
    }
}

DelayedWarning::~DelayedWarning() {
    if (state_ == nullptr) return;
    DeleteTimerQueueTimer(nullptr, state_->timer, INVALID_HANDLE_VALUE);  // waits for a running write
    if (state_->tag != nullptr) CloseHandle(state_->tag);
    delete state_;
}

// Text mode: each line break is written as CR LF, as Windows tools expect.
std::FILE* openTextFileForWriting(const char* path) { return std::fopen(path, "wt"); }

}  // namespace platform
}  // namespace QvMPI
}  // namespace Tavrix
