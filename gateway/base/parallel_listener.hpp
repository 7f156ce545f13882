// Session listeners: objects told when a parallel session starts and ends.
#ifndef QVMPI_GATEWAY_BASE_PARALLEL_LISTENER_HPP
#define QVMPI_GATEWAY_BASE_PARALLEL_LISTENER_HPP

#include <vector>

namespace Tavrix {
namespace QvMPI {

class MpiParallelListener {
public:
    virtual ~MpiParallelListener() = default;
    virtual void parallelSessionStarted() = 0;
    virtual void parallelSessionEnded() = 0;
};

// The process-wide ordered listener registry (created on first use, never
// destroyed; it does not own the listeners). The same listener may be added
// twice; removal erases its first entry.
void addParallelListener(MpiParallelListener* listener);
void removeParallelListener(MpiParallelListener* listener);
void notifyParallelSessionStarted();
void notifyParallelSessionEnded();

// A copy of the registry, first to last.
std::vector<MpiParallelListener*> parallelListeners();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
