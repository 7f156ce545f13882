// Stand-ins for lab functions whose subsystems are not built yet. They are
// weak definitions: the real ones replace them at link time.
#include "gateway/lab_functions.hpp"

namespace Tavrix {
namespace QvMPI {

__attribute__((weak)) int numlabs() { return 1; }
__attribute__((weak)) int labindex() { return 1; }

}  // namespace QvMPI
}  // namespace Tavrix
