// The identifier of the host error a call raises, for the reference host's tests.
#ifndef QVMPI_TESTS_REFHOST_HOST_ERRORS_HPP
#define QVMPI_TESTS_REFHOST_HOST_ERRORS_HPP

#include <string>

#include "qvmpi/refhost.hpp"

namespace refhosttest {

// "(no error)" when f returns normally.
template <class F>
std::string errorIdOf(F&& f) {
    try {
        f();
    } catch (const qvhost::HostError& error) {
        return error.identifier();
    }
    return "(no error)";
}

}  // namespace refhosttest

#endif
