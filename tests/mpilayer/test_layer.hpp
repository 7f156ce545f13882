// Queries of the test MPI layer, found at run time with dlsym by the tests
// that load it.
#ifndef QVMPI_TESTS_MPILAYER_TEST_LAYER_HPP
#define QVMPI_TESTS_MPILAYER_TEST_LAYER_HPP

extern "C" {
// One recorded send: element count, destination rank, tag and communicator
// (an MPI_Comm handle) as the gateway passed them.
struct QvTestLayerSend {
    int count;
    int destination;
    int tag;
    int comm;
};

// Number of calls of the named MPI function so far (-1 for an unknown name).
long qvTestLayerCallCount(const char* name);
// Sets the 1-based world lab that lab-specific faults are matched against.
void qvTestLayerSetWorldLab(int lab);
// Arms a fault while running: the callsFromNow-th call from now (1 = the
// next one) of the named function returns code on this lab. Returns 0 for an
// unknown name or a count below 1.
int qvTestLayerFailCall(const char* name, long callsFromNow, int code);
// Removes every fault, armed while running or read from QVMPI_TEST_FAULTS.
void qvTestLayerClearFaults();
// Communicators made by forwarded calls (MPI_Comm_dup, MPI_Comm_split,
// MPI_Comm_create, MPI_Intercomm_create, MPI_Intercomm_merge,
// MPI_Comm_accept, MPI_Comm_connect) and not yet freed (MPI_Comm_free) or
// disconnected (MPI_Comm_disconnect): what the gateway holds.
long qvTestLayerLiveCommunicators();
// Clears the record of sends and starts (on != 0) or stops recording every
// MPI_Send, MPI_Ssend, MPI_Bsend, MPI_Rsend, MPI_Isend and MPI_Issend.
void qvTestLayerRecordSends(int on);
// Copies up to capacity recorded sends, oldest first; returns how many there
// are.
long qvTestLayerRecordedSends(QvTestLayerSend* sends, long capacity);
}

#endif
