/* The gateway's own exported entry points (besides the re-exported MPI
 * functions, which are declared by MPICH's mpi.h).
 */
#ifndef QVMPI_GATEWAY_HPPPP
#define QVMPI_GATEWAY_HPPPP

#include <stdint.h>

#include "host/mpihost.hpp"

#define QVMPI_EXPORT __attribute__((visibility("default")))

/* The built-in table: five gateway functions in this order. */
enum QvmpiBuiltin {
    QvmpiBuiltinCommManip = 0,
    QvmpiBuiltinInit = 1,
    QvmpiBuiltinSessionStart = 2,
    QvmpiBuiltinSessionEnd = 3,
    QvmpiBuiltinFinalize = 4,
    QvmpiBuiltinCount = 5
};

/* The descriptor the host reads with the table: every field is 8 bytes wide;
 * the identifier and the time stamp are 32-bit values in their lower halves. */
struct QvmpiBuiltinTable {
    const kyGatewayFcn* functions;
    uint64_t tableIdentifier;
    uint64_t tableTimeStamp; /* seconds since 1970-01-01 UTC, fixed at build time */
    uint64_t count;
};

extern "C" {
QVMPI_EXPORT const kyGatewayFcn* QueryZNFcns_libqvmpi(void);
QVMPI_EXPORT const QvmpiBuiltinTable* QueryZNFcnTable_libqvmpi(void);
/* The MPI communicator other host modules use for the WORLD set (an MPI_Comm
 * handle value). */
QVMPI_EXPORT int getWorldComm(void);
}

/* Registers the nine lab functions with the host MPI interface module. */
QVMPI_EXPORT void qvmpiRegisterRealMpiFunctions();

#endif
