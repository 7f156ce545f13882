// The gateway's process-wide integer settings, offered to the host as
// features of the same names.
#ifndef QVMPI_GATEWAY_BASE_SETTINGS_HPP
#define QVMPI_GATEWAY_BASE_SETTINGS_HPP

namespace Tavrix {
namespace QvMPI {

// "MpiPollTimeInMillis": after this long a receive wait yields with a 1 ms
// sleep per iteration (initially 1000).
int getMpiPollTimeInMillis();
void setMpiPollTimeInMillis(int millis);

// "MpiPreserveProfileDataAcrossSessions": when 0 (initially) the host
// profiler's data is cleared at every session start.
int getMpiPreserveProfileDataAcrossSessions();
void setMpiPreserveProfileDataAcrossSessions(int preserve);

// "MpiWaitTimeoutInSeconds": a polling wait that has not completed after
// this many seconds is broken off (initially 0: no limit; a negative value
// is no limit either). Read afresh at every wait.
int getMpiWaitTimeoutInSeconds();
void setMpiWaitTimeoutInSeconds(int seconds);

// Registers each of the three settings the host does not know yet as a host
// feature (svRegisterFeature), with its current value as default and its
// setter as callback. Called at every initialisation, so a host that forgot
// its features between sessions is offered them again.
void offerSettingsToHost();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
