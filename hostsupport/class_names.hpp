// Pieces both hosts of this project share: class names for messages, and the
// kinds of class.
#ifndef QVMPI_HOSTSUPPORT_CLASS_NAMES_HPP
#define QVMPI_HOSTSUPPORT_CLASS_NAMES_HPP

#include "host/ky.hpp"

namespace qvhostsupport {

// The host language's name of a class ("double", "cell", ...), "unknown" for
// a code without one.
const char* className(kyClassID classId) noexcept;

// double, single and the integer classes.
constexpr bool isNumericClass(kyClassID classId) noexcept {
    return classId >= kyDOUBLE_CLASS && classId <= kyUINT64_CLASS;
}

// The classes whose arrays hold their elements in data blocks: numeric, char
// and logical.
constexpr bool hasDataBlocks(kyClassID classId) noexcept {
    return isNumericClass(classId) || classId == kyCHAR_CLASS || classId == kyLOGICAL_CLASS;
}

}  // namespace qvhostsupport

#endif
