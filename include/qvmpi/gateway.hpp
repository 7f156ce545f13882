/* The gateway's own exported entry points (besides the re-exported MPI
 * functions, which are declared by MPICH's mpi.h).
 */
#ifndef QVMPI_GATEWAY_HPPPP
#define QVMPI_GATEWAY_HPPPP

#include <stdint.h>

#include "host/mpihost.hpp"
#include "qvmpi/export.hpp"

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

/* An extension beside the specified tables: the array collectives, five
 * lab functions of the gateway shape in this order.
 *   y = labReduce(x, op [, root])    the combination of every lab's x on root
 *                                    (lab 1 by default), [] elsewhere
 *   y = labAllReduce(x, op)          the combination on every lab
 *   c = labGather(x [, root])        1-by-numlabs cell of every lab's x on
 *                                    root, {} elsewhere
 *   c = labAllGather(x)              that cell on every lab
 *   x = labScatter(c [, root])       element k of the root's cell on lab k
 * op is 'sum', 'prod', 'max', 'min', 'and', 'or' or a function value of the
 * host (called as feval(op, a, b)). Call them only while MPI is initialised
 * (the lab functions are registered). */
enum QvmpiCollective {
    QvmpiCollectiveReduce = 0,
    QvmpiCollectiveAllReduce = 1,
    QvmpiCollectiveGather = 2,
    QvmpiCollectiveAllGather = 3,
    QvmpiCollectiveScatter = 4,
    QvmpiCollectiveCount = 5
};

extern "C" {
QVMPI_EXPORT const kyGatewayFcn* QueryCollectiveFcns_libqvmpi(void);
QVMPI_EXPORT const kyGatewayFcn* QueryZNFcns_libqvmpi(void);
QVMPI_EXPORT const QvmpiBuiltinTable* QueryZNFcnTable_libqvmpi(void);
/* The MPI communicator other host modules use for the WORLD set (an MPI_Comm
 * handle value). */
QVMPI_EXPORT int getWorldComm(void);
}

/* An extension: the thread level mpiInit asks MPI for at the next
 * initialisation, MPI_THREAD_SINGLE to MPI_THREAD_MULTIPLE (MPI_THREAD_FUNNELED
 * unless asked; the environment variable QVMPI_THREAD_LEVEL asks as well,
 * unless this was called). Returns MPI_SUCCESS, or MPI_ERR_ARG and changes
 * nothing for another value. MPI_Query_thread and mpigateway('threadlevel')
 * give the level MPI granted. Whatever the level, the gateway's own functions
 * run one at a time (another thread's call while one runs is refused). */
extern "C" QVMPI_EXPORT int qvmpiSetThreadLevel(int level);

/* Registers the nine lab functions with the host MPI interface module. */
QVMPI_EXPORT void qvmpiRegisterRealMpiFunctions();

#endif
