#ifndef QVMPI_GATEWAY_BASE_ARG_COUNTS_HPP
#define QVMPI_GATEWAY_BASE_ARG_COUNTS_HPP

namespace Tavrix {
namespace QvMPI {

// Raises the host's standard errors, in this order: too many outputs (nlhs
// above maxOutputs), too many inputs, not enough inputs.
void checkArgCounts(int nlhs, int maxOutputs, int nrhs, int minInputs, int maxInputs);

struct ArgCounts {
    int maxOutputs;
    int minInputs;
    int maxInputs;
};

// The counts each function of the list checks first, by the function's name
// (argCounts::labSend). A function whose counts are -1 checks none.
namespace argCounts {
#define QVMPI_LAB_FUNCTION(name, table, guard, maxOutputs, minInputs, maxInputs, log, collective) \
    constexpr ArgCounts name{maxOutputs, minInputs, maxInputs};
#include "qvmpi/lab_functions.def"
}  // namespace argCounts

inline void checkArgCounts(int nlhs, int nrhs, const ArgCounts& counts) {
    checkArgCounts(nlhs, counts.maxOutputs, nrhs, counts.minInputs, counts.maxInputs);
}

}  // namespace QvMPI
}  // namespace Tavrix

#endif
