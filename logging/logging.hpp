// The message log: one process-wide sink that every lab function reports the
// start and end of each communication to (and, for receives, the arrival of
// the header). The sink discards the reports, writes one text line per report
// (standard output, a file, the host command window) or feeds the host
// profiler. Text logging is switched on and off independently of the sink.
//
// Callers report every event through reportMessage / reportSendReceive; the
// sink decides what to do with it.
//   send:         logMessage(LogStarted, LogSend, dest, tag, 0) before,
//                 logMessage(LogDone, LogSend, dest, tag, bytesSent) after
//   receive:      logMessage(LogStarted, LogReceive, requestedSrc, requestedTag, 0),
//                 logMessage(LogHeaderComplete, LogReceive, src, tag, 0),
//                 logMessage(LogDone, LogReceive, src, tag, bytesReceived)
//   barrier:      logMessage(LogStarted / LogDone, LogBarrier, 0, 0, 0)
//   broadcast:    logMessage(LogStarted / LogDone, LogBroadcast, root, 0, 0)
//   collectives:  logMessage(LogStarted / LogDone, LogReduce ... LogScatter, root or kNoLab, 0,
//                 0 / bytes this lab put on the wire)  (an extension)
//   send-receive: logSendReceive(LogStarted, to, from, tag, 0, 0),
//                 logSendReceive(LogDone, to, from, tag, sent, received)
#ifndef QVMPI_LOGGING_LOGGING_HPP
#define QVMPI_LOGGING_LOGGING_HPP

#include <cstdint>

#include "common/types.hpp"

namespace Tavrix {
namespace QvMPI {

class MpiLogging {
public:
    // event: LogEvent (0 started, 1 header complete, 2 done); kind: LogKind.
    // lab: destination, source or root (kAnyLab, kNoLab allowed); tag -1 = any.
    virtual void logMessage(int event, int kind, LabRank lab, int tag, std::uint64_t bytes) = 0;
    virtual void logSendReceive(int event, LabRank to, LabRank from, int tag, std::uint64_t sentBytes,
                                std::uint64_t receivedBytes) = 0;
    virtual bool isEnabled() const;
    virtual void setEnabled(bool on);
    virtual ~MpiLogging();

protected:
    MpiLogging() = default;
    MpiLogging(const MpiLogging&) = delete;
    MpiLogging& operator=(const MpiLogging&) = delete;

private:
    bool enabled_ = false;
};

// The current sink; never null.
MpiLogging* getLogger();

namespace detail {
// The current sink, or null while it is the null sink; kept by the log manager.
extern MpiLogging* reportingSink;
}  // namespace detail

// Reports to the current sink. While the null sink is installed (it drops
// every report) these cost one load and a branch, and the lab functions
// build nothing.
inline void reportMessage(int event, int kind, LabRank lab, int tag, std::uint64_t bytes) {
    if (MpiLogging* sink = detail::reportingSink) sink->logMessage(event, kind, lab, tag, bytes);
}
inline void reportSendReceive(int event, LabRank to, LabRank from, int tag, std::uint64_t sentBytes,
                              std::uint64_t receivedBytes) {
    if (MpiLogging* sink = detail::reportingSink) sink->logSendReceive(event, to, from, tag, sentBytes, receivedBytes);
}

// Installs sink (which must have been made with new; the log manager owns it
// from now on), deleting the previous one unless it is the same object. The
// on/off state carries over to the new sink.
void setLogger(MpiLogging* sink);

// The gateway's sink choices. logToFile raises
// "kelmor:mpiLogging:failedtoopenlogfile" when the file cannot be opened,
// leaving the previous sink in place.
void logToStdout();
void logToCmdWindow();
void logToFile(const char* path);
void logToProfiler();

// The process-wide log manager (a session listener). The first call creates
// it, with a null sink and logging off, and registers it with the listener
// registry; the load-time set-up makes that call third, after the session
// defaults and the communicator registry.
class LogManager;
LogManager& getLogManager();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
