// The text of a host char array, held for the length of a call.
#ifndef QVMPI_COMMS_HOST_STRING_HPP
#define QVMPI_COMMS_HOST_STRING_HPP

#include "host/ky.hpp"

namespace Tavrix {
namespace QvMPI {

// Owns the copy kyArrayToString makes (null for an array that is not a char
// array) and frees it with kyFreeEx, also when a host error unwinds.
class HostString {
public:
    explicit HostString(const kyArray* array) : text_(kyArrayToString(array)) {}
    ~HostString() {
        if (text_ != nullptr) kyFreeEx(reinterpret_cast<void**>(&text_));
    }
    HostString(const HostString&) = delete;
    HostString& operator=(const HostString&) = delete;

    // The text; empty when there was none.
    const char* get() const { return text_ != nullptr ? text_ : ""; }

private:
    char* text_;
};

}  // namespace QvMPI
}  // namespace Tavrix

#endif
