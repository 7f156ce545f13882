// The built-in table and the built-ins that initialise MPI, start and end
// parallel sessions and finalise MPI.
#include <mpi.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <optional>
#include <string>

#include "checking/checking.hpp"
#include "comms/abandoned_requests.hpp"
#include "comms/comm_manip.hpp"
#include "comms/communicators.hpp"
#include "comms/lab_communicators.hpp"
#include "front/entry_guard.hpp"
#include "front/entry_points.hpp"
#include "front/thread_level.hpp"
#include "gateway/base/arg_counts.hpp"
#include "gateway/base/failed_lab_exit.hpp"
#include "gateway/base/launch_checks.hpp"
#include "gateway/base/parallel_listener.hpp"
#include "gateway/base/platform.hpp"
#include "gateway/base/settings.hpp"
#include "gateway/binding/mpi_binding.hpp"
#include "host/host.hpp"
#include "labfcns/lab_functions.hpp"
#include "qvmpi/gateway.hpp"

#ifndef QVMPI_BUILD_TIME
#define QVMPI_BUILD_TIME 0
#endif

namespace Tavrix {
namespace QvMPI {

namespace {

// "QVMP": the identifier the host expects of this library's table.
constexpr std::uint64_t kBuiltinTableIdentifier = 0x51564d50u;

// The names the entry guard shows, one per function of the list.
namespace names {
#define QVMPI_LAB_FUNCTION(name, table, guard, maxOutputs, minInputs, maxInputs, log, collective) \
    constexpr char name[] = #name;
#include "qvmpi/lab_functions.def"
}  // namespace names

// The three tables handed to the host, each function behind its guard.
struct EntryTables {
    kyGatewayFcn builtins[QvmpiBuiltinCount];
    mpiFunctionsTag labFunctions;
    kyGatewayFcn collectives[QvmpiCollectiveCount];  // an extension
};

constexpr EntryTables makeEntryTables() {
    EntryTables tables{};
#define QVMPI_BUILTIN(slot) tables.builtins[slot] =
#define QVMPI_LAB_TABLE(member) tables.labFunctions.member =
#define QVMPI_COLLECTIVES(slot) tables.collectives[slot] =
#define QVMPI_LAB_FUNCTION(name, table, guard, maxOutputs, minInputs, maxInputs, log, collective) \
    table guarded##guard<name, names::name>;
#include "qvmpi/lab_functions.def"
    return tables;
}

constexpr EntryTables kEntryTables = makeEntryTables();

constexpr bool isFilled(const kyGatewayFcn* functions, int count) {
    for (int i = 0; i < count; ++i)
        if (functions[i] == nullptr) return false;
    return true;
}
// Under GCC's sanitizers a function's address is no constant expression, so
// the check is made by the other builds only.
#if !defined(__SANITIZE_ADDRESS__)
static_assert(isFilled(kEntryTables.builtins, QvmpiBuiltinCount), "the list names every built-in");
static_assert(isFilled(kEntryTables.collectives, QvmpiCollectiveCount), "the list names every array collective");
#endif

const QvmpiBuiltinTable kBuiltinTable = {
    kEntryTables.builtins,
    kBuiltinTableIdentifier,
    static_cast<std::uint64_t>(static_cast<std::uint32_t>(QVMPI_BUILD_TIME)),
    QvmpiBuiltinCount,
};

// Whether the job's labs run on more than one machine, from the launcher's
// word (MPI cannot say without a collective call): MPICH's launcher gives
// each lab the number of labs on its machine, srun the number of nodes.
bool jobSpansMachines(int worldSize) {
    const auto count = [](const char* name) {
        const char* text = std::getenv(name);
        return text != nullptr ? std::atol(text) : 0L;
    };
    const long labsHere = count("MPI_LOCALNRANKS");
    if (labsHere > 0) return labsHere < worldSize;
    return std::getenv("SLURM_STEP_ID") != nullptr && count("SLURM_STEP_NUM_NODES") > 1;
}

// How long MPI_Finalize may take before the lab says why it may never
// return: QVMPI_FINALIZE_WARNING_SECONDS when set (0: never), else the wait
// limit when one is set, else 10 seconds. A finalisation that works takes
// well under a second, even on many labs.
unsigned finalizeWarningSeconds() {
    if (const char* text = std::getenv("QVMPI_FINALIZE_WARNING_SECONDS"); text != nullptr && *text != '\0') {
        char* end = nullptr;
        const long value = std::strtol(text, &end, 10);
        if (*end == '\0' && value >= 0) return static_cast<unsigned>(std::min(value, 86400L));
    }
    const int limit = getMpiWaitTimeoutInSeconds();
    return limit > 0 ? static_cast<unsigned>(limit) : 10u;
}

// MPICH 4.0.2 (Debian 12's) closes its UCX endpoints before its closing
// barrier: over TCP one lab can then wait for ever for a partner that has
// gone on to that barrier, after all the job's work is done. The gateway
// cannot reach into MPI_Finalize, so it says so instead of hanging mutely:
// one line per machine (the first of its labs whose timer fires says it).
std::string finalizeHangWarning(int lab, unsigned seconds) {
    char host[MPI_MAX_PROCESSOR_NAME + 1] = "this machine";
    int length = 0;
    if (MPI_Get_processor_name(host, &length) != MPI_SUCCESS || length <= 0) std::strcpy(host, "this machine");
    char text[640 + MPI_MAX_PROCESSOR_NAME];
    std::snprintf(text, sizeof text,
                  "Warning: %s: MPI_Finalize has not returned after %u seconds (lab %d and any others here); the "
                  "job's work is done. MPICH 4.0.2 (Debian 12's) can hang for ever in MPI_Finalize across machines: "
                  "load MPICH 4.2.0 or newer through QVMPI_MPI_LIBRARY, or bound the job with MPIEXEC_TIMEOUT.\n",
                  host, seconds, lab);
    return text;
}

// Names the job on this machine: its labs here share the launcher's proxy.
std::string finalizeWarningTag() {
    const char* job = std::getenv("SLURM_JOB_ID");
    const char* step = std::getenv("SLURM_STEP_ID");
    return "qvmpi-finalize-" + std::to_string(platform::parentProcessId()) + "-" + (job != nullptr ? job : "") + "." +
           (step != nullptr ? step : "");
}

}  // namespace

mpiFunctionsTag labFunctionTable() { return kEntryTables.labFunctions; }

void mpiInit(int nlhs, kyArray* /*plhs*/[], int nrhs, kyArray* prhs[]) {
    checkArgCounts(nlhs, nrhs, argCounts::mpiInit);
    offerSettingsToHost();
    if (!mpiInitialized()) {
        takeThreadLevelFromEnvironment();
        loadMpiImplementation(nrhs, prhs);
        warnIfThreadLevelNotGranted();
        int worldSize = 0;
        int worldRank = 0;
        MPI_Comm_size(MPI_COMM_WORLD, &worldSize);
        MPI_Comm_rank(MPI_COMM_WORLD, &worldRank);
        warnAboutLaunch(worldSize, worldRank);
        armFailedLabExit();
        getCommunicators()->setCommunicator(MPI_COMM_WORLD);
        mpiRegisterMpiFunctions(labFunctionTable());
        mpiSetInitialized(true);
    } else if (nrhs > 0) {
        kyErrMsgIdAndTxt("kelmor:mpigateway:badarg", "%s",
                         "mpiInit was called with a specific implementation library when MPI was already "
                         "initialized. ");
    }
}

void mpiParallelSessionStart(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    mpiInit(nlhs, plhs, nrhs, prhs);
    notifyParallelSessionStarted();
}

void mpiParallelSessionEnd(int, kyArray*[], int, kyArray*[]) { notifyParallelSessionEnded(); }

void mpiFinalize(int nlhs, kyArray* /*plhs*/[], int nrhs, kyArray* /*prhs*/[]) {
    checkArgCounts(nlhs, nrhs, argCounts::mpiFinalize);
    if (!mpiInitialized()) return;
    getCommunicators()->releaseCommunicator();
    // Armed where the hang happens: across machines, and with detection on
    // (whose users asked to hear about waits that do not end).
    std::optional<platform::DelayedWarning> hangWarning;
    int worldRank = -1;
    int worldSize = 0;
    MPI_Comm_rank(MPI_COMM_WORLD, &worldRank);
    MPI_Comm_size(MPI_COMM_WORLD, &worldSize);
    const unsigned seconds = finalizeWarningSeconds();
    if (seconds > 0 && (!isDeadlockDetectionDisabled() || jobSpansMachines(worldSize))) {
        hangWarning.emplace(seconds, finalizeHangWarning(worldRank + 1, seconds), finalizeWarningTag());
    }
    MPI_Finalize();
    hangWarning.reset();
    // Requests abandoned with their buffers die with MPI; the buffers can go.
    getAbandonedRequests().forgetAll();
    mpiUnregisterMpiFunctions();
    unloadMpiImplementation();
    mpiSetInitialized(false);
}

}  // namespace QvMPI
}  // namespace Tavrix

extern "C" const kyGatewayFcn* QueryZNFcns_libqvmpi(void) { return Tavrix::QvMPI::kEntryTables.builtins; }

extern "C" const kyGatewayFcn* QueryCollectiveFcns_libqvmpi(void) { return Tavrix::QvMPI::kEntryTables.collectives; }

extern "C" const QvmpiBuiltinTable* QueryZNFcnTable_libqvmpi(void) { return &Tavrix::QvMPI::kBuiltinTable; }

void qvmpiRegisterRealMpiFunctions() { mpiRegisterMpiFunctions(Tavrix::QvMPI::labFunctionTable()); }
