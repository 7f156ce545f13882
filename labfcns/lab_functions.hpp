// The lab functions the host calls (gateway shape): the front ends that read
// the arguments, pick the method set and turn outcomes into host errors.
#ifndef QVMPI_LABFCNS_LAB_FUNCTIONS_HPP
#define QVMPI_LABFCNS_LAB_FUNCTIONS_HPP

#include "host/ky.hpp"

namespace Tavrix {
namespace QvMPI {

void labSend(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labReceive(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labSendReceive(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labProbe(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labBroadcast(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labBarrier(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);

// The array collectives, an extension beside the nine lab functions: hosts
// reach them through the exported QueryCollectiveFcns_libqvmpi
// (qvmpi/gateway.hpp), in this order.
void labReduce(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labAllReduce(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labGather(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labAllGather(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void labScatter(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);

}  // namespace QvMPI
}  // namespace Tavrix

#endif
