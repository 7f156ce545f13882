// The DLL's entry point. On process attach the load-time objects are created
// (the C runtime has run the DLL's static initialisers just before), and
// thread attach and detach notifications are switched off: the library starts
// no threads and keeps no per-thread state. Every notification succeeds. At
// process detach the runtime destroys the function-local statics in reverse
// order of creation.
#include <windows.h>

#include "gateway/front/load_time.hpp"

extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID /*reserved*/) {
    if (reason == DLL_PROCESS_ATTACH) {
        DisableThreadLibraryCalls(instance);
        Tavrix::QvMPI::createLoadTimeObjects();
    }
    return TRUE;
}
