// The library's entry on POSIX systems: a shared library's static
// initialisers run while dlopen loads it, so the load-time objects exist
// before the host's first call.
#include "front/load_time.hpp"

namespace Tavrix {
namespace QvMPI {
namespace {

struct LoadTimeSetUp {
    LoadTimeSetUp() { createLoadTimeObjects(); }
};

const LoadTimeSetUp loadTimeSetUp;

}  // namespace
}  // namespace QvMPI
}  // namespace Tavrix
