// Cross-file internals of the reference host (not part of its API).
#ifndef QVMPI_REFHOST_DETAIL_HOST_STATE_HPP
#define QVMPI_REFHOST_DETAIL_HOST_STATE_HPP

#include <cstdarg>
#include <cstddef>
#include <string>
#include <string_view>

#include "host/ky.hpp"

namespace qvhost::detail {

// Host memory (memory.cpp): blocks of the C library, large freed ones kept
// for reuse. allocateBlock gives at least one byte, or null on exhaustion;
// freeBlock takes any block of the C library (or null).
enum class BlockFill { Zeroed, Uninitialised };
void* allocateBlock(std::size_t bytes, BlockFill fill) noexcept;
void freeBlock(void* block) noexcept;

// Raises a HostError (never returns).
[[noreturn]] void raise(const char* identifier, const std::string& message);

// Text to the command window: the innermost capture, else standard output.
void writeCommandWindow(std::string_view text);
void clearCommandWindowCaptures();

// printf-style formatting into a std::string.
std::string formatV(const char* format, std::va_list args);
std::string format(const char* format, ...) __attribute__((format(printf, 1, 2)));

// Object hooks (interpreter.cpp), used by the serialiser for nested objects.
// Returns the saved form of object when its class has a save hook, else null.
kyArray* makeSavedForm(const kyArray* object);

// Clear functions of each file, for resetTestState.
void resetWarnings();
void resetInterpreter();
void resetServices();
void resetMpiModule();

}  // namespace qvhost::detail

#endif
