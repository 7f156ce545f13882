// The Windows gateway's link to its host. A DLL cannot leave functions
// undefined to be resolved against whatever the process holds, so on Windows
// the gateway defines every function of host/*.hpp itself, each forwarding
// to the host's function of that name, which it looks up in the modules of
// the process (host_binding_windows.cpp). On Linux the host functions are
// resolved by the dynamic loader and there is nothing to bind.
#ifndef QVMPI_GATEWAY_BINDING_HOST_BINDING_HPP
#define QVMPI_GATEWAY_BINDING_HOST_BINDING_HPP

namespace Tavrix {
namespace QvMPI {

// Looks up every host function (once; later calls return the first result):
// in the host executable first, then in each DLL of the process in the order
// they were loaded, the first module exporting the name giving it. Returns
// null when all were found, otherwise the name of the first one that was not.
const char* bindHostFunctions();

// The message for a host function that was not found, ending in a newline.
const char* hostFunctionMissingMessage();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
