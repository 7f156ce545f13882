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

// Writes text to standard error once, seconds after construction, unless
// destroyed first: a word from a call that may never return (it cannot print
// on its own behalf). POSIX: no thread is started: a one-shot timer signals
// the constructing thread, whose handler writes the prepared text; one at a
// time per process; the signal's previous handling is restored on
// destruction. Windows: a one-shot timer of the system's timer queue writes
// it; destruction waits for a write under way.
class DelayedWarning {
public:
    DelayedWarning(unsigned seconds, std::string text);
    ~DelayedWarning();
    // Owns a timer and a signal disposition: neither copied nor moved.
    DelayedWarning(const DelayedWarning&) = delete;
    DelayedWarning& operator=(const DelayedWarning&) = delete;

private:
    std::string text_;
    struct State;
    State* state_;  // null when the timer could not be armed
};

// Opens path for writing text (created or truncated) with the C runtime's
// fopen; null when it cannot be opened.
std::FILE* openTextFileForWriting(const char* path);

}  // namespace platform
}  // namespace QvMPI
}  // namespace Tavrix

#endif
