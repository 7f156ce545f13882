// MPI interface module (host/mpihost.hpp): the table of lab functions the
// gateway registers, the host's initialised flag and the for-drange depth.
#include <atomic>
#include <memory>
#include <mutex>
#include <vector>

#include "qvmpi/refhost.hpp"
#include "refhost/detail/host_state.hpp"

namespace qvhost {
namespace {

// Every table the gateway has registered, kept for the life of the process:
// a call by name reads the current table without taking the lock, so no
// table may go while a reader could still hold it. A gateway registers one
// table each time it is loaded, so this grows by one small table per load.
// Never destroyed, so calls made by other static destructors at exit still
// find it.
std::mutex tableMutex;
std::vector<std::unique_ptr<const mpiFunctionsTag>>& registeredTables() {
    static auto* tables = new std::vector<std::unique_ptr<const mpiFunctionsTag>>();
    return *tables;
}
std::atomic<const mpiFunctionsTag*> currentTable{nullptr};
std::atomic<bool> isInitialized{false};
std::atomic<int> currentParforDepth{0};

}  // namespace

bool labFunctionsRegistered() { return detail::currentLabFunctions() != nullptr; }

std::optional<mpiFunctionsTag> registeredLabFunctions() {
    const mpiFunctionsTag* table = detail::currentLabFunctions();
    if (table == nullptr) return std::nullopt;
    return *table;
}

void setParforDepth(int depth) { currentParforDepth = depth; }

int parforDepth() { return currentParforDepth; }

namespace detail {

const mpiFunctionsTag* currentLabFunctions() { return currentTable.load(std::memory_order_acquire); }

void resetMpiModule() { currentParforDepth = 0; }

}  // namespace detail
}  // namespace qvhost

void mpiRegisterMpiFunctions(mpiFunctionsTag functions) {
    std::lock_guard<std::mutex> lock(qvhost::tableMutex);
    auto& tables = qvhost::registeredTables();
    tables.push_back(std::make_unique<const mpiFunctionsTag>(functions));
    qvhost::currentTable.store(tables.back().get(), std::memory_order_release);
}

void mpiUnregisterMpiFunctions() {
    std::lock_guard<std::mutex> lock(qvhost::tableMutex);
    qvhost::currentTable.store(nullptr, std::memory_order_release);
}

bool mpiInitialized() { return qvhost::isInitialized; }

void mpiSetInitialized(bool initialized) { qvhost::isInitialized = initialized; }

int mpiGetParforDepth() { return qvhost::currentParforDepth; }
