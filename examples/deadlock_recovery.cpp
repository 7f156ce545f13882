// Catching a deadlock and carrying on.
//
// With deadlock detection switched on (mpigateway('dddon')), every lab waits
// to receive from its right-hand neighbour before sending anything: a ring of
// receives that can never complete. The labs find the deadlock between them,
// and each one's labReceive fails with an error instead of hanging. The labs
// then leave the failed state together (mpigateway('setidle') and
// mpigateway('setrunning'), which also throws away anything left half-sent),
// do the exchange the right way round, and lab 1 prints what every lab saw.
//
//   mpiexec.mpich -n 4 ./deadlock_recovery
#include <chrono>
#include <cstdio>
#include <string>

#include "lab_program.hpp"
#include "qvmpi/refhost.hpp"

int main() {
    return qvexample::runLabProgram([] {
        const int me = qvhost::labindex();
        const int n = qvhost::numlabs();
        if (n < 2) {
            std::fprintf(stderr, "run this on two labs or more\n");
            return 1;
        }
        const int right = me % n + 1;
        const int left = (me + n - 2) % n + 1;
        const int tag = 5;

        qvhost::mpigateway("dddon");
        std::string report = "lab " + std::to_string(me) + ": ";
        const auto start = std::chrono::steady_clock::now();
        try {
            // The mistake: receive first, on every lab.
            qvhost::labReceive(right, tag);
            report += "the receive completed (no deadlock?)\n";
        } catch (const qvhost::HostError& error) {
            const double waited = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
            char line[128];
            std::snprintf(line, sizeof line, "caught after %.2f s\n", waited);
            report += line;
            report += "    " + error.identifier() + "\n";
            // The message has two lines; indent both.
            std::string message = error.message();
            for (std::size_t at = message.find('\n'); at != std::string::npos; at = message.find('\n', at + 1)) {
                message.replace(at, 1, "\n    ");
            }
            report += "    " + message + "\n";
        }

        // Recover: every lab enters the idle state and leaves it together.
        qvhost::mpigateway("setidle");
        qvhost::mpigateway("setrunning");

        // The exchange done right: send right and receive from the left at once.
        const qvhost::Array got = qvhost::labSendReceive(right, left, qvhost::Array::scalar(me * 10.0), tag);
        report += "    after recovery: received " + std::to_string(static_cast<int>(got.scalarValue())) + " from lab " +
                  std::to_string(left) + "\n";
        qvhost::mpigateway("dddoff");

        // Lab 1 prints every lab's report, in lab order.
        if (me == 1) {
            std::printf("Deadlock detection on %d labs: every lab receives from its right-hand neighbour first\n", n);
            std::printf("%s", report.c_str());
            for (int lab = 2; lab <= n; ++lab) {
                std::printf("%s", qvhost::labReceive(lab, 99).data.text().c_str());
            }
            std::fflush(stdout);
        } else {
            qvhost::labSend(qvhost::Array::string(report), 1, 99);
        }
        return 0;
    });
}
