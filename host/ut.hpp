// Host utility library: allocation, printing, library loading, interrupts.
#ifndef QVMPI_HOST_UT_HPP
#define QVMPI_HOST_UT_HPP

#include <cstddef>

#include "host/host_export.hpp"

// Never returns null: exhaustion is raised through the host's error mechanism.
QVMPI_HOST_API void* utMallocWithCheck(std::size_t bytes);
QVMPI_HOST_API void utFree(void* pointer);

// Text to the host command window.
QVMPI_HOST_API int utPrintf(const char* format, ...) QVMPI_PRINTF_FORMAT(1, 2);
// Bounded formatting, always terminated (when size > 0).
QVMPI_HOST_API int utSNprintf(char* buffer, std::size_t size, const char* format, ...) QVMPI_PRINTF_FORMAT(3, 4);

// Library loading. failed is set to non-zero when the library cannot be opened;
// utLastLibraryError then gives the loader's text.
typedef void* utLibraryHandle;
QVMPI_HOST_API utLibraryHandle utLoadLibrary(const char* name, int* failed);
// As utLoadLibrary, and the library's symbols become visible to libraries loaded later.
QVMPI_HOST_API utLibraryHandle utLoadLibraryAndAddGlobalSymbols(const char* name, int* failed);
QVMPI_HOST_API void* utFindSymbolInLibrary(utLibraryHandle handle, const char* name);
// 0 on success.
QVMPI_HOST_API int utUnloadLibrary(utLibraryHandle handle);
QVMPI_HOST_API const char* utLastLibraryError();

// Pending user interrupts: bit 0 of flags_pending is set while an interrupt
// (Ctrl-C) waits to be handled. The gateway only reads it.
struct QVMPI_HOST_API utInterruptState {
    static volatile int flags_pending;
};

// The flag as the gateway reads it. On Windows the gateway finds the host's
// flag at run time, as it finds the host's functions, and reads it through
// that address; everywhere else this is the flag itself.
#if defined(_WIN32) && defined(QVMPI_BUILDING_GATEWAY)
volatile int& utInterruptFlags();
#else
inline volatile int& utInterruptFlags() { return utInterruptState::flags_pending; }
#endif

// Guard held for the length of a wait; the host decides what the mode means.
class QVMPI_HOST_API utInterruptMode {
public:
    explicit utInterruptMode(int mode);
    ~utInterruptMode();
    utInterruptMode(const utInterruptMode&) = delete;
    utInterruptMode& operator=(const utInterruptMode&) = delete;

private:
    int previousMode_;
};

#endif
