#include "gateway/base/parallel_listener.hpp"

#include <algorithm>
#include <vector>

namespace Tavrix {
namespace QvMPI {

namespace {
// Created on first use and never destroyed: listeners may unregister during
// static destruction at unload.
std::vector<MpiParallelListener*>& listeners() {
    static auto* registry = new std::vector<MpiParallelListener*>();
    return *registry;
}
}  // namespace

void addParallelListener(MpiParallelListener* listener) { listeners().push_back(listener); }

void removeParallelListener(MpiParallelListener* listener) {
    auto& registry = listeners();
    auto found = std::find(registry.begin(), registry.end(), listener);
    if (found != registry.end()) registry.erase(found);
}

void notifyParallelSessionStarted() {
    for (MpiParallelListener* listener : listeners()) listener->parallelSessionStarted();
}

void notifyParallelSessionEnded() {
    for (MpiParallelListener* listener : listeners()) listener->parallelSessionEnded();
}

std::vector<MpiParallelListener*> parallelListeners() { return listeners(); }

}  // namespace QvMPI
}  // namespace Tavrix
