// A C++ lab that initialises twice and says how many labs it sees; the ctest
// script starts it with launcher environments and counts the warnings.
#include <cstdio>

#include "qvmpi/refhost.hpp"

int main() {
    qvhost::mpiInit();
    qvhost::mpiInit();
    std::printf("lab %d of %d\n", qvhost::labindex(), qvhost::numlabs());
    std::fflush(stdout);
    qvhost::mpiFinalize();
    return 0;
}
