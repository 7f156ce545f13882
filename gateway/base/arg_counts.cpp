// The argument-count check every built-in, lab function and command makes
// before it reads its arguments.
#include "gateway/base/arg_counts.hpp"

#include "host/host.hpp"

namespace Tavrix {
namespace QvMPI {

void checkArgCounts(int nlhs, int maxOutputs, int nrhs, int minInputs, int maxInputs) {
    if (nlhs > maxOutputs) kyErrMsg(kyTooManyOutputs);
    if (nrhs > maxInputs) kyErrMsg(kyTooManyInputs);
    if (nrhs < minInputs) kyErrMsg(kyNotEnoughInputs);
}

}  // namespace QvMPI
}  // namespace Tavrix
