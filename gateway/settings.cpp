/*
 * Keeps both settings in file-local integers that start at 1000 and 0; a setter stores its
 * argument unchanged and the matching getter returns it.
 */
#include "gateway/settings.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {
int pollTimeMillis = 1000;
int preserveProfileData = 0;
}  // namespace

int getMpiPollTimeInMillis() { return pollTimeMillis; }
void setMpiPollTimeInMillis(int millis) { pollTimeMillis = millis; }
int getMpiPreserveProfileDataAcrossSessions() { return preserveProfileData; }
void setMpiPreserveProfileDataAcrossSessions(int preserve) { preserveProfileData = preserve; }

}  // namespace QvMPI
}  // namespace Tavrix
