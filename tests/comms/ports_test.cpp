// Ports on Debian's MPICH, whose UCX build cannot open them: the failure
// reaches the host as an error instead of ending the job, and the library
// stays usable. The test main has started a session.
#include <mpi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "comms/communicators.hpp"
#include "comms/lab_communicators.hpp"
#include "comms/ports.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/mpi_test.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using namespace Tavrix::QvMPI;

MPI_Errhandler worldErrhandler() {
    MPI_Errhandler handler = MPI_ERRHANDLER_NULL;
    MPI_Comm_get_errhandler(MPI_COMM_WORLD, &handler);
    return handler;
}

void expectLibraryUsable() {
    const LabCommunicatorsPtr world = getCurrentLabCommunicators();
    EXPECT_EQ(world->getNumLabs(), qvtest::numLabs());
    EXPECT_EQ(MPI_Barrier(world->getBarrierComm()), MPI_SUCCESS);
    int sum = 0;
    const int one = 1;
    EXPECT_EQ(MPI_Allreduce(&one, &sum, 1, MPI_INT, MPI_SUM, world->getHeaderComm()), MPI_SUCCESS);
    EXPECT_EQ(sum, qvtest::numLabs());
}

TEST(Ports, OpenPortFailsWithMpichsTextAndTheJobGoesOn) {
    const MPI_Errhandler before = worldErrhandler();
    std::strcpy(portName(), "earlier port");
    for (int attempt = 0; attempt < 2; ++attempt) {
        try {
            qvhost::mpigateway("openport", {}, 1);
            GTEST_SKIP() << "this MPI implementation opens ports";
        } catch (const qvhost::HostError& error) {
            EXPECT_EQ(error.identifier(), "kelmor:mpigateway:openportfailed");
            const std::string prefix = "MPI Communication Error: ";
            ASSERT_EQ(error.message().compare(0, prefix.size(), prefix), 0) << error.message();
            EXPECT_GT(error.message().size(), prefix.size());  // MPICH's own text follows
            if (attempt == 0 && qvtest::labIndex() == 1) std::printf("openport: %s\n", error.message().c_str());
        }
        EXPECT_FALSE(portOpen());
        EXPECT_STREQ(portName(), "earlier port");  // a failed open leaves the registry's port alone
        EXPECT_EQ(worldErrhandler(), before);      // the world's handler is restored
        expectLibraryUsable();
    }
    portName()[0] = '\0';
}

TEST(Ports, ClosingABadPortReturnsAnErrorAndRestoresTheHandler) {
    const MPI_Errhandler before = worldErrhandler();
    EXPECT_NE(closePortReturningErrors("no such port"), MPI_SUCCESS);
    EXPECT_EQ(worldErrhandler(), before);

    // The session end closes an open port the same way.
    std::strcpy(portName(), "no such port");
    portOpen() = true;
    qvhost::sessionEnd();
    EXPECT_FALSE(portOpen());
    qvhost::sessionStart();
    expectLibraryUsable();
    portName()[0] = '\0';
}

// Between sessions the registry has no communicator: joining fails with
// MPICH's text instead of ending the job.
TEST(Ports, JoiningBetweenSessionsFailsWithAnError) {
    qvhost::sessionEnd();
    const qvhost::Array port = qvhost::Array::string("some port"), one = qvhost::Array::scalar(1);
    const struct {
        const char* command;
        const char* identifier;
    } cases[] = {{"servaccept", "kelmor:mpigateway:openportfailed"}, {"clientconn", "default:mpi:error"}};
    for (const auto& c : cases) {
        const qvhost::HostError error = qvtest::errorOf([&] { qvhost::mpigateway(c.command, {port, one}); });
        EXPECT_EQ(error.identifier(), c.identifier);
        EXPECT_EQ(error.message().rfind("MPI Communication Error: ", 0), 0u) << error.message();
    }
    qvhost::sessionStart();
    expectLibraryUsable();
}

}  // namespace
