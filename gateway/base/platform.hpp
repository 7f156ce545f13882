// The few operating-system services the gateway needs, behind one interface
// so that the Windows build keeps its own implementation: platform_posix.cpp
// or platform_windows.cpp. (The library's entry, which creates the load-time
// objects, is the front layer's: front/library_entry_posix.cpp or
// front/library_entry_windows.cpp.)
#ifndef QVMPI_GATEWAY_BASE_PLATFORM_HPP
#define QVMPI_GATEWAY_BASE_PLATFORM_HPP

#include <cstdint>
#include <cstdio>
#include <ctime>
#include <string>

namespace Tavrix {
namespace QvMPI {
namespace platform {

// Suspends the calling thread for about millis milliseconds.
void sleepMillis(unsigned millis);

// Broken-down local time of t (64-bit time), thread-safe.
std::tm localTime(std::int64_t t);

// The id of the process that started this one (the launcher's proxy of a
// lab); 0 where it cannot be had cheaply (Windows).
unsigned long parentProcessId();

// Writes text to standard error once, seconds after construction, unless
// destroyed first: a word from a call that may never return (it cannot print
// on its own behalf). POSIX: no thread is started: a one-shot timer signals
// the constructing thread, whose handler writes the prepared text; one at a
// time per process; the signal's previous handling is restored on
// destruction. Windows: a one-shot timer of the system's timer queue writes
// it; destruction waits for a write under way.
//
// With a machineOnceTag, of the processes on one machine whose timers fire
// with the same tag only the first writes: it holds the tag (an abstract
// socket's name on Linux, a named mutex on Windows) until its warning is
// destroyed or it ends, so nothing is left behind.
class DelayedWarning {
public:
    DelayedWarning(unsigned seconds, std::string text, std::string machineOnceTag = {});
    ~DelayedWarning();
    // Owns a timer and a signal disposition: neither copied nor moved.
    DelayedWarning(const DelayedWarning&) = delete;
    DelayedWarning& operator=(const DelayedWarning&) = delete;

    struct State;  // each platform's own, in its file

private:
    std::string text_;
    std::string tag_;
    State* state_;  // null when the timer could not be armed
};

// Opens path for writing text (created or truncated) with the C runtime's
// fopen; null when it cannot be opened.
std::FILE* openTextFileForWriting(const char* path);

}  // namespace platform
}  // namespace QvMPI
}  // namespace Tavrix

#endif
