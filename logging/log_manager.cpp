// The process-wide log manager: owner of the current sink, and the session
// listener that prepares the host profiler at every session start and end.
#include "common/owned_ky_array.hpp"
#include "comms/lab_communicators.hpp"
#include "gateway/base/settings.hpp"
#include "host/in.hpp"
#include "host/ky.hpp"
#include "host/sv.hpp"
#include "logging/detail/sinks.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

// Tells the host profiler to reset its message-passing view. The host
// destroys outputs written by a function that raises; on return the output
// slot (normally empty) is destroyed here.
void resetProfiler() {
    OwnedKyArray input(kyCreateString("reset"));
    kyArray* inputs[1] = {input.get()};
    kyArray* outputs[1] = {nullptr};
    inCallFcn(0, outputs, 1, inputs, "mpiprofile");
    OwnedKyArray output(outputs[0]);
}

MpiLogging* reportingSinkOf(MpiLogging* sink) { return dynamic_cast<NullLogging*>(sink) != nullptr ? nullptr : sink; }

}  // namespace

namespace detail {
MpiLogging* reportingSink = nullptr;
}  // namespace detail

LogManager::LogManager() : logger_(new NullLogging()) {
    detail::reportingSink = nullptr;
    addParallelListener(this);
}

LogManager::~LogManager() {
    removeParallelListener(this);
    detail::reportingSink = nullptr;
}

void LogManager::setLogger(MpiLogging* sink) {
    const bool wasEnabled = logger_->isEnabled();
    if (sink != logger_.get()) logger_.reset(sink);
    detail::reportingSink = reportingSinkOf(sink);
    logger_->setEnabled(wasEnabled);
}

void LogManager::parallelSessionStarted() {
    if (getMpiPreserveProfileDataAcrossSessions() == 0) inClearProfilerData();
    svRegisterNumLabsFcn(getWorldNumLabs);
}

void LogManager::parallelSessionEnded() {
    setLogger(new NullLogging());
    logger_->setEnabled(false);
    resetProfiler();
}

LogManager& getLogManager() {
    static LogManager manager;
    return manager;
}

MpiLogging* getLogger() { return getLogManager().logger(); }

void setLogger(MpiLogging* sink) { getLogManager().setLogger(sink); }

void logToStdout() { setLogger(new StdoutLogging()); }
void logToCmdWindow() { setLogger(new CmdWindowLogging()); }
void logToFile(const char* path) { setLogger(new FileLogging(path)); }
void logToProfiler() { setLogger(new ProfileLogger()); }

}  // namespace QvMPI
}  // namespace Tavrix
