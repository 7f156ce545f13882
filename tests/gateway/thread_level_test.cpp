// The thread level the gateway asks MPI for: MPI_THREAD_FUNNELED by default,
// QVMPI_THREAD_LEVEL, or a program's own request, which wins; what MPI
// granted is what mpigateway("threadlevel") and MPI_Query_thread report. In a
// process started without a launcher, so that MPI can be initialised again
// for each case.
#include <mpi.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gateway/binding/mpi_binding.hpp"
#include "qvmpi/gateway.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using namespace Tavrix::QvMPI;

struct Granted {
    int reported = -1;
    std::string name;
    int queried = -1;
};

// Initialises MPI, reads the level both ways, and finalises again.
Granted initialiseAndAsk() {
    Granted granted;
    qvhost::mpiInit();
    std::vector<qvhost::Array> level = qvhost::call("mpigateway", 2, {qvhost::Array::string("threadlevel")});
    granted.reported = static_cast<int>(level.at(0).scalarValue());
    granted.name = level.at(1).text();
    EXPECT_EQ(MPI_Query_thread(&granted.queried), MPI_SUCCESS);
    qvhost::mpiFinalize();
    return granted;
}

TEST(ThreadLevel, DefaultEnvironmentAndCallInTurn) {
    unsetenv("QVMPI_THREAD_LEVEL");
    Granted standard = initialiseAndAsk();
    EXPECT_EQ(standard.reported, MPI_THREAD_FUNNELED);
    EXPECT_EQ(standard.name, "MPI_THREAD_FUNNELED");
    EXPECT_EQ(standard.queried, MPI_THREAD_FUNNELED);

    // Each spelling of the environment variable, in any case.
    const struct {
        const char* text;
        int level;
        const char* name;
    } spellings[] = {
        {"single", MPI_THREAD_SINGLE, "MPI_THREAD_SINGLE"},
        {"Funneled", MPI_THREAD_FUNNELED, "MPI_THREAD_FUNNELED"},
        {"MPI_THREAD_SERIALIZED", MPI_THREAD_SERIALIZED, "MPI_THREAD_SERIALIZED"},
        {"3", MPI_THREAD_MULTIPLE, "MPI_THREAD_MULTIPLE"},
    };
    for (const auto& spelling : spellings) {
        setenv("QVMPI_THREAD_LEVEL", spelling.text, 1);
        Granted granted = initialiseAndAsk();
        EXPECT_EQ(granted.reported, spelling.level) << spelling.text;
        EXPECT_EQ(granted.name, spelling.name) << spelling.text;
        EXPECT_EQ(granted.queried, spelling.level) << spelling.text;
    }

    // A value that names no level stops the initialisation before anything is loaded.
    setenv("QVMPI_THREAD_LEVEL", "many", 1);
    qvtest::expectHostError([] { qvhost::mpiInit(); }, "kelmor:mpiInit:badthreadlevel",
                            "QVMPI_THREAD_LEVEL is \"many\"; it must be single, funneled, serialized or multiple");
    EXPECT_FALSE(isMpiImplementationLoaded());

    // A program's request is checked, and wins over the environment.
    EXPECT_EQ(qvmpiSetThreadLevel(4), MPI_ERR_ARG);
    EXPECT_EQ(qvmpiSetThreadLevel(-1), MPI_ERR_ARG);
    EXPECT_EQ(qvtest::errorOf([] { qvhost::setMpiThreadLevel(9); }).identifier(), "kelmor:host:badThreadLevel");
    qvhost::setMpiThreadLevel(MPI_THREAD_MULTIPLE);
    Granted asked = initialiseAndAsk();
    EXPECT_EQ(asked.reported, MPI_THREAD_MULTIPLE);
    EXPECT_EQ(asked.queried, MPI_THREAD_MULTIPLE);
    EXPECT_EQ(qvmpiSetThreadLevel(MPI_THREAD_SERIALIZED), MPI_SUCCESS);
    EXPECT_EQ(initialiseAndAsk().reported, MPI_THREAD_SERIALIZED);
    unsetenv("QVMPI_THREAD_LEVEL");
}

}  // namespace
