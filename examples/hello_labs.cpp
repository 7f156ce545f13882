// The smallest host program: every lab initialises MPI through the gateway,
// starts a parallel session, says where it is, and finalises.
//
//   mpiexec.mpich -n 4 ./hello_labs
#include <cstdio>

#include "lab_program.hpp"
#include "qvmpi/refhost.hpp"

int main() {
    return qvexample::runLabProgram([] {
        std::printf("lab %d of %d: MPI initialised, session started\n", qvhost::labindex(), qvhost::numlabs());
        std::fflush(stdout);
    });
}
