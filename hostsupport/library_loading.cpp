// Library loading over dlopen, dlsym and dlclose: the host functions of
// host/ut.hpp that every POSIX host of this project implements alike. The
// text of the last failure is the loader's own.
#include <dlfcn.h>

#include <mutex>
#include <string>

#include "host/ut.hpp"

namespace {

std::mutex libraryErrorMutex;
std::string& lastLibraryError() {
    static std::string text;
    return text;
}

// Reads dlerror once, since reading also clears it; the fallback is used when the loader has no
// text to give.
void recordLibraryError(const char* fallback) {
    const char* text = dlerror();
    std::lock_guard<std::mutex> lock(libraryErrorMutex);
    lastLibraryError() = text != nullptr ? text : fallback;
}

utLibraryHandle openLibrary(const char* name, int flags, int* failed) {
    if (name == nullptr || *name == '\0') {
        std::lock_guard<std::mutex> lock(libraryErrorMutex);
        lastLibraryError() = "No library name was given";
        if (failed != nullptr) *failed = 1;
        return nullptr;
    }
    // Discards any message left from an earlier call, so that text recorded below belongs to this
    // dlopen.
    dlerror();
    void* handle = dlopen(name, flags);
    if (handle == nullptr) {
        recordLibraryError("dlopen failed");
        if (failed != nullptr) *failed = 1;
        return nullptr;
    }
    if (failed != nullptr) *failed = 0;
    return handle;
}

}  // namespace

utLibraryHandle utLoadLibrary(const char* name, int* failed) {
    // RTLD_NOW resolves undefined symbols during the load, so a missing one fails here rather than
    // at a later call; RTLD_LOCAL keeps the library's symbols from libraries loaded afterwards.
    return openLibrary(name, RTLD_NOW | RTLD_LOCAL, failed);
}

utLibraryHandle utLoadLibraryAndAddGlobalSymbols(const char* name, int* failed) {
    return openLibrary(name, RTLD_NOW | RTLD_GLOBAL, failed);
}

void* utFindSymbolInLibrary(utLibraryHandle handle, const char* name) {
    // A null argument returns early and leaves the last error text as it was.
    if (handle == nullptr || name == nullptr) return nullptr;
    dlerror();
    void* address = dlsym(handle, name);
    // A symbol whose address really is null also counts as a failure; dlerror then has no text and
    // the fallback is recorded.
    if (address == nullptr) recordLibraryError("symbol not found");
    return address;
}

int utUnloadLibrary(utLibraryHandle handle) {
    if (handle == nullptr) {
        std::lock_guard<std::mutex> lock(libraryErrorMutex);
        lastLibraryError() = "Cannot unload a null library handle";
        return 1;
    }
    dlerror();
    if (dlclose(handle) != 0) {
        recordLibraryError("dlclose failed");
        return 1;
    }
    return 0;
}

// The pointer refers to the shared string, so it is good only until the next failure is recorded.
// A success does not clear the text.
const char* utLastLibraryError() {
    std::lock_guard<std::mutex> lock(libraryErrorMutex);
    return lastLibraryError().c_str();
}
