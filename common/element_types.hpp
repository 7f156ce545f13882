// The C++ element type of each numeric class's raw data, in one place: every
// switch over the numeric class IDs goes through withElementType.
#ifndef QVMPI_COMMON_ELEMENT_TYPES_HPP
#define QVMPI_COMMON_ELEMENT_TYPES_HPP

#include <cstdint>

#include "host/ky.hpp"

namespace Tavrix {
namespace QvMPI {

// Calls f with a null pointer of the element type of classId's raw data, for
// the numeric classes from double (6) up to LastClass (at most uint64, 15);
// false, and no call, for any other class. f is instantiated only for the
// types up to LastClass.
template <int LastClass = kyUINT64_CLASS, typename F>
bool withElementType(int classId, F&& f) {
    static_assert(LastClass >= kyUINT32_CLASS && LastClass <= kyUINT64_CLASS, "LastClass is uint32, int64 or uint64");
    switch (classId) {
        case kyDOUBLE_CLASS:
            f(static_cast<double*>(nullptr));
            return true;
        case kySINGLE_CLASS:
            f(static_cast<float*>(nullptr));
            return true;
        case kyINT8_CLASS:
            f(static_cast<std::int8_t*>(nullptr));
            return true;
        case kyUINT8_CLASS:
            f(static_cast<std::uint8_t*>(nullptr));
            return true;
        case kyINT16_CLASS:
            f(static_cast<std::int16_t*>(nullptr));
            return true;
        case kyUINT16_CLASS:
            f(static_cast<std::uint16_t*>(nullptr));
            return true;
        case kyINT32_CLASS:
            f(static_cast<std::int32_t*>(nullptr));
            return true;
        case kyUINT32_CLASS:
            f(static_cast<std::uint32_t*>(nullptr));
            return true;
        case kyINT64_CLASS:
            if constexpr (LastClass >= kyINT64_CLASS) {
                f(static_cast<std::int64_t*>(nullptr));
                return true;
            }
            return false;
        case kyUINT64_CLASS:
            if constexpr (LastClass >= kyUINT64_CLASS) {
                f(static_cast<std::uint64_t*>(nullptr));
                return true;
            }
            return false;
        default:
            return false;
    }
}

}  // namespace QvMPI
}  // namespace Tavrix

#endif
