// Joining separately started jobs through a port, run on the job-emulating
// test MPI layer: one mpiexec run of three ranks is three jobs of one lab
// each (QVMPI_TEST_JOBS=1,1,1), whose MPI_COMM_WORLDs are separate. Job 0
// opens a port and accepts the other two; they end as one three-lab world.
//
// Every rank runs every test; the run fails when any rank fails (each rank's
// exit code reaches mpiexec). The tests run in order and depend on each
// other: the join comes first.
#include <mpi.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "comms/communicators.hpp"
#include "comms/lab_communicators.hpp"
#include "qvmpi/refhost.hpp"

namespace {

using namespace Tavrix::QvMPI;

template <class Function>
Function layerFunction(const char* name) {
    void* layer = dlopen(QVMPI_JOB_LAYER, RTLD_NOW | RTLD_NOLOAD);
    void* address = layer ? dlsym(layer, name) : nullptr;
    if (!address) {
        std::fprintf(stderr, "the job layer is not loaded (QVMPI_MPI_LIBRARY)\n");
        std::abort();
    }
    return reinterpret_cast<Function>(address);
}

int jobIndex() { return layerFunction<int (*)()>("qvJobLayerJobIndex")(); }
int worldRankInRun() { return layerFunction<int (*)()>("qvJobLayerWorldRank")(); }

std::string shareFromServer(std::string text) {
    char buffer[MPI_MAX_PORT_NAME] = {};
    std::snprintf(buffer, sizeof buffer, "%s", text.c_str());
    layerFunction<void (*)(char*, int)>("qvJobLayerShare")(buffer, sizeof buffer);
    return buffer;
}

std::vector<int> acceptedLeaders() {
    int leaders[8] = {};
    const int count = layerFunction<int (*)(int*, int)>("qvJobLayerAcceptedLeaders")(leaders, 8);
    return std::vector<int>(leaders, leaders + std::min(count, 8));
}

// One value from every lab of the registry's communicator, by rank.
std::vector<int> gatherOverRegistry(int value) {
    MPI_Comm comm = getCommunicators()->getCommunicator();
    int size = 0;
    MPI_Comm_size(comm, &size);
    std::vector<int> all(size);
    EXPECT_EQ(MPI_Allgather(&value, 1, MPI_INT, all.data(), 1, MPI_INT, comm), MPI_SUCCESS);
    return all;
}

class RecordingOwner : public CommunicatorOwner {
public:
    void communicatorReleased() override { events.push_back("released"); }
    void communicatorChanged(MPI_Comm) override { events.push_back("changed"); }
    std::vector<std::string> events;
};

std::string sharedPort;  // the server's port, known to every lab after the join test

TEST(JoinJobs, EachJobStartsAsAWorldOfItsOwn) {
    EXPECT_EQ(qvhost::numlabs(), 1);
    EXPECT_EQ(qvhost::labindex(), 1);
    EXPECT_EQ(jobIndex(), worldRankInRun());
}

TEST(JoinJobs, OneServerAndTwoClientJobsBecomeOneWorldInConnectionOrder) {
    const bool isServer = jobIndex() == 0;
    std::string opened;
    if (isServer) {
        // "openport" stores the name even when no output is asked for.
        std::vector<qvhost::Array> out = qvhost::mpigateway("openport", {}, 0);
        ASSERT_EQ(out.size(), 1u);
        opened = out[0].text();
        EXPECT_TRUE(portOpen());
        EXPECT_EQ(opened, std::string(portName()));
    }
    sharedPort = shareFromServer(opened);
    ASSERT_FALSE(sharedPort.empty());

    const qvhost::Array name = qvhost::Array::string(sharedPort);
    const qvhost::Array two = qvhost::Array::scalar(2);
    if (isServer) {
        qvhost::mpigateway("servaccept", {name, two});
    } else {
        qvhost::mpigateway("clientconn", {name, two});
    }

    EXPECT_EQ(qvhost::numlabs(), 3);
    EXPECT_EQ(getCurrentLabCommunicators()->getNumLabs(), 3);
    // Which job each lab index holds, as every lab sees it.
    const std::vector<int> jobsByLab = gatherOverRegistry(jobIndex());
    const std::vector<int> runRanksByLab = gatherOverRegistry(worldRankInRun());
    const std::vector<int> labIndices = gatherOverRegistry(qvhost::labindex());
    EXPECT_EQ(labIndices, (std::vector<int>{1, 2, 3}));
    EXPECT_EQ(jobsByLab[0], 0);  // the server is lab 1
    if (isServer) {
        // The clients follow in the order their connections were accepted.
        const std::vector<int> accepted = acceptedLeaders();
        ASSERT_EQ(accepted.size(), 2u);
        EXPECT_EQ(runRanksByLab[1], accepted[0]);
        EXPECT_EQ(runRanksByLab[2], accepted[1]);
    }
    // The WORLD set runs on the joined communicator.
    int result = MPI_UNEQUAL;
    MPI_Comm_compare(getCurrentLabCommunicators()->getHeaderComm(), getCommunicators()->getCommunicator(), &result);
    EXPECT_EQ(result, MPI_CONGRUENT);
}

TEST(JoinJobs, AcceptingNoConnectionsStillRebuildsEveryOwner) {
    ASSERT_EQ(qvhost::numlabs(), 3);
    Communicators* registry = getCommunicators();
    RecordingOwner owner;
    registry->addOwner(&owner);
    const LabCommunicatorsPtr worldBefore = getCurrentLabCommunicators();

    const qvhost::Array name = qvhost::Array::string(sharedPort);
    qvhost::mpigateway("servaccept", {name, qvhost::Array::scalar(0)});
    registry->removeOwner(&owner);

    EXPECT_EQ(owner.events, (std::vector<std::string>{"released", "changed"}));
    // (MPICH may hand out the freed handle value again, so the handles are not compared.)
    EXPECT_FALSE(worldBefore->isLive());
    EXPECT_NE(getCurrentLabCommunicators(), worldBefore);
    EXPECT_EQ(qvhost::numlabs(), 3);
    EXPECT_EQ(gatherOverRegistry(qvhost::labindex()), (std::vector<int>{1, 2, 3}));
}

TEST(JoinJobs, ASecondPortIsOpenedAndTheSessionEndClosesTheLast) {
    if (jobIndex() == 0 && qvhost::labindex() == 1) {
        const std::string second = qvhost::mpigateway("openport", {}, 1)[0].text();
        EXPECT_NE(second, sharedPort);
        EXPECT_EQ(std::string(portName()), second);
    }
    qvhost::sessionEnd();
    EXPECT_FALSE(portOpen());
    qvhost::sessionStart();
    // A new session is back on each job's own world.
    EXPECT_EQ(qvhost::numlabs(), 1);
    EXPECT_EQ(qvhost::labindex(), 1);
}

}  // namespace

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    qvhost::sessionStart();
    const int failed = RUN_ALL_TESTS();
    qvhost::sessionEnd();
    qvhost::mpiFinalize();
    return failed;
}
