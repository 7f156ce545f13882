// A Windows host whose functions are not in libqvmpi.dll's namesake host
// DLL: the program links a host built under another name, or split over two
// DLLs (QVMPI_TEST_HOST_MODULES names them), and loads the gateway by name.
// The gateway finds every host function in those modules and runs a session
// on the single-process MPI stand-in. Linked to a host that lacks a
// function, the gateway refuses to load.
#include <windows.h>

#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include "qvmpi/refhost.hpp"
#include "tests/refhost/samples.hpp"
#include "tests/support/host_errors.hpp"

namespace {

using qvhost::Array;
using qvhost::HostError;

constexpr const char* kStandin = "qvmpi_mpi_standin.dll";
constexpr const char* kGateway = "libqvmpi.dll";

std::vector<std::string> namedHostModules() {
    std::vector<std::string> names;
    const char* list = std::getenv("QVMPI_TEST_HOST_MODULES");
    std::istringstream in(list != nullptr ? list : "");
    for (std::string name; std::getline(in, name, ',');) names.push_back(name);
    return names;
}

TEST(HostLookup, TheHostLivesInTheNamedDllsOnly) {
    const auto modules = namedHostModules();
    ASSERT_FALSE(modules.empty()) << "QVMPI_TEST_HOST_MODULES is not set";
    for (const auto& name : modules) EXPECT_NE(GetModuleHandleA(name.c_str()), nullptr) << name;
    EXPECT_EQ(GetModuleHandleA("libqvhost.dll"), nullptr);
}

// Arrays of every class go through the gateway's packers and the host's
// serialisation, objects through their save and load hooks, in both method
// sets; a gateway error reaches the host as a host error with its text.
TEST(HostLookup, ASessionRunsThroughTheGatewayLoadedByName) {
    qvhost::resetTestState();
    refhosttest::registerSampleClass();
    qvhost::mpiInit(kStandin);
    EXPECT_NE(GetModuleHandleA(kGateway), nullptr);
    qvhost::sessionStart();
    EXPECT_EQ(qvhost::numlabs(), 1);
    for (const char* detection : {"dddoff", "dddon"}) {
        qvhost::mpigateway(detection);
        for (const auto& [name, data] : refhosttest::sampleArrays()) {
            EXPECT_EQ(qvhost::labBroadcast(1, data), data) << name << " after " << detection;
            EXPECT_EQ(qvhost::labSendReceive(1, 1, data, 5), data) << name << " after " << detection;
        }
        // Formatted by the gateway, raised by the host.
        qvtest::expectHostError([] { qvhost::labSend(Array::row({1}), 5, 9); }, "kelmor:labSend:baddestination",
                                "Destination 5 is out of range (valid range: 1 <= destination <= 1)");
        qvhost::labBarrier();
    }
    qvhost::sessionEnd();
    qvhost::mpiFinalize();
    qvhost::clearObjectClasses();
}

TEST(IncompleteHost, TheGatewayRefusesToLoad) {
    const HostError error = qvtest::errorOf([] { qvhost::gatewayBuiltins(); });
    EXPECT_EQ(error.identifier(), "kelmor:host:gatewayNotFound");
    EXPECT_NE(error.message().find(kGateway), std::string::npos) << error.message();
    EXPECT_EQ(GetModuleHandleA(kGateway), nullptr) << "the refused gateway stays loaded";
}

}  // namespace
