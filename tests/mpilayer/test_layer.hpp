// Queries of the test MPI layer, found at run time with dlsym by the tests
// that load it.
#ifndef QVMPI_TESTS_MPILAYER_TEST_LAYER_HPP
#define QVMPI_TESTS_MPILAYER_TEST_LAYER_HPP

extern "C" {
// Number of calls of the named MPI function so far (-1 for an unknown name).
long qvTestLayerCallCount(const char* name);
// Sets the 1-based world lab that lab-specific faults are matched against.
void qvTestLayerSetWorldLab(int lab);
}

#endif
