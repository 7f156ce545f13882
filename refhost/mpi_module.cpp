// MPI interface module (host/mpihost.hpp): the table of lab functions the
// gateway registers, the host's initialised flag and the for-drange depth.
#include <atomic>
#include <mutex>

#include "qvmpi/refhost.hpp"
#include "refhost/detail/host_state.hpp"

namespace qvhost {
namespace {

std::mutex tableMutex;
std::optional<mpiFunctionsTag> labFunctions;
std::atomic<bool> isInitialized{false};
std::atomic<int> currentParforDepth{0};

}  // namespace

bool labFunctionsRegistered() {
    std::lock_guard<std::mutex> lock(tableMutex);
    return labFunctions.has_value();
}

std::optional<mpiFunctionsTag> registeredLabFunctions() {
    std::lock_guard<std::mutex> lock(tableMutex);
    return labFunctions;
}

void setParforDepth(int depth) { currentParforDepth = depth; }

int parforDepth() { return currentParforDepth; }

namespace detail {

void resetMpiModule() { currentParforDepth = 0; }

}  // namespace detail
}  // namespace qvhost

void mpiRegisterMpiFunctions(mpiFunctionsTag functions) {
    std::lock_guard<std::mutex> lock(qvhost::tableMutex);
    qvhost::labFunctions = functions;
}

void mpiUnregisterMpiFunctions() {
    std::lock_guard<std::mutex> lock(qvhost::tableMutex);
    qvhost::labFunctions.reset();
}

bool mpiInitialized() { return qvhost::isInitialized; }

void mpiSetInitialized(bool initialized) { qvhost::isInitialized = initialized; }

int mpiGetParforDepth() { return qvhost::currentParforDepth; }
