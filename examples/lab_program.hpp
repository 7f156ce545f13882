// The frame every example shares: a parallel session around the program's
// body (the first session start loads and initialises MPI), MPI finalised
// after it, and a host error printed as "identifier: message" with exit
// status 1. The body may return an exit status of its own.
#ifndef QVMPI_EXAMPLES_LAB_PROGRAM_HPP
#define QVMPI_EXAMPLES_LAB_PROGRAM_HPP

#include <cstdio>
#include <type_traits>

#include "qvmpi/refhost.hpp"

namespace qvexample {

template <class Body>
int runLabProgram(Body&& body) {
    int status = 0;
    try {
        qvhost::sessionStart();
        if constexpr (std::is_void_v<decltype(body())>) {
            body();
        } else {
            status = body();
        }
        qvhost::sessionEnd();
        qvhost::mpiFinalize();
    } catch (const qvhost::HostError& error) {
        std::fprintf(stderr, "%s: %s\n", error.identifier().c_str(), error.message().c_str());
        return 1;
    }
    return status;
}

}  // namespace qvexample

#endif
