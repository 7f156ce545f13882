// The library's own session listener, which restores the per-session
// defaults at every parallel-session start: deadlock detection off (the
// blocking method set) and the tag upper bound to be read again.
#ifndef QVMPI_FRONT_SESSION_DEFAULTS_HPP
#define QVMPI_FRONT_SESSION_DEFAULTS_HPP

#include "gateway/base/parallel_listener.hpp"

namespace Tavrix {
namespace QvMPI {

// The process-wide listener. The first call creates it and adds it to the
// listener registry; the load-time set-up makes that call before any other
// listener exists, so it is told of every session start first.
MpiParallelListener* getSessionDefaultsListener();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
