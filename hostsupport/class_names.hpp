// Pieces both hosts of this project share: class names for messages.
#ifndef QVMPI_HOSTSUPPORT_CLASS_NAMES_HPP
#define QVMPI_HOSTSUPPORT_CLASS_NAMES_HPP

#include "host/ky.hpp"

namespace qvhostsupport {

// The host language's name of a class ("double", "cell", ...), "unknown" for
// a code without one.
const char* className(kyClassID classId) noexcept;

}  // namespace qvhostsupport

#endif
