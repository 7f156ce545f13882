/*
 * Keeps three process-wide ints behind getters and setters, with a table that ties each pair to a
 * feature name. offerSettingsToHost walks that table, so a new setting reaches the host only once
 * it has a row there. Setters store the int as given, without a range check.
 */
#include "gateway/base/settings.hpp"

#include "host/sv.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {
int pollTimeMillis = 1000;
int preserveProfileData = 0;
int waitTimeoutSeconds = 0;

struct Setting {
    const char* name;
    int (*get)();
    void (*set)(int);
};

const Setting kSettings[] = {
    {"MpiPollTimeInMillis", getMpiPollTimeInMillis, setMpiPollTimeInMillis},
    {"MpiPreserveProfileDataAcrossSessions", getMpiPreserveProfileDataAcrossSessions,
     setMpiPreserveProfileDataAcrossSessions},
    {"MpiWaitTimeoutInSeconds", getMpiWaitTimeoutInSeconds, setMpiWaitTimeoutInSeconds},
};
}  // namespace

int getMpiPollTimeInMillis() { return pollTimeMillis; }
void setMpiPollTimeInMillis(int millis) { pollTimeMillis = millis; }
int getMpiPreserveProfileDataAcrossSessions() { return preserveProfileData; }
void setMpiPreserveProfileDataAcrossSessions(int preserve) { preserveProfileData = preserve; }
int getMpiWaitTimeoutInSeconds() { return waitTimeoutSeconds; }
void setMpiWaitTimeoutInSeconds(int seconds) { waitTimeoutSeconds = seconds; }

void offerSettingsToHost() {
    for (const Setting& setting : kSettings) {
        // A name the host already knows is skipped, so repeated offers leave its existing
        // registration alone.
        if (!svIsFeatureRegistered(setting.name)) svRegisterFeature(setting.name, setting.get(), setting.set, nullptr);
    }
}

}  // namespace QvMPI
}  // namespace Tavrix
