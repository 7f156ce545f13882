// The log sinks, the profiler sink and the log manager. Only the logging
// sources and their tests need these; the rest of the library uses
// logging/logging.hpp.
#ifndef QVMPI_LOGGING_DETAIL_SINKS_HPP
#define QVMPI_LOGGING_DETAIL_SINKS_HPP

#include <cstdio>
#include <string>

#include <memory>

#include "common/mpi_base_object.hpp"
#include "gateway/base/parallel_listener.hpp"
#include "logging/logging.hpp"

namespace Tavrix {
namespace QvMPI {

// Value of the host feature "MPIDetailedLogging" as last set by the host
// (0 until then). Nonzero selects MPI clock time stamps.
int getDetailedLogging();

// A sink that turns every report into one text line and hands it to write().
class StreamMpiLogging : public MpiLogging, public MpiBaseObject {
public:
    void logMessage(int event, int kind, LabRank lab, int tag, std::uint64_t bytes) override;
    void logSendReceive(int event, LabRank to, LabRank from, int tag, std::uint64_t sentBytes,
                        std::uint64_t receivedBytes) override;
    // Switching off flushes what was written.
    void setEnabled(bool on) override;
    ~StreamMpiLogging() override;

    virtual void write(const char* text) = 0;
    virtual void flush() = 0;

protected:
    // Registers "MPIDetailedLogging" with the host if it is not registered yet.
    explicit StreamMpiLogging(bool withTimeStamps);

private:
    std::string recordPrefix() const;
    // Writes prefix, body and the event's text as one line, then flushes.
    void emit(const std::string& body, int event);

    bool withTimeStamps_;
};

class StdoutLogging : public StreamMpiLogging {
public:
    StdoutLogging();
    void write(const char* text) override;
    void flush() override;
};

// Owns a file opened (truncated) when the sink is made and closed with it.
class FileLogging : public StreamMpiLogging {
public:
    // Raises "kelmor:mpiLogging:failedtoopenlogfile" when path cannot be
    // opened for writing.
    explicit FileLogging(const char* path);
    ~FileLogging() override;
    void write(const char* text) override;
    void flush() override;

private:
    std::FILE* file_;
};

class CmdWindowLogging : public StreamMpiLogging {
public:
    CmdWindowLogging();
    void write(const char* text) override;
    void flush() override;
};

// Writes nothing; it formats no record either, even while logging is on.
class NullLogging : public StreamMpiLogging {
public:
    NullLogging();
    void logMessage(int event, int kind, LabRank lab, int tag, std::uint64_t bytes) override;
    void logSendReceive(int event, LabRank to, LabRank from, int tag, std::uint64_t sentBytes,
                        std::uint64_t receivedBytes) override;
    void write(const char* text) override;
    void flush() override;
};

// Times every operation with the MPI clock and reports it to the host
// profiler, whether logging is on or off.
class ProfileLogger : public MpiLogging, public MpiBaseObject {
public:
    ProfileLogger() = default;
    void logMessage(int event, int kind, LabRank lab, int tag, std::uint64_t bytes) override;
    void logSendReceive(int event, LabRank to, LabRank from, int tag, std::uint64_t sentBytes,
                        std::uint64_t receivedBytes) override;
    ~ProfileLogger() override = default;

private:
    // Events 0 and 1 store their times; event 2 computes elapsed and wait
    // times into the fields. Returns false for any other event.
    bool time(int event);

    double startTime_ = 0.0;
    double headerTime_ = 0.0;
    double elapsed_ = 0.0;
    double waitTime_ = 0.0;
    // An event 2 without an event 0 on this sink (the sink was installed in
    // the middle of an operation) reports zero times.
    bool hasStarted_ = false;
};

// Holds the current sink and prepares the profiler at session start and end.
class LogManager : public MpiParallelListener, public MpiBaseObject {
public:
    // Starts with a NullLogging, logging off, and registers as a listener.
    LogManager();
    // Unregisters; the sink goes with the manager.
    ~LogManager() override;
    LogManager(const LogManager&) = delete;
    LogManager& operator=(const LogManager&) = delete;

    void parallelSessionStarted() override;
    void parallelSessionEnded() override;

    MpiLogging* logger() const { return logger_.get(); }
    // Takes ownership of sink (a new object) and destroys the one it replaces.
    void setLogger(MpiLogging* sink);

private:
    std::unique_ptr<MpiLogging> logger_;
};

}  // namespace QvMPI
}  // namespace Tavrix

#endif
