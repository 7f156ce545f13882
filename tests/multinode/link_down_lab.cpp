// A lab of the link-down check: detection on, a 3-second wait limit, and a
// ring exchange with both neighbours for up to two minutes. It says when it
// has exchanged once; when a machine of the job is cut off, the exchange
// fails and the lab leaves without finalising, as programs do after an error.
#include <chrono>
#include <cstdio>

#include "examples/lab_program.hpp"
#include "qvmpi/refhost.hpp"

int main() {
    return qvexample::runLabProgram([] {
        qvhost::mpigateway("dddon");
        qvhost::setFeature("MpiWaitTimeoutInSeconds", 3);
        const int me = qvhost::labindex();
        const int labs = qvhost::numlabs();
        const auto start = std::chrono::steady_clock::now();
        for (long round = 0; std::chrono::steady_clock::now() - start < std::chrono::minutes(2); ++round) {
            qvhost::labSendReceive(me % labs + 1, (me + labs - 2) % labs + 1, qvhost::Array::scalar(double(round)));
            if (round == 0) {
                std::printf("lab %d: exchanging\n", me);
                std::fflush(stdout);
            }
        }
        return 0;
    });
}
