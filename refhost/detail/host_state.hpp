// Cross-file internals of the reference host (not part of its API).
#ifndef QVMPI_REFHOST_DETAIL_HOST_STATE_HPP
#define QVMPI_REFHOST_DETAIL_HOST_STATE_HPP

#include <cstddef>
#include <string>
#include <string_view>

#include "host/ky.hpp"
#include "hostsupport/format.hpp"

namespace qvhost::detail {

// Host memory (memory.cpp): blocks of the C library, those from a page up to
// below 1 MiB page-aligned, freed ones from 64 KiB kept for reuse. allocateBlock gives at least one byte, or null on exhaustion;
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
using qvhostsupport::format;
using qvhostsupport::formatV;

// Object hooks (interpreter.cpp), used by the serialiser for nested objects.
// Returns the saved form of object when its class has a save hook, else null.
kyArray* makeSavedForm(const kyArray* object);

// Interrupts (utility.cpp): whether a wait of the gateway (the life of a
// utInterruptMode) ended with an interrupt pending since the last call;
// clears the record.
bool takeInterruptSeenByWait();

// The lab-function table the gateway registered, read without a lock or a
// copy; null when none is registered. A table stays valid for the life of
// the process (mpi_module.cpp).
const mpiFunctionsTag* currentLabFunctions();

// Clear functions of each file, for resetTestState.
void resetWarnings();
void resetInterpreter();
void resetServices();
void resetMpiModule();

}  // namespace qvhost::detail

#endif
