// A finalisation that does not return says so. The ctest entry runs this on
// two labs over the test MPI layer, whose MPI_Finalize can be made to take a
// while (QVMPI_TEST_FINALIZE_DELAY_SECONDS), in three modes:
//   on   detection on, a wait limit of 3 seconds, a slower MPI_Finalize:
//        the machine prints the warning once, naming the 3 seconds;
//   off  detection off, the same limit and slow MPI_Finalize: no warning,
//        unless the launcher's word is that the labs span machines;
//   fast detection on, no limit (the bound is then 10 seconds), a quick
//        MPI_Finalize: no warning, also not after the bound.
// In every mode the program's own SIGALRM handler is in place again after
// mpiFinalize and saw nothing of the gateway's timer.
#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

#include "qvmpi/refhost.hpp"

namespace {

volatile sig_atomic_t alarmsSeen = 0;
extern "C" void countAlarm(int) { alarmsSeen = alarmsSeen + 1; }

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2 ||
        (std::strcmp(argv[1], "on") != 0 && std::strcmp(argv[1], "off") != 0 && std::strcmp(argv[1], "fast") != 0)) {
        std::fprintf(stderr, "usage: finalize_warning_test on|off|fast\n");
        return 2;
    }
    struct sigaction action {};
    action.sa_handler = countAlarm;
    sigemptyset(&action.sa_mask);
    sigaction(SIGALRM, &action, nullptr);

    qvhost::sessionStart();
    const int lab = qvhost::labindex();
    if (std::strcmp(argv[1], "fast") != 0) qvhost::setFeature("MpiWaitTimeoutInSeconds", 3);
    if (std::strcmp(argv[1], "off") != 0) qvhost::mpigateway("dddon");
    qvhost::sessionEnd();
    qvhost::mpiFinalize();

    // Past the gateway's bound: a timer left armed would fire now.
    if (std::strcmp(argv[1], "fast") == 0) sleep(12);
    const int before = alarmsSeen;
    raise(SIGALRM);
    const bool restored = before == 0 && alarmsSeen == 1;
    std::printf("lab %d: finalized, own SIGALRM handler %s\n", lab,
                restored ? "restored" : "NOT RESTORED OR CALLED BY THE GATEWAY");
    return restored ? 0 : 1;
}
