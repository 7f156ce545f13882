// The functions the gateway hands to the host: the table of nine lab
// functions registered with the host MPI interface module, and the built-ins.
// The lab functions and mpiCommManip live with their subsystems
// (labfcns/lab_functions.hpp, comms/comm_manip.hpp, comms/lab_communicators.hpp
// for numlabs and labindex); this layer only gathers them into the tables.
#ifndef QVMPI_FRONT_ENTRY_POINTS_HPP
#define QVMPI_FRONT_ENTRY_POINTS_HPP

#include "host/ky.hpp"
#include "host/mpihost.hpp"

namespace Tavrix {
namespace QvMPI {

// The control command (gateway shape).
void mpigateway(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);

// Built-ins (gateway shape).
void mpiInit(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void mpiParallelSessionStart(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void mpiParallelSessionEnd(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);
void mpiFinalize(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);

// The nine lab functions in the order the host knows them.
mpiFunctionsTag labFunctionTable();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
