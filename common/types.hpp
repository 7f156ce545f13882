// Types shared by every subsystem of the gateway.
#ifndef QVMPI_COMMON_TYPES_HPP
#define QVMPI_COMMON_TYPES_HPP

#include <cstdint>

namespace Tavrix {
namespace QvMPI {

// 0-based position of a lab in a set's communicators (the MPI rank). Shown to
// users as rank + 1, except the two special values, which are shown as they are.
typedef std::int32_t LabRank;
constexpr LabRank kAnyLab = -2;  // MPI_ANY_SOURCE
constexpr LabRank kNoLab = -1;   // MPI_PROC_NULL
// The peer of a collective wait, which needs every lab of the set (an
// extension, never shown to users).
constexpr LabRank kAllLabs = -3;

// Why a communication did not complete.
enum FailReason : std::int32_t {
    None = 0,
    Deadlock = 1,
    PeerIdle = 2,
    SelfIdle = 3,
    InForDrange = 4,
    UserInterrupt = 5,
    // A polling wait ran past "MpiWaitTimeoutInSeconds" (an extension: the
    // net under waits the deadlock detector cannot see).
    WaitTimedOut = 6,
    // The labs of a polling broadcast gave different roots (an extension).
    RootMismatch = 7,
};

// Result of every communication method and wait: an MPI error code (0 for
// success) and a FailReason (0 for none). Methods report these and never throw.
struct CommOutcome {
    std::int32_t mpiError = 0;
    std::int32_t reason = None;

    bool ok() const { return mpiError == 0 && reason == None; }
};

// Kinds of waits; also the log kinds and the tags of deadlock-detection messages.
enum WaitKind : std::int32_t {
    SendWait = 29999,
    ReceiveWait = 30000,
};

// The kinds of message-log records, one per logged lab function of the list
// (LogSend = 29999 ... LogScatter = 30009).
enum LogKind : std::int32_t {
#define QVMPI_LAB_FUNCTION(name, table, guard, maxOutputs, minInputs, maxInputs, log, collective) log
#define QVMPI_LOGGED(kind, value, text, shows, profile) kind = value,
#include "qvmpi/lab_functions.def"
};

enum LogEvent : std::int32_t {
    LogStarted = 0,
    LogHeaderComplete = 1,
    LogDone = 2,
};

// Name of a lab communicator set.
typedef std::uint64_t SetHandle;
constexpr SetHandle kWorldSet = 1;
constexpr SetHandle kSelfSet = 2;
constexpr SetHandle kNullSet = 3;

}  // namespace QvMPI
}  // namespace Tavrix

#endif
