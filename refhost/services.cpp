// Profiler records (host/in.hpp, second half) and the services library
// (host/sv.hpp): features (over the registry of hostsupport/features.hpp) and
// the profiler's lab-count function.
#include <mutex>
#include <string>
#include <vector>

#include "hostsupport/features.hpp"
#include "qvmpi/refhost.hpp"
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
    if (!qvhostsupport::setFeature(name, value)) {
        detail::raise("kelmor:feature:unknown", detail::format("Unknown feature '%s'", name.c_str()));
    }
}

std::optional<int> featureValue(const std::string& name) { return qvhostsupport::featureValue(name); }

void clearFeatures() { qvhostsupport::clearFeatures(); }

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

void svRegisterFeature(const char* name, int defaultValue, svFeatureSetter setter, void* /*reserved*/) {
    if (name == nullptr || *name == '\0') {
        qvhost::detail::raise("kelmor:feature:badName", "svRegisterFeature: the feature name is empty");
    }
    qvhostsupport::registerFeature(name, defaultValue, setter);
}

void svRegisterNumLabsFcn(int (*fn)()) {
    std::lock_guard<std::mutex> lock(qvhost::numLabsMutex);
    qvhost::numLabsFunction = fn;
}
