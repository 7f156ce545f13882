// The profiler sink: times each operation with the MPI clock and reports it
// to the host profiler.
#include <mpi.h>

#include "comms/lab_communicators.hpp"
#include "host/in.hpp"
#include "logging/detail/sinks.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

// How the profiler counts a record of each log kind (the array collectives
// as a broadcast).
enum class ProfileCount { Unknown, AsSend, AsReceive, AsBarrier, AsBroadcast };

// The switch body is generated: each QVMPI_LOGGED entry of the included list becomes a case
// returning its profile column, and a QVMPI_LAB_FUNCTION entry expands to just its log argument.
ProfileCount profileCountOf(int kind) {
    switch (kind) {
#define QVMPI_LOGGED(kind, value, text, shows, profile) \
    case kind:                                          \
        return ProfileCount::profile;
#define QVMPI_LAB_FUNCTION(name, table, guard, maxOutputs, minInputs, maxInputs, log, collective) log
#include "qvmpi/lab_functions.def"
        default:
            return ProfileCount::Unknown;
    }
}

}  // namespace

// Keeps the clock state between the reports of one operation and returns true only at LogDone,
// once elapsed_ and waitTime_ are set for the caller to pass on.
bool ProfileLogger::time(int event) {
    switch (event) {
        case LogStarted:
            startTime_ = MPI_Wtime();
            // Zero means no header seen, so an earlier receive's header time cannot leak into this
            // operation.
            headerTime_ = 0.0;
            hasStarted_ = true;
            return false;
        case LogHeaderComplete:
            headerTime_ = MPI_Wtime();
            return false;
        case LogDone:
            // Without a recorded start there is nothing to measure from, so both times are zero.
            if (!hasStarted_) {
                elapsed_ = 0.0;
                waitTime_ = 0.0;
                return true;
            }
            elapsed_ = MPI_Wtime() - startTime_;
            // Started at 10.0, header at 10.3 and done at 10.5 gives a wait of 0.3 within an
            // elapsed 0.5.
            waitTime_ = headerTime_ > 0.0 ? headerTime_ - startTime_ : 0.0;
            return true;
        default:
            return false;
    }
}

void ProfileLogger::logMessage(int event, int kind, LabRank lab, int /*tag*/, std::uint64_t bytes) {
    if (!time(event)) return;
    std::uint64_t sent = 0;
    std::uint64_t received = 0;
    LabRank destination = kNoLab;
    LabRank source = kNoLab;
    switch (profileCountOf(kind)) {
        case ProfileCount::AsSend:
            sent = bytes;
            destination = lab;
            waitTime_ = 0.0;
            break;
        case ProfileCount::AsReceive:
            received = bytes;
            source = lab;
            break;
        case ProfileCount::AsBarrier:
            // A barrier moves no data, so its whole duration counts as waiting.
            waitTime_ = elapsed_;
            break;
        case ProfileCount::AsBroadcast:
            sent = bytes;
            // Here lab is the root, so a match with this lab's rank means this lab is the root.
            if (lab == getCurrentLabCommunicators()->getLabRank()) {
                destination = kAnyLab;  // the root sent to every other lab and received nothing
            } else {
                received = bytes;
                source = lab;
            }
            break;
        // Still reported, with its times but zero bytes and no labs.
        case ProfileCount::Unknown:
            break;
    }
    inLogMessagePassing(sent, destination, received, source, waitTime_, elapsed_);
}

void ProfileLogger::logSendReceive(int event, LabRank to, LabRank from, int /*tag*/, std::uint64_t sentBytes,
                                   std::uint64_t receivedBytes) {
    // With no header report since the start, waitTime_ is 0.0 here.
    if (!time(event)) return;
    inLogMessagePassing(sentBytes, to, receivedBytes, from, waitTime_, elapsed_);
}

}  // namespace QvMPI
}  // namespace Tavrix
