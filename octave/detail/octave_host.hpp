// The Octave host: what its host functions (host/*.hpp over Octave's C++ API)
// and its Octave module share.
#ifndef QVMPI_OCTAVE_DETAIL_OCTAVE_HOST_HPP
#define QVMPI_OCTAVE_DETAIL_OCTAVE_HOST_HPP

#include <octave/oct.h>

#include <memory>
#include <string>
#include <vector>

#include "host/host.hpp"
#include "hostsupport/format.hpp"

// A host array is an Octave value. Arrays created for the gateway keep the
// address of their writable data block: they are built on Octave's matrix
// types directly (never through a narrowing conversion), so that address
// stays the value's data.
struct kyArray_tag {
    explicit kyArray_tag(octave_value v);

    octave_value value;
    // Writable data block of an array created by this host, else null (the
    // data of an input is read only: it may be shared with Octave variables).
    void* writableData = nullptr;

    // Filled on demand by the const accessors of the array library.
    mutable std::vector<kySize> dims;
    mutable std::vector<std::unique_ptr<kyArray_tag>> cells;
};

namespace qvoctave {

// Raises an Octave error with the identifier and the text exactly as given.
[[noreturn]] void raise(const std::string& identifier, const std::string& message);
using qvhostsupport::format;
using qvhostsupport::formatV;

// Sets the C library's allocator to keep freed large blocks for reuse
// (large_blocks.cpp); once per process, when the gateway is loaded.
void keepLargeBlocksWarm();

// Backs the memory of an array's data from 1 MiB up with huge pages, once
// large blocks are kept warm (large_blocks.cpp); the data stay as they are.
void backWithHugePages(const void* data, std::size_t bytes);
// The same for an argument of a gateway call that is a real full numeric
// array, whose data the gateway may send in place.
void backWithHugePages(const octave_value& argument);

// Moves a new array handed over by the gateway into an Octave value.
octave_value takeArray(kyArray* array);

// The lab functions the gateway registered, or null before mpiInit and after
// mpiFinalize.
const mpiFunctionsTag* registeredLabFunctions();

// True once (and then false again) when a wait of the gateway saw a pending
// user interrupt since the last call.
bool takeInterruptSeenDuringWait();

// Held for the length of every call into the gateway, on the interpreter's
// thread. SIGTERM during one ends the process at once, as the signal's
// default action does: Octave defers the signal to its next interrupt
// check, which a call waiting in MPI never reaches, and then saves the
// workspace to octave-workspace. Outside gateway calls Octave handles
// SIGTERM itself, as always.
class GatewayCall {
public:
    GatewayCall();
    ~GatewayCall();
    GatewayCall(const GatewayCall&) = delete;
    GatewayCall& operator=(const GatewayCall&) = delete;

private:
    bool outermost_ = false;
    bool termWasBlocked_ = false;
};

}  // namespace qvoctave

#endif
