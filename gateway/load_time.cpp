// Objects that must exist before the host's first call, created when the
// library is loaded, in this order: the communicator registry (which
// registers itself as a session listener) and the registry of lab
// communicator sets (an owner of the communicator registry).
#include "comms/communicators.hpp"

namespace Tavrix {
namespace QvMPI {
namespace {

struct LoadTimeSetUp {
    LoadTimeSetUp() { getCommunicators(); }
};

const LoadTimeSetUp loadTimeSetUp;

}  // namespace
}  // namespace QvMPI
}  // namespace Tavrix
