// The few operating-system services the gateway needs, behind one interface
// so that the Windows build keeps its own implementation.
#ifndef QVMPI_GATEWAY_BASE_PLATFORM_HPP
#define QVMPI_GATEWAY_BASE_PLATFORM_HPP

#include <cstdint>
#include <ctime>

namespace Tavrix {
namespace QvMPI {
namespace platform {

// Suspends the calling thread for about millis milliseconds.
void sleepMillis(unsigned millis);

// Broken-down local time of t (64-bit time), thread-safe.
std::tm localTime(std::int64_t t);

}  // namespace platform
}  // namespace QvMPI
}  // namespace Tavrix

#endif
