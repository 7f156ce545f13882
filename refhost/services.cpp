// The reference host's view of the profiler records (kept by
// hostsupport/profiler_records.cpp) and the services library (host/sv.hpp):
// features, over the registry of hostsupport/features.hpp.
#include <mutex>
#include <string>
#include <vector>

#include "hostsupport/features.hpp"
#include "hostsupport/profiler_records.hpp"
#include "qvmpi/refhost.hpp"
#include "refhost/detail/host_state.hpp"

namespace qvhost {

std::vector<MessagePassingRecord> profilerRecords() { return qvhostsupport::profilerRecords(); }

void clearProfilerRecords() { qvhostsupport::clearProfilerRecords(); }

int profilerClearCount() { return qvhostsupport::profilerClearCount(); }

// The declarator reads inside out: a function without parameters that returns a pointer to an
// `int()` function, which is null while no function is registered.
int (*registeredNumLabsFunction())() { return qvhostsupport::registeredNumLabsFunction(); }

int callNumLabsFunction() {
    // The pointer is fetched once into a local, so the one tested for null is the one called
    // below. This relies on raise not returning.
    int (*function)() = registeredNumLabsFunction();
    if (function == nullptr) {
        detail::raise("kelmor:profiler:noNumLabsFunction", "No lab-count function is registered with the profiler");
    }
    return function();
}

void setFeature(const std::string& name, int value) {
    // The registry reports an unknown name by returning false; here that becomes an error naming
    // the feature, so callers have no result to check.
    if (!qvhostsupport::setFeature(name, value)) {
        detail::raise("kelmor:feature:unknown", detail::format("Unknown feature '%s'", name.c_str()));
    }
}

std::optional<int> featureValue(const std::string& name) { return qvhostsupport::featureValue(name); }

void clearFeatures() { qvhostsupport::clearFeatures(); }

namespace detail {

void resetServices() {
    qvhostsupport::resetProfilerRecords();
    clearFeatures();
}

}  // namespace detail
}  // namespace qvhost

void svRegisterFeature(const char* name, int defaultValue, svFeatureSetter setter, void* /*reserved*/) {
    // The null test must come first, as the second operand reads through the pointer. Null and ""
    // both end in the same error, before the registry is reached.
    if (name == nullptr || *name == '\0') {
        qvhost::detail::raise("kelmor:feature:badName", "svRegisterFeature: the feature name is empty");
    }
    qvhostsupport::registerFeature(name, defaultValue, setter);
}
