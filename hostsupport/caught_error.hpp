// The identifier of the host error a catch block handles, written for the
// gateway (kyCaughtErrorIdentifier): each host names its own error type.
#ifndef QVMPI_HOSTSUPPORT_CAUGHT_ERROR_HPP
#define QVMPI_HOSTSUPPORT_CAUGHT_ERROR_HPP

#include <cstddef>
#include <cstdio>
#include <exception>
#include <string>

namespace qvhostsupport {

// identifierOf() rethrows the exception being handled and returns its
// identifier, or an empty text for an exception of no host error type.
template <class IdentifierOf>
void writeCaughtIdentifier(char* buffer, std::size_t size, IdentifierOf identifierOf) {
    if (buffer == nullptr || size == 0) return;
    buffer[0] = '\0';
    if (!std::current_exception()) return;
    const std::string identifier = identifierOf();
    std::snprintf(buffer, size, "%s", identifier.c_str());
}

}  // namespace qvhostsupport

#endif
