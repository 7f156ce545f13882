// The gateway's two process-wide integer settings.
#ifndef QVMPI_GATEWAY_SETTINGS_HPP
#define QVMPI_GATEWAY_SETTINGS_HPP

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

}  // namespace QvMPI
}  // namespace Tavrix

#endif
