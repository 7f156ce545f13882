/*
 * Keeps named integer features in one map, with one mutex taken around each access to it.
 * Registration creates an entry, setting a value updates the entry and then notifies its setter,
 * and the query functions return copies, so no caller holds a reference into the map.
 */
#include "hostsupport/features.hpp"

#include <map>
#include <mutex>

namespace qvhostsupport {
namespace {

struct Feature {
    int value;
    svFeatureSetter setter;
};

std::mutex featuresMutex;
// Built on first use, so a feature can be registered while other static objects are still being
// constructed. Callers hold featuresMutex.
std::map<std::string, Feature>& features() {
    static std::map<std::string, Feature> registry;
    return registry;
}

}  // namespace

void registerFeature(const std::string& name, int defaultValue, svFeatureSetter setter) {
    std::lock_guard<std::mutex> lock(featuresMutex);
    // try_emplace leaves an existing entry alone: registered with 1, set to 5 and registered again
    // with 1, the feature stays at 5.
    auto [entry, isNew] = features().try_emplace(name, Feature{defaultValue, setter});
    if (!isNew) entry->second.setter = setter;
}

bool setFeature(const std::string& name, int value) {
    svFeatureSetter setter = nullptr;
    {
        std::lock_guard<std::mutex> lock(featuresMutex);
        auto entry = features().find(name);
        if (entry == features().end()) return false;
        entry->second.value = value;
        // Copied out because entry must not be used once the lock is released.
        setter = entry->second.setter;
    }
    if (setter != nullptr) setter(value);  // outside the lock: the setter may read features
    return true;
}

std::optional<int> featureValue(const std::string& name) {
    std::lock_guard<std::mutex> lock(featuresMutex);
    auto entry = features().find(name);
    if (entry == features().end()) return std::nullopt;
    return entry->second.value;
}

std::vector<std::string> featureNames() {
    std::lock_guard<std::mutex> lock(featuresMutex);
    std::vector<std::string> names;
    for (const auto& entry : features()) names.push_back(entry.first);
    return names;
}

void clearFeatures() {
    std::lock_guard<std::mutex> lock(featuresMutex);
    features().clear();
}

}  // namespace qvhostsupport

bool svIsFeatureRegistered(const char* name) {
    if (name == nullptr) return false;
    std::lock_guard<std::mutex> lock(qvhostsupport::featuresMutex);
    return qvhostsupport::features().count(name) > 0;
}
