// The DLL's entry point. On process attach the host's functions are looked
// up in the process's modules; when one is missing the library refuses to
// load (LoadLibrary fails, as for a missing import) after writing which one
// to stderr and to the debugger. Otherwise the load-time objects are created
// (the C runtime has run the DLL's static initialisers just before), and
// thread attach and detach notifications are switched off: the library starts
// no threads and keeps no per-thread state. At process detach the runtime
// destroys the function-local statics in reverse order of creation.
#include <windows.h>

#include <cstdio>

#include "gateway/binding/host_binding.hpp"
#include "front/load_time.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        if (Tavrix::QvMPI::bindHostFunctions() != nullptr) {
            const char* message = Tavrix::QvMPI::hostFunctionMissingMessage();
            std::fputs(message, stderr);
            std::fflush(stderr);
            OutputDebugStringA(message);
            return FALSE;
        }
        DisableThreadLibraryCalls(instance);
        Tavrix::QvMPI::createLoadTimeObjects();
    }
    return TRUE;
}
