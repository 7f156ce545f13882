// Sessions and the communicator registry on several labs. The test main has
// initialised MPI and started a session.
#include <mpi.h>

#include <gtest/gtest.h>

#include <vector>

#include "comms/communicators.hpp"
#include "gateway/base/settings.hpp"
#include "host/mpihost.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;

// Records what the registry tells its owners.
class RecordingOwner : public CommunicatorOwner {
public:
    void communicatorReleased() override { events.push_back(-1); }
    void communicatorChanged(MPI_Comm comm) override { events.push_back(comm); }
    std::vector<int> events;  // -1 for released, else the handle given
};

int compare(MPI_Comm a, MPI_Comm b) {
    int result = MPI_UNEQUAL;
    EXPECT_EQ(MPI_Comm_compare(a, b, &result), MPI_SUCCESS);
    return result;
}

TEST(Lifecycle, WorldHasTheLabsTheLauncherStarted) {
    int size = 0;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    EXPECT_EQ(size, qvtest::numLabs());
    EXPECT_TRUE(mpiInitialized());
}

TEST(Lifecycle, SessionsStartAndEndTwice) {
    // A session end takes any arguments and outputs.
    qvhost::Array a = qvhost::Array::string("x"), b = qvhost::Array::scalar(2);
    EXPECT_NO_THROW(qvhost::call("mpiParallelSessionEnd", 3, {a, b}));
    for (int round = 0; round < 2; ++round) {
        qvhost::sessionEnd();
        EXPECT_EQ(getCommunicators()->getCommunicator(), MPI_COMM_NULL);
        qvhost::sessionStart();
        MPI_Comm comm = getCommunicators()->getCommunicator();
        EXPECT_FALSE(isSpecialCommunicator(comm));
        EXPECT_EQ(compare(comm, MPI_COMM_WORLD), MPI_CONGRUENT);
        qvtest::worldBarrier();
    }
    // A repeated initialisation without an argument is a no-op.
    MPI_Comm before = getCommunicators()->getCommunicator();
    qvhost::mpiInit();
    EXPECT_EQ(getCommunicators()->getCommunicator(), before);
}

// The settings are host features: registered at initialisation with their
// current values, changed through the host's feature function, and offered
// again to a host that has forgotten its features.
TEST(Lifecycle, SettingsAreOfferedToTheHostAsFeatures) {
    struct SettingCase {
        const char* name;
        int (*get)();
        void (*set)(int);
        int initial;
    };
    const std::vector<SettingCase> cases = {
        {"MpiPollTimeInMillis", getMpiPollTimeInMillis, setMpiPollTimeInMillis, 1000},
        {"MpiPreserveProfileDataAcrossSessions", getMpiPreserveProfileDataAcrossSessions,
         setMpiPreserveProfileDataAcrossSessions, 0},
        {"MpiWaitTimeoutInSeconds", getMpiWaitTimeoutInSeconds, setMpiWaitTimeoutInSeconds, 0},
    };
    for (const SettingCase& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(qvhost::featureValue(c.name), c.initial);
        qvhost::setFeature(c.name, 3);
        EXPECT_EQ(c.get(), 3);
        qvhost::clearFeatures();
        qvhost::sessionStart();
        EXPECT_EQ(qvhost::featureValue(c.name), 3) << "the current value is the default";
        qvhost::setFeature(c.name, c.initial);
        EXPECT_EQ(c.get(), c.initial);
    }
    qvtest::worldBarrier();
}

TEST(Registry, OwnersAreToldOnlyWhenTheCommunicatorChanges) {
    Communicators* registry = getCommunicators();
    RecordingOwner owner;
    registry->addOwner(&owner);

    registry->setCommunicator(registry->getCommunicator());  // same handle: nothing
    EXPECT_TRUE(owner.events.empty());

    registry->setCommunicator(MPI_COMM_NULL);
    EXPECT_EQ(owner.events, (std::vector<int>{-1, MPI_COMM_NULL}));
    EXPECT_EQ(registry->getCommunicator(), MPI_COMM_NULL);

    owner.events.clear();
    registry->releaseCommunicator();  // special handle: owners told, handle kept
    EXPECT_EQ(owner.events, (std::vector<int>{-1}));
    EXPECT_EQ(registry->getCommunicator(), MPI_COMM_NULL);

    owner.events.clear();
    registry->setCommunicator(MPI_COMM_WORLD);  // the registry keeps a duplicate; owners get the caller's handle
    EXPECT_EQ(owner.events, (std::vector<int>{-1, MPI_COMM_WORLD}));
    EXPECT_EQ(compare(registry->getCommunicator(), MPI_COMM_WORLD), MPI_CONGRUENT);

    registry->removeOwner(&owner);
    RecordingOwner stranger;
    registry->removeOwner(&stranger);  // not registered: nothing changes
    owner.events.clear();
    qvhost::sessionStart();
    EXPECT_TRUE(owner.events.empty());
}

TEST(Registry, DuplicatesAreOwnedAndSpecialHandlesNeverDisconnected) {
    MPI_Comm dup = MPI_COMM_NULL;
    dupCommunicator(MPI_COMM_WORLD, dup);
    EXPECT_EQ(compare(dup, MPI_COMM_WORLD), MPI_CONGRUENT);
    MPI_Errhandler handler;
    MPI_Comm_get_errhandler(dup, &handler);
    EXPECT_EQ(handler, MPI_ERRORS_RETURN);
    disconnectCommunicator(dup);
    EXPECT_EQ(dup, MPI_COMM_NULL);

    MPI_Comm null = MPI_COMM_WORLD;
    dupCommunicator(MPI_COMM_NULL, null);
    EXPECT_EQ(null, MPI_COMM_NULL);
    for (MPI_Comm special : {MPI_COMM_WORLD, MPI_COMM_SELF, MPI_COMM_NULL}) {
        MPI_Comm comm = special;
        disconnectCommunicator(comm);
        EXPECT_EQ(comm, special);
    }
    int size = 0;
    EXPECT_EQ(MPI_Comm_size(MPI_COMM_WORLD, &size), MPI_SUCCESS) << "world still usable";
}

}  // namespace
