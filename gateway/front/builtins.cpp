// The built-in table and the built-ins that initialise MPI, start and end
// parallel sessions and finalise MPI.
#include <mpi.h>

#include "comms/abandoned_requests.hpp"
#include "comms/communicators.hpp"
#include "gateway/base/arg_counts.hpp"
#include "gateway/binding/mpi_binding.hpp"
#include "comms/comm_manip.hpp"
#include "comms/lab_communicators.hpp"
#include "gateway/base/parallel_listener.hpp"
#include "gateway/base/settings.hpp"
#include "gateway/front/entry_guard.hpp"
#include "gateway/front/entry_points.hpp"
#include "labfcns/lab_functions.hpp"
#include "host/host.hpp"
#include "qvmpi/gateway.hpp"

#ifndef QVMPI_BUILD_TIME
#define QVMPI_BUILD_TIME 0
#endif

namespace Tavrix {
namespace QvMPI {

namespace {

// "QVMP": the identifier the host expects of this library's table.
constexpr std::uint64_t kBuiltinTableIdentifier = 0x51564d50u;

// The names the entry guard shows.
constexpr char kMpiCommManip[] = "mpiCommManip";
constexpr char kMpiInit[] = "mpiInit";
constexpr char kMpiParallelSessionStart[] = "mpiParallelSessionStart";
constexpr char kMpiParallelSessionEnd[] = "mpiParallelSessionEnd";
constexpr char kMpiFinalize[] = "mpiFinalize";
constexpr char kNumlabs[] = "numlabs";
constexpr char kLabindex[] = "labindex";
constexpr char kLabSend[] = "labSend";
constexpr char kLabReceive[] = "labReceive";
constexpr char kLabSendReceive[] = "labSendReceive";
constexpr char kLabProbe[] = "labProbe";
constexpr char kLabBroadcast[] = "labBroadcast";
constexpr char kLabBarrier[] = "labBarrier";
constexpr char kMpigateway[] = "mpigateway";
constexpr char kLabReduce[] = "labReduce";
constexpr char kLabAllReduce[] = "labAllReduce";
constexpr char kLabGather[] = "labGather";
constexpr char kLabAllGather[] = "labAllGather";
constexpr char kLabScatter[] = "labScatter";

// The array size is explicit, so an extra entry fails to compile, while a missing one leaves a
// null pointer at the end. Change QvmpiBuiltinCount and this list together.
const kyGatewayFcn kBuiltinFunctions[QvmpiBuiltinCount] = {
    guardedEntry<mpiCommManip, kMpiCommManip>,
    guardedEntry<mpiInit, kMpiInit>,
    guardedEntry<mpiParallelSessionStart, kMpiParallelSessionStart>,
    guardedEntry<mpiParallelSessionEnd, kMpiParallelSessionEnd>,
    guardedEntry<mpiFinalize, kMpiFinalize>,
};

// The array collectives (an extension), behind the same entry guard.
const kyGatewayFcn kCollectiveFunctions[QvmpiCollectiveCount] = {
    guardedEntry<labReduce, kLabReduce>,       guardedEntry<labAllReduce, kLabAllReduce>,
    guardedEntry<labGather, kLabGather>,       guardedEntry<labAllGather, kLabAllGather>,
    guardedEntry<labScatter, kLabScatter>,
};

// The build time passes through uint32 before it is widened, so a negative int is not
// sign-extended: -1 would be stored as 4294967295.
const QvmpiBuiltinTable kBuiltinTable = {
    kBuiltinFunctions,
    kBuiltinTableIdentifier,
    static_cast<std::uint64_t>(static_cast<std::uint32_t>(QVMPI_BUILD_TIME)),
    QvmpiBuiltinCount,
};

}  // namespace

// kyErrMsg never returns, so the first failing check decides the error. With mpiInit's limits (no
// outputs, 0 to 1 inputs), a call with one output and two inputs reports too many outputs.
void checkArgCounts(int nlhs, int maxOutputs, int nrhs, int minInputs, int maxInputs) {
    if (nlhs > maxOutputs) kyErrMsg(kyTooManyOutputs);
    if (nrhs > maxInputs) kyErrMsg(kyTooManyInputs);
    if (nrhs < minInputs) kyErrMsg(kyNotEnoughInputs);
}

mpiFunctionsTag labFunctionTable() {
    // The entries are matched by position, and those of the same type can be swapped without a
    // compile error. The first two take no arguments and return an int, hence the different
    // wrapper.
    return mpiFunctionsTag{guardedQuery<numlabs, kNumlabs>,
                           guardedQuery<labindex, kLabindex>,
                           guardedEntry<labSend, kLabSend>,
                           guardedEntry<labReceive, kLabReceive>,
                           guardedEntry<labSendReceive, kLabSendReceive>,
                           guardedEntry<labProbe, kLabProbe>,
                           guardedEntry<labBroadcast, kLabBroadcast>,
                           guardedEntry<labBarrier, kLabBarrier>,
                           guardedEntry<mpigateway, kMpigateway>};
}

void mpiInit(int nlhs, kyArray* /*plhs*/[], int nrhs, kyArray* prhs[]) {
    checkArgCounts(nlhs, 0, nrhs, 0, 1);
    // Runs before the test below, so the settings are offered on repeated calls too.
    offerSettingsToHost();
    if (!mpiInitialized()) {
        // Loading comes first because the steps after it rely on a bound MPI. The flag is set
        // last: if a step raises, it is not reached.
        loadMpiImplementation(nrhs, prhs);
        getCommunicators()->setCommunicator(MPI_COMM_WORLD);
        mpiRegisterMpiFunctions(labFunctionTable());
        mpiSetInitialized(true);
    } else if (nrhs > 0) {
        // Only the presence of an argument is tested, so naming the library already in use raises
        // as well. A repeated call without arguments succeeds.
        kyErrMsgIdAndTxt("kelmor:mpigateway:badarg", "%s",
                         "mpiInit was called with a specific implementation library when MPI was already "
                         "initialized. ");
    }
}

void mpiParallelSessionStart(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    // An error raised here unwinds past the notification, so listeners hear of a session only once
    // MPI is initialised.
    mpiInit(nlhs, plhs, nrhs, prhs);
    notifyParallelSessionStarted();
}

// MPI stays initialised between sessions; only mpiFinalize shuts it down.
void mpiParallelSessionEnd(int, kyArray*[], int, kyArray*[]) { notifyParallelSessionEnded(); }

void mpiFinalize(int nlhs, kyArray* /*plhs*/[], int nrhs, kyArray* /*prhs*/[]) {
    checkArgCounts(nlhs, 0, nrhs, 0, 0);
    if (!mpiInitialized()) return;
    // MPI does not allow communicators to be freed after MPI_Finalize, so the release has to come
    // first.
    getCommunicators()->releaseCommunicator();
    MPI_Finalize();
    // Requests abandoned with their buffers die with MPI; the buffers can go.
    getAbandonedRequests().forgetAll();
    mpiUnregisterMpiFunctions();
    // MPI_Finalize lives in the loaded implementation, so unloading must follow it.
    unloadMpiImplementation();
    // With the flag cleared, a later mpiInit takes the loading branch again.
    mpiSetInitialized(false);
}

}  // namespace QvMPI
}  // namespace Tavrix

// The bare pointer carries no length; QueryZNFcnTable_libqvmpi returns the same functions together
// with their count.
extern "C" const kyGatewayFcn* QueryZNFcns_libqvmpi(void) { return Tavrix::QvMPI::kBuiltinFunctions; }

extern "C" const kyGatewayFcn* QueryCollectiveFcns_libqvmpi(void) { return Tavrix::QvMPI::kCollectiveFunctions; }

extern "C" const QvmpiBuiltinTable* QueryZNFcnTable_libqvmpi(void) { return &Tavrix::QvMPI::kBuiltinTable; }

// Registers the lab functions alone, without loading an MPI implementation or setting the
// initialised flag.
void qvmpiRegisterRealMpiFunctions() { mpiRegisterMpiFunctions(Tavrix::QvMPI::labFunctionTable()); }
