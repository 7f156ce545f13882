// Objects that must exist before the host's first call, created when the
// library is loaded (its entry, front/library_entry_*.cpp, calls
// createLoadTimeObjects), in this order (which is also the order in which they are
// told of every session start and end):
//   1. the session defaults listener;
//   2. the communicator registry (which registers itself as a session
//      listener) and the registry of lab communicator sets (an owner of the
//      communicator registry), created by asking once for the current set;
//   3. the log manager, with a null sink and logging off.
// The first and the third are function-local statics, so at unload they go
// in reverse order: the log manager, then the session defaults listener. The
// two registries are never destroyed.
#include "front/load_time.hpp"

#include "comms/communicators.hpp"
#include "comms/lab_communicators.hpp"
#include "front/session_defaults.hpp"
#include "logging/logging.hpp"

namespace Tavrix {
namespace QvMPI {

void createLoadTimeObjects() {
    getSessionDefaultsListener();
    getCommunicators();
    getCurrentLabCommunicators();
    getLogManager();
}

}  // namespace QvMPI
}  // namespace Tavrix
