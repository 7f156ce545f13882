// An implementation without MPI_Win_create loads, initialises and finalises;
// mpiCheck turns codes into MPICH's texts and makes no MPI call for 0.
#include <mpi.h>

#include <dlfcn.h>
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "gateway/binding/mpi_binding.hpp"
#include "gateway/base/mpi_check.hpp"
#include "host/mpihost.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/mpilayer/test_layer.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using namespace Tavrix::QvMPI;

// Returns kMpiFunctionCount, one past the last valid index, for a name that is not in the table.
std::size_t indexOf(const char* name) {
    for (std::size_t i = 0; i < kMpiFunctionCount; ++i)
        if (std::string(mpiFunctionName(i)) == name) return i;
    return kMpiFunctionCount;
}

// Asks the loaded test layer how often an MPI function was called. A result of -1 means that no
// counter was found, which the caller must rule out before comparing counts.
long callCount(const char* name) {
    auto* count = reinterpret_cast<decltype(&qvTestLayerCallCount)>(dlsym(RTLD_DEFAULT, "qvTestLayerCallCount"));
    if (!count) {
        // The layer was opened with local symbols: find it by name.
        void* layer = dlopen(QVMPI_TEST_LAYER_NO_WIN_CREATE, RTLD_NOW | RTLD_NOLOAD);
        // RTLD_NOLOAD yields a handle only for a library that is already loaded, so the counter
        // read is that of the running layer. The dlclose drops just this extra reference.
        count = reinterpret_cast<decltype(&qvTestLayerCallCount)>(dlsym(layer, "qvTestLayerCallCount"));
        dlclose(layer);
    }
    return count ? count(name) : -1;
}

// The tests of this suite depend on their order: this one initialises MPI, the next uses it and
// the last finalises it.
TEST(BindingPartial, MissingEntryPointIsOnlyThatEntryUnbound) {
    setenv("QVMPI_MPI_LIBRARY", QVMPI_TEST_LAYER_NO_WIN_CREATE, 1);
    qvhost::mpiInit();
    ASSERT_TRUE(mpiInitialized());
    EXPECT_EQ(boundMpiFunction(indexOf("MPI_Win_create")), nullptr);
    for (std::size_t i = 0; i < kMpiFunctionCount; ++i) {
        if (i != indexOf("MPI_Win_create")) {
            EXPECT_NE(boundMpiFunction(i), nullptr) << mpiFunctionName(i);
        }
    }
    MPI_Win win;
    EXPECT_EQ(MPI_Win_create(nullptr, 0, 1, MPI_INFO_NULL, MPI_COMM_SELF, &win), MPI_ERR_OTHER);
    // An unbound MPI_Wtime returns 0.0, so a positive time shows that the call reaches the
    // implementation.
    EXPECT_GT(MPI_Wtime(), 0.0);

    // A second initialisation without an argument changes nothing; with one it is refused.
    EXPECT_NO_THROW(qvhost::mpiInit());
    const qvhost::HostError error = qvtest::errorOf([&] { qvhost::mpiInit("libmpich.so.12"); });
    EXPECT_EQ(error.identifier(), "kelmor:mpigateway:badarg");
    EXPECT_EQ(error.message(),
              "mpiInit was called with a specific implementation library when MPI was already initialized. ");
}

TEST(BindingPartial, MpiCheckUsesTheImplementationsText) {
    const long before = callCount("MPI_Error_string");
    ASSERT_GE(before, 0);
    mpiCheck(0, "kelmor:test:unused");
    EXPECT_EQ(callCount("MPI_Error_string"), before) << "code 0 makes no MPI call";
    const qvhost::HostError error = qvtest::errorOf([&] { mpiCheck(MPI_ERR_COMM, "kelmor:test:check"); });
    EXPECT_EQ(error.identifier(), "kelmor:test:check");
    char text[MPI_MAX_ERROR_STRING];
    int length = 0;
    // The expected text comes from the implementation itself, so its wording is not pinned. This
    // direct call also raises the counter, so it must stay after the count comparison.
    MPI_Error_string(MPI_ERR_COMM, text, &length);
    EXPECT_EQ(error.message(), std::string("MPI Communication Error: ") + text);
}

TEST(BindingPartial, FinalisationClearsTheTable) {
    qvhost::mpiFinalize();
    EXPECT_FALSE(mpiInitialized());
    for (std::size_t i = 0; i < kMpiFunctionCount; ++i) EXPECT_EQ(boundMpiFunction(i), nullptr);
    // The clock falls back to the 0.0 of an unbound entry point.
    EXPECT_EQ(MPI_Wtime(), 0.0);
    EXPECT_NO_THROW(qvhost::mpiFinalize());  // already finalised: nothing
}

}  // namespace
