// Profiler records (host/in.hpp, second half) and the services library
// (host/sv.hpp): features and the profiler's lab-count function.
#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "qvmpi/refhost.hpp"
#include "refhost/detail/array_impl.hpp"
#include "refhost/detail/host_state.hpp"

namespace qvhost {
namespace {

std::mutex profilerMutex;
std::vector<MessagePassingRecord>& records() {
    static std::vector<MessagePassingRecord> list;
    return list;
}
int clearCount = 0;

std::mutex numLabsMutex;
int (*numLabsFunction)() = nullptr;

struct Feature {
    int value;
    svFeatureSetter setter;
};
std::mutex featuresMutex;
std::map<std::string, Feature>& features() {
    static std::map<std::string, Feature> registry;
    return registry;
}

}  // namespace

std::vector<MessagePassingRecord> profilerRecords() {
    std::lock_guard<std::mutex> lock(profilerMutex);
    return records();
}

void clearProfilerRecords() {
    std::lock_guard<std::mutex> lock(profilerMutex);
    records().clear();
}

int profilerClearCount() {
    std::lock_guard<std::mutex> lock(profilerMutex);
    return clearCount;
}

int (*registeredNumLabsFunction())() {
    std::lock_guard<std::mutex> lock(numLabsMutex);
    return numLabsFunction;
}

int callNumLabsFunction() {
    int (*function)() = registeredNumLabsFunction();
    if (function == nullptr) {
        detail::raise("kelmor:profiler:noNumLabsFunction", "No lab-count function is registered with the profiler");
    }
    return function();
}

void setFeature(const std::string& name, int value) {
    svFeatureSetter setter = nullptr;
    {
        std::lock_guard<std::mutex> lock(featuresMutex);
        auto entry = features().find(name);
        if (entry == features().end()) {
            detail::raise("kelmor:feature:unknown", detail::format("Unknown feature '%s'", name.c_str()));
        }
        entry->second.value = value;
        setter = entry->second.setter;
    }
    if (setter != nullptr) setter(value);  // outside the lock: the setter may read features
}

std::optional<int> featureValue(const std::string& name) {
    std::lock_guard<std::mutex> lock(featuresMutex);
    auto entry = features().find(name);
    if (entry == features().end()) return std::nullopt;
    return entry->second.value;
}

void clearFeatures() {
    std::lock_guard<std::mutex> lock(featuresMutex);
    features().clear();
}

namespace detail {

void resetServices() {
    {
        std::lock_guard<std::mutex> lock(profilerMutex);
        records().clear();
        clearCount = 0;
    }
    clearFeatures();
}

}  // namespace detail
}  // namespace qvhost

void inLogMessagePassing(std::uint64_t bytesSent, int destination, std::uint64_t bytesReceived, int source,
                         double waitTime, double elapsedTime) {
    std::lock_guard<std::mutex> lock(qvhost::profilerMutex);
    qvhost::records().push_back({bytesSent, destination, bytesReceived, source, waitTime, elapsedTime});
}

void inClearProfilerData() {
    std::lock_guard<std::mutex> lock(qvhost::profilerMutex);
    qvhost::records().clear();
    ++qvhost::clearCount;
}

bool svIsFeatureRegistered(const char* name) {
    if (name == nullptr) return false;
    std::lock_guard<std::mutex> lock(qvhost::featuresMutex);
    return qvhost::features().count(name) > 0;
}

// A second registration keeps the current value and takes the new setter.
void svRegisterFeature(const char* name, int defaultValue, svFeatureSetter setter, void* /*reserved*/) {
    if (name == nullptr || *name == '\0') {
        qvhost::detail::raise("kelmor:feature:badName", "svRegisterFeature: the feature name is empty");
    }
    std::lock_guard<std::mutex> lock(qvhost::featuresMutex);
    auto [entry, isNew] = qvhost::features().try_emplace(name, qvhost::Feature{defaultValue, setter});
    if (!isNew) entry->second.setter = setter;
}

void svRegisterNumLabsFcn(int (*fn)()) {
    std::lock_guard<std::mutex> lock(qvhost::numLabsMutex);
    qvhost::numLabsFunction = fn;
}
