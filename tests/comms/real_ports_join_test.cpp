// Joining separately started jobs on a real MPI with ports, as users start
// them: run_real_ports_join.sh starts a serving job and a joining job with two
// launcher runs, which meet through a port whose name the serving job writes
// to a file. After the join every lab of both runs runs the tests below in the
// joined world: the order of its labs, collectives, lab communicator sets
// that split and mix the two jobs, and deadlock detection with its recovery
// across them. Each lab's failures are summed over the joined world, so every
// lab of both runs fails when one does, and lab 1 prints the verdict the
// script looks for.
//
//   real_ports_join_test serve PORT_FILE SERVING_LABS JOINING_LABS
//   real_ports_join_test join PORT_FILE SERVING_LABS JOINING_LABS
//   real_ports_join_test refused
//
// "refused": connections nobody accepts fail with an error on every lab, and
// the job goes on in its own world.
//
// On an MPI without ports every lab prints why and exits with 77 (skipped;
// 1 with QVMPI_REQUIRE_PORTS=1); the serving job leaves PORT_FILE.noports so
// the joining one stops waiting.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "qvmpi/refhost.hpp"

namespace {

using qvhost::Array;

constexpr int kSkipped = 77;

// With QVMPI_REQUIRE_PORTS=1 (set where the MPI under test has ports) a
// missing port is a failure, not a skip.
int noPortsStatus() {
    const char* required = std::getenv("QVMPI_REQUIRE_PORTS");
    return required != nullptr && std::strcmp(required, "1") == 0 ? 1 : kSkipped;
}

struct Run {
    bool serving = false;
    int servingLabs = 0;
    int joiningLabs = 0;
    int jobIndex = 0;  // labindex in this run's own world
};
Run run;

bool exists(const std::string& path) {
    struct stat info;
    return stat(path.c_str(), &info) == 0;
}

void writeFile(const std::string& path, const std::string& text) {
    const std::string temporary = path + ".tmp";
    {
        std::ofstream file(temporary);
        file << text;
    }
    std::rename(temporary.c_str(), path.c_str());
}

// The port name, or "" when the serving job found no ports.
std::string waitForPort(const std::string& path) {
    for (int tenths = 0; tenths < 1200; ++tenths) {
        if (exists(path + ".noports")) return "";
        std::ifstream file(path);
        std::string port((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
        if (!port.empty()) return port;
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    std::fprintf(stderr, "no port name in %s after 120 s\n", path.c_str());
    std::exit(1);
}

// The serving run's lab 1 opens the port; every lab learns whether it could.
std::string openPortOnLabOne(const std::string& portFile) {
    std::string port, why;
    if (qvhost::labindex() == 1) {
        try {
            port = qvhost::mpigateway("openport", {}, 1).at(0).text();
        } catch (const qvhost::HostError& error) {
            why = error.message();
        }
    }
    const std::string shared = qvhost::labBroadcast(1, Array::string(port.empty() ? "" : "open")).text();
    if (shared.empty()) {
        if (qvhost::labindex() == 1) {
            std::printf("%s: this MPI has no ports (%s)\n", noPortsStatus() == kSkipped ? "SKIPPED" : "FAILED",
                        why.c_str());
            writeFile(portFile + ".noports", why);
        }
        qvhost::sessionEnd();
        qvhost::mpiFinalize();
        std::exit(noPortsStatus());
    }
    if (qvhost::labindex() == 1) writeFile(portFile, port);
    return port;
}

// Every lab's value, in lab order, from a gather broadcast to all.
std::vector<double> everyLabs(double value) {
    const Array cell = qvhost::labAllGather(Array::scalar(value));
    std::vector<double> values;
    for (kySize k = 0; k < cell.numel(); ++k) values.push_back(kyGetScalar(cell.cellAt(k)));
    return values;
}

TEST(JoinedWorld, HoldsTheServingLabsFirstThenTheJoiningOnesInTheirOrder) {
    const int n = run.servingLabs + run.joiningLabs;
    ASSERT_EQ(qvhost::numlabs(), n);
    const std::vector<double> roles = everyLabs(run.serving ? 1 : 2);
    const std::vector<double> indices = everyLabs(run.jobIndex);
    for (int k = 0; k < n; ++k) {
        const bool fromServer = k < run.servingLabs;
        EXPECT_EQ(roles[k], fromServer ? 1 : 2) << "lab " << k + 1;
        EXPECT_EQ(indices[k], fromServer ? k + 1 : k + 1 - run.servingLabs) << "lab " << k + 1;
    }
}

TEST(JoinedWorld, CollectivesAndTransfersSpanBothJobs) {
    const int me = qvhost::labindex(), n = qvhost::numlabs();
    EXPECT_EQ(qvhost::labAllReduce(Array::scalar(me), "sum").scalarValue(), n * (n + 1) / 2.0);
    const Array fromLast = me == n ? qvhost::labBroadcast(n, Array::row({1, 2, 3})) : qvhost::labBroadcast(n);
    EXPECT_EQ(fromLast, Array::row({1, 2, 3}));
    // A ring through every lab: the serving job's last lab passes to the joining job's first.
    const Array left = qvhost::labSendReceive(me % n + 1, (me + n - 2) % n + 1, Array::scalar(me), 5);
    EXPECT_EQ(left.scalarValue(), (me + n - 2) % n + 1);
    qvhost::labBarrier();
}

TEST(JoinedWorld, SetsSplitByJobAndAcrossJobs) {
    const int me = qvhost::labindex(), n = qvhost::numlabs();
    // One set per job: each is that job's world again.
    const Array byJob = std::move(
        qvhost::mpiCommManip({Array::string("split"), Array::scalar(run.serving ? 1 : 2), Array::scalar(me)}).at(0));
    qvhost::mpiCommManip({Array::string("select"), byJob});
    EXPECT_EQ(qvhost::numlabs(), run.serving ? run.servingLabs : run.joiningLabs);
    EXPECT_EQ(qvhost::labindex(), run.jobIndex);
    EXPECT_EQ(qvhost::labAllReduce(Array::scalar(1), "sum").scalarValue(), qvhost::numlabs());
    qvhost::mpiCommManip({Array::string("select"), Array::string("world")});

    // Odd and even labs: each set mixes labs of both jobs.
    const Array mixed =
        std::move(qvhost::mpiCommManip({Array::string("split"), Array::scalar(me % 2), Array::scalar(me)}).at(0));
    qvhost::mpiCommManip({Array::string("select"), mixed});
    const int m = qvhost::numlabs(), j = qvhost::labindex();
    std::vector<int> members;  // world lab indices of this set, in its order
    for (int k = 1; k <= n; ++k)
        if (k % 2 == me % 2) members.push_back(k);
    ASSERT_EQ(m, static_cast<int>(members.size()));
    EXPECT_EQ(members[j - 1], me);
    double expected = 0;
    for (int k : members) expected += k;
    EXPECT_EQ(qvhost::labAllReduce(Array::scalar(me), "sum").scalarValue(), expected);
    if (m > 1) {
        const Array left = qvhost::labSendReceive(j % m + 1, (j + m - 2) % m + 1, Array::scalar(me), 6);
        EXPECT_EQ(left.scalarValue(), members[(j + m - 2) % m]);
    }
    qvhost::mpiCommManip({Array::string("select"), Array::string("world")});
    qvhost::mpiCommManip({Array::string("free"), mixed});
    qvhost::mpiCommManip({Array::string("free"), byJob});
    qvhost::labBarrier();
}

// Every lab waits for its right-hand neighbour, which waits for its own: a
// cycle through both jobs that detection finds on every lab; then the labs
// recover together and communicate again.
TEST(JoinedWorld, DetectionFindsADeadlockThroughBothJobsAndTheLabsRecover) {
    const int me = qvhost::labindex(), n = qvhost::numlabs();
    qvhost::mpigateway("dddon");
    std::string identifier;
    try {
        qvhost::labReceive(me % n + 1, 9);
    } catch (const qvhost::HostError& error) {
        identifier = error.identifier();
    }
    EXPECT_EQ(identifier, "kelmor:labFcns:comminterrupted");
    qvhost::mpigateway("setidle");
    qvhost::mpigateway("setrunning");
    EXPECT_EQ(qvhost::labAllReduce(Array::scalar(1), "sum").scalarValue(), n);
    qvhost::mpigateway("dddoff");
    qvhost::labBarrier();
}

// Connections nobody accepts: a name that is no port, and, where the MPI has
// ports, a port of this job's own on which nobody accepts (MPICH gives up
// after MPIR_CVAR_CH3_COMM_CONNECT_TIMEOUT, which the test entry sets short).
// Each fails on every lab with an MPI error, and the job's own world stays as
// it was.
int refusedConnections() {
    const int n = qvhost::numlabs();
    std::vector<std::string> ports = {"qvmpi-no-such-port"};
    std::string open;
    if (qvhost::labindex() == 1) {
        try {
            open = qvhost::mpigateway("openport", {}, 1).at(0).text();
        } catch (const qvhost::HostError& error) {
            std::printf("no port of its own on this MPI (%s): that case is left out\n", error.message().c_str());
        }
    }
    open = qvhost::labBroadcast(1, Array::string(open)).text();
    if (!open.empty()) ports.push_back(open);
    int failures = 0;
    for (const std::string& port : ports) {
        std::string identifier;
        try {
            qvhost::mpigateway("clientconn", {Array::string(port), Array::scalar(1)});
        } catch (const qvhost::HostError& error) {
            identifier = error.identifier();
            std::printf("lab %d: connecting to \"%s\" failed: %s\n", qvhost::labindex(), port.c_str(),
                        error.identifier().c_str());
        }
        if (identifier != "default:mpi:error") {
            std::printf("lab %d: connecting to \"%s\" gave \"%s\", not default:mpi:error\n", qvhost::labindex(),
                        port.c_str(), identifier.c_str());
            ++failures;
        }
        if (qvhost::numlabs() != n) ++failures;
        if (qvhost::labAllReduce(Array::scalar(1), "sum").scalarValue() != n) ++failures;
    }
    return failures;
}

int usage() {
    std::fprintf(stderr,
                 "usage: real_ports_join_test serve|join PORT_FILE SERVING_LABS JOINING_LABS\n"
                 "       real_ports_join_test refused\n");
    return 2;
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    if (argc == 2 && std::strcmp(argv[1], "refused") == 0) {
        qvhost::sessionStart();
        const int failures = refusedConnections();
        const int all = static_cast<int>(qvhost::labAllReduce(Array::scalar(failures), "sum").scalarValue());
        if (qvhost::labindex() == 1) {
            if (all == 0)
                std::printf("refused connections: every lab passed\n");
            else
                std::printf("refused connections: %d failures\n", all);
        }
        qvhost::sessionEnd();
        qvhost::mpiFinalize();
        return all == 0 ? 0 : 1;
    }
    if (argc != 5 || (std::strcmp(argv[1], "serve") != 0 && std::strcmp(argv[1], "join") != 0)) return usage();
    run.serving = std::strcmp(argv[1], "serve") == 0;
    const std::string portFile = argv[2];
    run.servingLabs = std::atoi(argv[3]);
    run.joiningLabs = std::atoi(argv[4]);

    int status = 1;
    try {
        qvhost::sessionStart();
        run.jobIndex = qvhost::labindex();
        if (run.serving) {
            const std::string port = openPortOnLabOne(portFile);
            qvhost::mpigateway("servaccept", {Array::string(port), Array::scalar(1)});
        } else {
            const std::string port = waitForPort(portFile);
            if (port.empty()) {
                if (run.jobIndex == 1) std::printf("the serving job found no ports\n");
                qvhost::sessionEnd();
                qvhost::mpiFinalize();
                return noPortsStatus();
            }
            qvhost::mpigateway("clientconn", {Array::string(port), Array::scalar(1)});
        }
        const int failed = RUN_ALL_TESTS() == 0 ? 0 : 1;
        const int n = qvhost::numlabs();
        const int all = static_cast<int>(qvhost::labAllReduce(Array::scalar(failed), "sum").scalarValue());
        if (qvhost::labindex() == 1) {
            if (all == 0)
                std::printf("joined world of %d labs: every lab passed\n", n);
            else
                std::printf("joined world of %d labs: %d labs failed\n", n, all);
            std::fflush(stdout);
        }
        status = all == 0 ? 0 : 1;
        qvhost::sessionEnd();
        qvhost::mpiFinalize();
    } catch (const qvhost::HostError& error) {
        std::fprintf(stderr, "lab %d of the %s job: %s: %s\n", run.jobIndex, run.serving ? "serving" : "joining",
                     error.identifier().c_str(), error.message().c_str());
        return 1;
    }
    return status;
}
