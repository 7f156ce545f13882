// The functions the gateway hands to the host: the nine lab functions
// registered with the host MPI interface module and the five built-ins.
#ifndef QVMPI_GATEWAY_LAB_FUNCTIONS_HPP
#define QVMPI_GATEWAY_LAB_FUNCTIONS_HPP

#include "host/ky.hpp"
#include "host/mpihost.hpp"

namespace Tavrix {
namespace QvMPI {

// Lab queries (lab communicator sets).
int numlabs();
int labindex();

// Lab functions (gateway shape).
void labSend(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labReceive(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labSendReceive(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labProbe(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labBroadcast(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labBarrier(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void mpigateway(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);

// Built-ins.
void mpiCommManip(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void mpiInit(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void mpiParallelSessionStart(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void mpiParallelSessionEnd(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void mpiFinalize(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);

// The nine lab functions in the order the host knows them.
mpiFunctionsTag labFunctionTable();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
