// Helpers shared by the reliability tests: the test MPI layer's controls,
// MPICH's error texts, arrays that carry their own checksum, and the
// "the lab can go on" check run after every failure.
#ifndef QVMPI_TESTS_RELIABILITY_RELIABILITY_SUPPORT_HPP
#define QVMPI_TESTS_RELIABILITY_RELIABILITY_SUPPORT_HPP

#include <cstdint>
#include <random>
#include <string>

#include "qvmpi/refhost.hpp"
#include "tests/support/test_layer_controls.hpp"

namespace qvreliability {

// The test MPI layer the gateway runs on (QVMPI_MPI_LIBRARY), found among the
// loaded libraries. present() is false when the gateway runs on MPICH itself.
class TestLayer {
public:
    static TestLayer& get();
    bool present() const { return controls_.present(); }
    // The callsFromNow-th call from now of function fails with code here.
    void failCall(const char* function, long callsFromNow, int code) const;
    void clearFaults() const;
    long liveCommunicators() const;

private:
    TestLayer() = default;
    qvtest::TestLayerControls controls_;
};

// "MPI Communication Error: " and MPICH's text for code.
std::string mpiErrorMessage(int code);

// A random array of a random class and shape whose first element is not part
// of the data and whose checksum is sent with it: the pair (array, checksum)
// travels as a 1-by-2 cell {array, checksum}. maxBytes bounds the data.
qvhost::Array randomArray(std::mt19937_64& random, std::size_t maxBytes);
// FNV-1a over the class, dimensions, complexity and bytes of an array
// (recursively for cells and structs).
std::uint64_t checksumOf(const kyArray* array);
// {array, uint64 checksum}.
qvhost::Array withChecksum(qvhost::Array array);
// True when a received {array, checksum} pair is intact.
bool checksumMatches(const qvhost::Array& pair);

// After a failure on some labs: clears the layer's faults and, on every lab
// (collective over the world), leaves the idle state, switches detection
// off, ends the session and starts a new one, then checks that a transfer
// around the ring of labs arrives intact and that the gateway holds as many
// communicators as it did at baseline (when the layer is present). With a
// tag, lab 1 then sends lab 2 one more transfer on it, which must arrive whole.
// failedHere: this lab's call failed (it goes idle at once, so that labs
// waiting for it are released).
void expectLabsGoOn(long baselineCommunicators, int tag = -1, bool failedHere = false);

}  // namespace qvreliability

#endif
