// Errors and warnings (host/ky.hpp): host errors are C++ exceptions of type
// qvhost::HostError; warnings are recorded for tests and printed to the
// command window.
#include <cstdarg>
#include <cstdio>
#include <mutex>
#include <vector>

#include "qvmpi/refhost.hpp"
#include "refhost/detail/array_impl.hpp"
#include "refhost/detail/host_state.hpp"

namespace qvhost {

HostError::HostError(std::string identifier, std::string message)
    : identifier_(std::move(identifier)), message_(std::move(message)) {}

HostError::~HostError() = default;

const char* HostError::what() const noexcept { return message_.c_str(); }

namespace {

std::mutex warningsMutex;
std::vector<Warning>& warningList() {
    static std::vector<Warning> list;
    return list;
}

}  // namespace

std::vector<Warning> warnings() {
    std::lock_guard<std::mutex> lock(warningsMutex);
    return warningList();
}

void clearWarnings() {
    std::lock_guard<std::mutex> lock(warningsMutex);
    warningList().clear();
}

namespace detail {

void raise(const char* identifier, const std::string& message) {
    throw HostError(identifier == nullptr ? "" : identifier, message);
}

std::string formatV(const char* format, std::va_list args) {
    if (format == nullptr) return {};
    std::va_list copy;
    va_copy(copy, args);
    int length = std::vsnprintf(nullptr, 0, format, copy);
    va_end(copy);
    if (length <= 0) return {};
    std::string text(static_cast<std::size_t>(length), '\0');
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

void resetWarnings() { clearWarnings(); }

}  // namespace detail
}  // namespace qvhost

void kyErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string message = qvhost::detail::formatV(format, args);
    va_end(args);
    qvhost::detail::raise(identifier, message);
}

void kyErrMsg(int code) {
    switch (code) {
        case kyTooManyInputs:
            qvhost::detail::raise("kelmor:maxrhs", "Too many input arguments.");
        case kyNotEnoughInputs:
            qvhost::detail::raise("kelmor:minrhs", "Not enough input arguments.");
        case kyTooManyOutputs:
            qvhost::detail::raise("kelmor:maxlhs", "Too many output arguments.");
        default:
            qvhost::detail::raise("kelmor:host:unknownError",
                                  qvhost::detail::format("Unknown standard error code %d.", code));
    }
}

void kyWarningMsgIdAndTxt(const char* identifier, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string message = qvhost::detail::formatV(format, args);
    va_end(args);
    {
        std::lock_guard<std::mutex> lock(qvhost::warningsMutex);
        qvhost::warningList().push_back({identifier == nullptr ? "" : identifier, message});
    }
    qvhost::detail::writeCommandWindow("Warning: " + message + "\n");
}
