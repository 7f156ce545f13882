// Host services library (features) and profiler registration.
#ifndef QVMPI_HOST_SV_HPP
#define QVMPI_HOST_SV_HPP

#include "host/host_export.hpp"

typedef void (*svFeatureSetter)(int value);

QVMPI_HOST_API bool svIsFeatureRegistered(const char* name);
// Registers an integer feature with its default; setter is called whenever the
// user changes it (and may be null). The last argument is reserved (null).
QVMPI_HOST_API void svRegisterFeature(const char* name, int defaultValue, svFeatureSetter setter, void* reserved);

// The profiler asks fn for the number of labs.
QVMPI_HOST_API void svRegisterNumLabsFcn(int (*fn)());

#endif
