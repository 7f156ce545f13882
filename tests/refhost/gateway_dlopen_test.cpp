// A host program that does not link the gateway: the reference host finds
// it by loading $QVMPI_GATEWAY_LIBRARY, and then initialises MPI (as a
// singleton, without a launcher), runs a session and finalises through it.
#include <dlfcn.h>
#include <gtest/gtest.h>

#include "qvmpi/refhost.hpp"
#include "tests/refhost/samples.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using qvhost::Array;
using qvhost::HostError;

TEST(GatewayByDlopen, InitialiseRunAndFinalise) {
    EXPECT_EQ(dlsym(RTLD_DEFAULT, "QueryZNFcns_libqvmpi"), nullptr) << "this program does not link the gateway";
    const kyGatewayFcn* builtins = qvhost::gatewayBuiltins();
    ASSERT_NE(builtins, nullptr);
    EXPECT_NE(dlsym(RTLD_DEFAULT, "QueryZNFcns_libqvmpi"), nullptr) << "loaded with global symbols";
    EXPECT_EQ(qvhost::gatewayBuiltins(), builtins);

    // A missing implementation library: the loader's own text, nothing initialised.
    const qvhost::HostError openError = qvtest::errorOf([&] { qvhost::mpiInit("libqvhost_no_such_mpi.so"); });
    EXPECT_EQ(openError.identifier(), "kelmor:mpiInit:libopenfailed");
    EXPECT_NE(openError.message().find("libqvhost_no_such_mpi.so: cannot open shared object file"), std::string::npos)
        << openError.message();
    EXPECT_FALSE(mpiInitialized());
    EXPECT_THROW(qvhost::numlabs(), HostError);

    qvhost::mpiInit();
    EXPECT_TRUE(mpiInitialized());
    EXPECT_TRUE(qvhost::labFunctionsRegistered());
    qvhost::sessionStart();
    EXPECT_EQ(qvhost::numlabs(), 1);
    EXPECT_EQ(qvhost::labindex(), 1);
    Array data = Array::row({1, 2, 3});
    if (refhosttest::labFunctionsAvailable([&] { EXPECT_EQ(qvhost::labSendReceive(1, 1, data), data); })) {
        const qvhost::HostError receiveError = qvtest::errorOf([&] { qvhost::labReceive(); });
        EXPECT_EQ(receiveError.identifier(), "kelmor:labFcns:woulddeadlock");
        EXPECT_EQ(receiveError.message(), "Attempt to receive would cause deadlock: numlabs == 1");
    }
    qvhost::sessionEnd();
    qvhost::mpiFinalize();
    EXPECT_FALSE(mpiInitialized());
    EXPECT_FALSE(qvhost::labFunctionsRegistered());
    EXPECT_EQ(qvtest::errorOf([&] { qvhost::labBarrier(); }).identifier(), "kelmor:mpi:notInitialized");
}

}  // namespace
