// Host interpreter: calling interpreter functions, object save and load
// behaviour, and the profiler's message-passing records.
#ifndef QVMPI_HOST_IN_HPP
#define QVMPI_HOST_IN_HPP

#include <cstdint>

#include "host/host_export.hpp"
#include "host/ky.hpp"

// Runs the interpreter function called name. Errors it raises propagate.
// Returns 0 when the function ran.
QVMPI_HOST_API int inCallFcn(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[], const char* name);

// The array to serialise in place of array (objects run their save behaviour;
// other arrays are returned as they are). The result is owned by the caller
// only when it differs from array.
QVMPI_HOST_API const kyArray* inRunSaveObjFunction(const kyArray* array);
// Run on a freshly deserialised array (objects run their load behaviour).
QVMPI_HOST_API void inRunLoadObjFunction(kyArray* array);
QVMPI_HOST_API void inValidateLoadedObject(kyArray* array);

// Profiler records. Lab numbers are 0-based ranks (-1 none, -2 any source).
QVMPI_HOST_API void inLogMessagePassing(std::uint64_t bytesSent, int destination, std::uint64_t bytesReceived,
                                        int source, double waitTime, double elapsedTime);
QVMPI_HOST_API void inClearProfilerData();

#endif
