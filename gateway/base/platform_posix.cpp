// POSIX implementation of the platform layer. A Windows build provides
// platform_windows.cpp instead (Sleep, localtime_s on a 64-bit time).
#include "gateway/base/platform.hpp"

#include <errno.h>
#include <time.h>

namespace Tavrix {
namespace QvMPI {
namespace platform {

void sleepMillis(unsigned millis) {
    timespec request{static_cast<time_t>(millis / 1000), static_cast<long>(millis % 1000) * 1000000L};
    // A signal (Ctrl-C) cuts the sleep short; finish the remaining time.
    while (nanosleep(&request, &request) != 0 && errno == EINTR) {
    }
}

std::tm localTime(std::int64_t t) {
    std::tm result{};
    const time_t seconds = static_cast<time_t>(t);
    localtime_r(&seconds, &result);
    return result;
}

}  // namespace platform
}  // namespace QvMPI
}  // namespace Tavrix
