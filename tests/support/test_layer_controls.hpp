// The test MPI layer's controls, looked up in the layer the gateway loaded as
// its MPI implementation (QVMPI_MPI_LIBRARY).
#ifndef QVMPI_TESTS_SUPPORT_TEST_LAYER_CONTROLS_HPP
#define QVMPI_TESTS_SUPPORT_TEST_LAYER_CONTROLS_HPP

#include <dlfcn.h>

#include <cstdlib>
#include <vector>

#include "tests/mpilayer/test_layer.hpp"

namespace qvtest {

// Every control is null when the gateway runs on MPICH itself.
struct TestLayerControls {
    TestLayerControls() {
        const char* path = std::getenv("QVMPI_MPI_LIBRARY");
        // RTLD_NOLOAD gives a handle only to a library already in the process, so the controls act
        // on the instance the gateway uses and a second one is never loaded. Construct this after
        // the gateway has loaded its layer, or the controls stay null.
        void* layer = path ? dlopen(path, RTLD_NOW | RTLD_NOLOAD) : nullptr;
        if (!layer) return;
        failCall = reinterpret_cast<decltype(failCall)>(dlsym(layer, "qvTestLayerFailCall"));
        clearFaults = reinterpret_cast<decltype(clearFaults)>(dlsym(layer, "qvTestLayerClearFaults"));
        callCount = reinterpret_cast<decltype(callCount)>(dlsym(layer, "qvTestLayerCallCount"));
        liveCommunicators = reinterpret_cast<decltype(liveCommunicators)>(dlsym(layer, "qvTestLayerLiveCommunicators"));
        recordSends = reinterpret_cast<decltype(recordSends)>(dlsym(layer, "qvTestLayerRecordSends"));
        recordedSends = reinterpret_cast<decltype(recordedSends)>(dlsym(layer, "qvTestLayerRecordedSends"));
    }
    // Check this before using a control, since sends() calls through its pointer unguarded. A
    // library lacking even one of the six counts as absent.
    bool present() const {
        return failCall && clearFaults && callCount && liveCommunicators && recordSends && recordedSends;
    }
    // The sends recorded since recordSends(1).
    std::vector<QvTestLayerSend> sends() const {
        // The first call passes no buffer, and its result sizes the vector; the second passes the
        // buffer with its capacity, and its result sets the final length.
        std::vector<QvTestLayerSend> all(std::size_t(recordedSends(nullptr, 0)));
        all.resize(std::size_t(recordedSends(all.data(), long(all.size()))));
        return all;
    }

    // Taking the types from the declarations keeps them in step with test_layer.hpp, and decltype
    // does not evaluate its operand, so the tests need not link to the layer.
    decltype(&qvTestLayerFailCall) failCall = nullptr;
    decltype(&qvTestLayerClearFaults) clearFaults = nullptr;
    decltype(&qvTestLayerCallCount) callCount = nullptr;
    decltype(&qvTestLayerLiveCommunicators) liveCommunicators = nullptr;
    decltype(&qvTestLayerRecordSends) recordSends = nullptr;
    decltype(&qvTestLayerRecordedSends) recordedSends = nullptr;
};

}  // namespace qvtest

#endif
