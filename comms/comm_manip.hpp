// The mpiCommManip built-in: creating, selecting and freeing lab
// communicator sets from the host.
#ifndef QVMPI_COMMS_COMM_MANIP_HPP
#define QVMPI_COMMS_COMM_MANIP_HPP

#include "host/ky.hpp"

namespace Tavrix {
namespace QvMPI {

// Gateway shape.
void mpiCommManip(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]);

}  // namespace QvMPI
}  // namespace Tavrix

#endif
