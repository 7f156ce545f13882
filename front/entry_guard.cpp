#include "front/entry_guard.hpp"

#include <atomic>
#include <thread>

namespace Tavrix {
namespace QvMPI {

namespace {

// The thread inside the gateway (none: no call in progress), the function
// it entered first, and how deep it is nested. depth is touched only by the
// owner.
std::atomic<std::thread::id> owner{std::thread::id()};
std::atomic<const char*> running{nullptr};
int depth = 0;

}  // namespace

EntryGuard::EntryGuard(const char* name) {
    const std::thread::id me = std::this_thread::get_id();
    if (owner.load(std::memory_order_acquire) == me) {
        ++depth;
        return;
    }
    std::thread::id nobody;
    if (!owner.compare_exchange_strong(nobody, me, std::memory_order_acq_rel)) {
        const char* inProgress = running.load(std::memory_order_acquire);
        kyErrMsgIdAndTxt("kelmor:gateway:concurrentcall",
                         "%s was called on one thread while %s is in progress on another: QvMPI serves one call at "
                         "a time in a process",
                         name, inProgress != nullptr ? inProgress : "another call");
    }
    running.store(name, std::memory_order_release);
    depth = 1;
}

EntryGuard::~EntryGuard() {
    if (--depth > 0) return;
    running.store(nullptr, std::memory_order_release);
    owner.store(std::thread::id(), std::memory_order_release);
}

}  // namespace QvMPI
}  // namespace Tavrix
