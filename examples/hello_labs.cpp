// The smallest host program: every lab initialises MPI through the gateway,
// starts a parallel session, says where it is, and finalises.
//
//   mpiexec.mpich -n 4 ./hello_labs
#include <cstdio>

#include "qvmpi/refhost.hpp"

int main() {
    try {
        qvhost::sessionStart();  // loads MPI on first use
        std::printf("lab %d of %d: MPI initialised, session started\n", qvhost::labindex(), qvhost::numlabs());
        std::fflush(stdout);
        qvhost::sessionEnd();
        qvhost::mpiFinalize();
    } catch (const qvhost::HostError& error) {
        std::fprintf(stderr, "%s: %s\n", error.identifier().c_str(), error.message().c_str());
        return 1;
    }
    return 0;
}
