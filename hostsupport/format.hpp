// Pieces both hosts of this project share: printf-style formatting into a
// std::string (for the texts of host errors, warnings and utPrintf), and the
// errors of kyErrMsg. utSNprintf (host/ut.hpp) is defined with them.
#ifndef QVMPI_HOSTSUPPORT_FORMAT_HPP
#define QVMPI_HOSTSUPPORT_FORMAT_HPP

#include <cstdarg>
#include <string>

#include "host/host_export.hpp"

namespace qvhostsupport {

// The formatted text; empty for a null format or a failed formatting.
std::string formatV(const char* format, std::va_list args);
std::string format(const char* format, ...) QVMPI_PRINTF_FORMAT(1, 2);

// The identifier and text of kyErrMsg's error for a standard error code; for
// any other code, unknownIdentifier and a text that names the code.
struct StandardError {
    const char* identifier;
    std::string message;
};
StandardError standardError(int code, const char* unknownIdentifier);

}  // namespace qvhostsupport

#endif
