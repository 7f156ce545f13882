// Lab 2 finalises MPI instead of sending; lab 1, waiting for it with
// deadlock detection on, sees it idle and finalises too. Exit code 0 only
// when lab 1's wait ended with the idle-partner error.
#include <cstdio>
#include <string>

#include "qvmpi/refhost.hpp"

int main() {
    qvhost::sessionStart();
    const int me = qvhost::labindex();
    qvhost::call("mpigateway", 0, {qvhost::Array::string("dddon")});
    int status = 0;
    if (me == 1) {
        const std::string expected =
            "A communication mismatch error was encountered:\nThe other lab became idle during receiving from lab 2 "
            "(tag: 7)";
        try {
            qvhost::labReceive(2, 7);
            std::fprintf(stderr, "lab 1: the receive did not fail\n");
            status = 1;
        } catch (const qvhost::HostError& error) {
            if (error.message() != expected) {
                std::fprintf(stderr, "lab 1: unexpected error %s: %s\n", error.identifier().c_str(), error.what());
                status = 1;
            }
        }
    }
    qvhost::mpiFinalize();
    return status;
}
