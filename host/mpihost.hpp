// Host MPI interface module: where the gateway registers its lab functions,
// and the host's record of whether MPI is initialised.
#ifndef QVMPI_HOST_MPIHOST_HPP
#define QVMPI_HOST_MPIHOST_HPP

#include "host/host_export.hpp"
#include "host/ky.hpp"

// Gateway shape shared by every built-in and most lab functions.
typedef void (*kyGatewayFcn)(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);

// The nine lab functions, in the order the host knows them.
struct mpiFunctionsTag {
    int (*numlabs)();
    int (*labindex)();
    kyGatewayFcn labSend;
    kyGatewayFcn labReceive;
    kyGatewayFcn labSendReceive;
    kyGatewayFcn labProbe;
    kyGatewayFcn labBroadcast;
    kyGatewayFcn labBarrier;
    kyGatewayFcn mpigateway;
};

QVMPI_HOST_API void mpiRegisterMpiFunctions(mpiFunctionsTag functions);
QVMPI_HOST_API void mpiUnregisterMpiFunctions();
QVMPI_HOST_API bool mpiInitialized();
QVMPI_HOST_API void mpiSetInitialized(bool initialized);
// Above 0 inside a for-drange loop.
QVMPI_HOST_API int mpiGetParforDepth();

#endif
