// Stand-ins for lab functions and built-ins whose subsystems are not built
// yet. They are weak definitions: the real ones replace them at link time.
// Each refuses the call with a clear error instead of doing nothing.
#include "gateway/lab_functions.hpp"
#include "host/ky.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {
[[noreturn]] void notAvailable(const char* name) {
    kyErrMsgIdAndTxt("kelmor:mpigateway:notavailable", "%s is not available in this build", name);
}
}  // namespace

#define QVMPI_PENDING_GATEWAY_FUNCTION(name) \
    __attribute__((weak)) void name(int, kyArray*[], int, kyArray*[]) { notAvailable(#name); }

QVMPI_PENDING_GATEWAY_FUNCTION(mpigateway)
QVMPI_PENDING_GATEWAY_FUNCTION(mpiCommManip)

__attribute__((weak)) int numlabs() { return 1; }
__attribute__((weak)) int labindex() { return 1; }

}  // namespace QvMPI
}  // namespace Tavrix
