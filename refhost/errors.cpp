// Errors and warnings (host/ky.hpp): host errors are C++ exceptions of type
// qvhost::HostError; warnings are recorded for tests and printed to the
// command window.
#include <cstdarg>
#include <mutex>
#include <string>
#include <vector>

#include "hostsupport/caught_error.hpp"
#include "qvmpi/refhost.hpp"
#include "refhost/detail/host_state.hpp"

namespace qvhost {

// Both error entry points end in raise, which throws and so never returns to the caller. A warning
// instead goes into one process-wide list and then to the command window, and control returns to
// the caller. The list is shared by all threads, and warningsMutex guards it.
HostError::HostError(std::string identifier, std::string message)
    : identifier_(std::move(identifier)), message_(std::move(message)) {}

HostError::~HostError() = default;

const char* HostError::what() const noexcept { return message_.c_str(); }

namespace {

std::mutex warningsMutex;
// Built on first use. It takes no lock itself, so callers must hold warningsMutex for as long as
// they use the reference.
std::vector<Warning>& warningList() {
    static std::vector<Warning> list;
    return list;
}

}  // namespace

// Returns a copy made under the lock, so the caller can walk it while other threads add warnings.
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
    // A null identifier becomes an empty one, since a std::string must not be built from null.
    throw HostError(identifier == nullptr ? "" : identifier, message);
}

void resetWarnings() { clearWarnings(); }

}  // namespace detail
}  // namespace qvhost

void kyErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string message = qvhost::detail::formatV(format, args);
    // Must come before raise, whose throw would skip it.
    va_end(args);
    qvhost::detail::raise(identifier, message);
}

void kyCaughtErrorIdentifier(char* buffer, std::size_t size) {
    qvhostsupport::writeCaughtIdentifier(buffer, size, []() -> std::string {
        try {
            throw;
    } catch (const qvhost::HostError& error) {
        return error.identifier();
    } catch (...) {
        return std::string();
    }
    });
}

void kyErrMsg(int code) {
    const qvhostsupport::StandardError error = qvhostsupport::standardError(code, "kelmor:host:unknownError");
    qvhost::detail::raise(error.identifier, error.message);
}

void kyWarningMsgIdAndTxt(const char* identifier, const char* format, ...) {
    std::va_list args;
    va_start(args, format);
    std::string message = qvhost::detail::formatV(format, args);
    va_end(args);
    {
        // The inner block releases the mutex before the command window is written to.
        std::lock_guard<std::mutex> lock(qvhost::warningsMutex);
        qvhost::warningList().push_back({identifier == nullptr ? "" : identifier, message});
    }
    qvhost::detail::writeCommandWindow("Warning: " + message + "\n");
}
