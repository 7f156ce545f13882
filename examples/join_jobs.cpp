// Two jobs started separately join into one world through an MPI port and
// compute together. The first job opens a port and writes its name to a file
// (readable by its owner only: whoever can read it can join the job); the
// second reads it and connects. Afterwards every lab of both jobs is a lab of
// one world: the server's labs first, then the client's.
//
//   mpiexec -n 2 ./join_jobs serve /tmp/qvmpi-port &    # the server job
//   mpiexec -n 3 ./join_jobs join /tmp/qvmpi-port       # the client job
//
// Both jobs integrate 4/(1+x^2) over [0,1] (pi) with the midpoint rule, each
// lab taking every numlabs-th strip, and compare the joined sum with the one
// lab 1 computes alone. Needs an MPI with ports (MPICH over ch3; Debian's
// MPICH over UCX has none): start both with that MPI's own launcher and
// QVMPI_MPI_LIBRARY naming its library.
#include <sys/stat.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "lab_program.hpp"
#include "qvmpi/refhost.hpp"

namespace {

using qvhost::Array;

constexpr long kStrips = 2000000;
constexpr int kWaitForPortSeconds = 60;

double strips(long first, long step) {
    double sum = 0;
    const double width = 1.0 / kStrips;
    for (long i = first; i < kStrips; i += step) {
        const double x = (i + 0.5) * width;
        sum += 4.0 / (1.0 + x * x);
    }
    return sum * width;
}

// Written under a temporary name and renamed, so a reader never sees half a name.
void writePortFile(const std::string& path, const std::string& port) {
    const std::string temporary = path + ".tmp";
    const mode_t previous = umask(077);
    std::FILE* file = std::fopen(temporary.c_str(), "w");
    umask(previous);
    if (file == nullptr || std::fputs(port.c_str(), file) < 0 || std::fclose(file) != 0 ||
        std::rename(temporary.c_str(), path.c_str()) != 0) {
        throw qvhost::HostError("qvmpi:example:portfile", "cannot write the port name to " + path);
    }
}

std::string readPortFile(const std::string& path) {
    for (int tenths = 0; tenths < kWaitForPortSeconds * 10; ++tenths) {
        std::ifstream file(path);
        std::string port((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!port.empty()) return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    throw qvhost::HostError("qvmpi:example:portfile",
                            "no port name appeared in " + path + " within " + std::to_string(kWaitForPortSeconds) +
                                " seconds: start the serving job first");
}

int usage() {
    std::fprintf(stderr, "usage: join_jobs serve PORT_FILE | join_jobs join PORT_FILE\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 3 || (std::strcmp(argv[1], "serve") != 0 && std::strcmp(argv[1], "join") != 0)) return usage();
    const bool serving = std::strcmp(argv[1], "serve") == 0;
    const std::string portFile = argv[2];
    return qvexample::runLabProgram([&] {
        const int jobLabs = qvhost::numlabs();
        const int jobIndex = qvhost::labindex();
        if (serving) {
            // Only the first lab's port counts; the others wait in the accept.
            std::string port;
            if (jobIndex == 1) {
                port = qvhost::mpigateway("openport", {}, 1).at(0).text();
                writePortFile(portFile, port);
            }
            qvhost::mpigateway("servaccept", {Array::string(port), Array::scalar(1)});
            if (jobIndex == 1) std::remove(portFile.c_str());
        } else {
            // A count below every joined rank: this job takes part in no further accepts.
            qvhost::mpigateway("clientconn", {Array::string(readPortFile(portFile)), Array::scalar(1)});
        }

        const int me = qvhost::labindex(), n = qvhost::numlabs();
        std::printf("%s lab %d of %d is lab %d of %d in the joined world\n", serving ? "serving" : "joining", jobIndex,
                    jobLabs, me, n);
        std::fflush(stdout);

        const double together = qvhost::labAllReduce(Array::scalar(strips(me - 1, n)), "sum").scalarValue();
        const Array who = qvhost::labGather(Array::scalar(serving ? 1 : 2));
        if (me == 1) {
            const double alone = strips(0, 1);
            int fromServer = 0;
            for (kySize k = 0; k < who.numel(); ++k) fromServer += kyGetScalar(who.cellAt(k)) == 1 ? 1 : 0;
            std::printf("joined world: %d labs (%d from the serving job, %d from the joining one)\n", n, fromServer,
                        n - fromServer);
            std::printf("pi from %d labs: %.15f, from lab 1 alone: %.15f, difference %.3g\n", n, together, alone,
                        std::fabs(together - alone));
            std::fflush(stdout);
            if (std::fabs(together - alone) > 1e-10 || std::fabs(together - M_PI) > 1e-9) return 1;
        }
        qvhost::labBarrier();
        return 0;
    });
}
