// Per-session defaults, restored at every parallel-session start.
#include "front/session_defaults.hpp"

#include "checking/checking.hpp"
#include "labfcns/labfcns.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

class BuiltinsSessionListener : public MpiParallelListener {
public:
    BuiltinsSessionListener() { addParallelListener(this); }
    // The registry holds a bare pointer, so the entry must go before the object does. This runs at
    // unload, which works because the registry itself is never destroyed.
    ~BuiltinsSessionListener() override { removeParallelListener(this); }
    // A copy would skip the registering constructor and so never be told of a session.
    BuiltinsSessionListener(const BuiltinsSessionListener&) = delete;
    BuiltinsSessionListener& operator=(const BuiltinsSessionListener&) = delete;

    void parallelSessionStarted() override {
        setDeadlockDetectionDisabled(1);
        forgetTagUpperBound();
    }
    void parallelSessionEnded() override {}
};

}  // namespace

MpiParallelListener* getSessionDefaultsListener() {
    static BuiltinsSessionListener listener;
    return &listener;
}

}  // namespace QvMPI
}  // namespace Tavrix
