/*
 * Builds formatted text in two passes, one to measure and one to write, and uses it for the
 * messages of standard errors. The bounded variant writes straight into the caller's buffer
 * instead.
 */
#include "hostsupport/format.hpp"

#include <cstdio>

#include "host/ky.hpp"
#include "host/ut.hpp"

namespace qvhostsupport {

std::string formatV(const char* format, std::va_list args) {
    if (format == nullptr) return {};
    std::va_list copy;
    // The measuring pass uses up its argument list, so it runs on a copy and args stays fresh for
    // the second pass.
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    std::string text(static_cast<std::size_t>(length), '\0');
    // The extra byte is for the terminator: "abc" measures 3, and the fourth byte written is the
    // zero the string already keeps after its text.
    std::vsnprintf(text.data(), text.size() + 1, format, args);
    return text;
}

std::string format(const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string text = formatV(format, args);
    va_end(args);
    return text;
}

StandardError standardError(int code, const char* unknownIdentifier) {
    switch (code) {
        case kyTooManyInputs:
            return {"kelmor:maxrhs", "Too many input arguments."};
        case kyNotEnoughInputs:
            return {"kelmor:minrhs", "Not enough input arguments."};
        case kyTooManyOutputs:
            return {"kelmor:maxlhs", "Too many output arguments."};
        default:
            return {unknownIdentifier, format("Unknown standard error code %d.", code)};
    }
}

}  // namespace qvhostsupport

// Bounded formatting (host/ut.hpp), alike in both hosts.
int utSNprintf(char* buffer, std::size_t size, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    const bool hasRoom = buffer != nullptr && size > 0;
    // Returns the full length even when the text is cut, so a result of size or more means
    // truncation.
    int length = std::vsnprintf(hasRoom ? buffer : nullptr, hasRoom ? size : 0, format, args);
    va_end(args);
    if (length < 0 && hasRoom) buffer[0] = '\0';  // an encoding error leaves the buffer terminated and empty
    return length;
}
