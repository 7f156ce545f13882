#ifndef QVMPI_GATEWAY_BASE_ARG_COUNTS_HPP
#define QVMPI_GATEWAY_BASE_ARG_COUNTS_HPP

namespace Tavrix {
namespace QvMPI {

// Raises the host's standard errors, in this order: too many outputs (nlhs
// above maxOutputs), too many inputs, not enough inputs.
void checkArgCounts(int nlhs, int maxOutputs, int nrhs, int minInputs, int maxInputs);

}  // namespace QvMPI
}  // namespace Tavrix

#endif
