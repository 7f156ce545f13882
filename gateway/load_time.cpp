// Objects that must exist before the host's first call, created when the
// library is loaded, in this order: the communicator registry (which
// registers itself as a session listener) and the registry of lab
// communicator sets (an owner of the communicator registry), then the log
// manager (the next session listener, with a null sink and logging off).
// The log manager is a function-local static, so it goes at unload, first
// of the load-time objects; the two registries are never destroyed.
#include "comms/communicators.hpp"
#include "comms/lab_communicators.hpp"
#include "logging/logging.hpp"

namespace Tavrix {
namespace QvMPI {
namespace {

struct LoadTimeSetUp {
    LoadTimeSetUp() {
        getCommunicators();
        getCurrentLabCommunicators();
        getLogManager();
    }
};

const LoadTimeSetUp loadTimeSetUp;

}  // namespace
}  // namespace QvMPI
}  // namespace Tavrix
