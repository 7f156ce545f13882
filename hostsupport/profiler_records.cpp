/*
 * Collects the message-passing records that the profiler functions log, in order of arrival,
 * together with a count of clears and the registered lab-count function. All of it sits in one
 * store behind one mutex, and readers get copies taken under the lock.
 */
#include "hostsupport/profiler_records.hpp"

#include <mutex>

#include "host/in.hpp"
#include "host/sv.hpp"

namespace qvhostsupport {
namespace {

struct Store {
    std::mutex mutex;
    std::vector<ProfilerRecord> records;
    int clearCount = 0;
    int (*numLabs)() = nullptr;
};

Store& store() {
    static Store* instance = new Store();  // outlives every caller at exit
    return *instance;
}

}  // namespace

std::vector<ProfilerRecord> profilerRecords() {
    std::lock_guard<std::mutex> lock(store().mutex);
    return store().records;
}

// Unlike inClearProfilerData, this leaves clearCount unchanged, so the count reflects only clears
// made through the host function.
void clearProfilerRecords() {
    std::lock_guard<std::mutex> lock(store().mutex);
    store().records.clear();
}

int profilerClearCount() {
    std::lock_guard<std::mutex> lock(store().mutex);
    return store().clearCount;
}

// Takes no arguments and returns a pointer to a function returning int, which is null until
// svRegisterNumLabsFcn has stored one.
int (*registeredNumLabsFunction())() {
    std::lock_guard<std::mutex> lock(store().mutex);
    return store().numLabs;
}

// Empties the records and restarts the count, but keeps the registered lab-count function.
void resetProfilerRecords() {
    std::lock_guard<std::mutex> lock(store().mutex);
    store().records.clear();
    store().clearCount = 0;
}

}  // namespace qvhostsupport

void inLogMessagePassing(std::uint64_t bytesSent, int destination, std::uint64_t bytesReceived, int source,
                         double waitTime, double elapsedTime) {
    qvhostsupport::Store& store = qvhostsupport::store();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.records.push_back({bytesSent, destination, bytesReceived, source, waitTime, elapsedTime});
}

void inClearProfilerData() {
    qvhostsupport::Store& store = qvhostsupport::store();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.records.clear();
    ++store.clearCount;
}

// A later registration replaces the earlier one; the function is stored here, not called.
void svRegisterNumLabsFcn(int (*fn)()) {
    qvhostsupport::Store& store = qvhostsupport::store();
    std::lock_guard<std::mutex> lock(store.mutex);
    store.numLabs = fn;
}
