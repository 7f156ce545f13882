// mpigateway('abort') ends the whole job with exit code 42, whatever the
// other labs are doing: lab 2 aborts (the text abortnow selects "abort")
// while lab 1 waits at a barrier that never completes. The ctest entry runs
// this under mpiexec.mpich and expects its exit code to be 42.
#include <cstdio>

#include "qvmpi/refhost.hpp"

int main() {
    qvhost::sessionStart();
    if (qvhost::labindex() == 2) qvhost::mpigateway("abortnow");
    qvhost::labBarrier();
    std::printf("lab %d: the job was not aborted\n", qvhost::labindex());
    qvhost::sessionEnd();
    qvhost::mpiFinalize();
    return 0;
}
