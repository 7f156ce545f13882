// Library loading over LoadLibraryA, GetProcAddress and FreeLibrary: the
// host functions of host/ut.hpp on Windows. The text of the last failure
// names the library or symbol and gives the system's message for the error
// (FormatMessage) with its number.
#include <windows.h>

#include <mutex>
#include <string>

#include "host/ut.hpp"

namespace {

std::mutex libraryErrorMutex;
std::string& lastLibraryError() {
    static std::string text;
    return text;
}

void setLibraryError(std::string text) {
    std::lock_guard<std::mutex> lock(libraryErrorMutex);
    lastLibraryError() = std::move(text);
}

// "<subject>: <system message> (error <code>)", read right after the call
// that failed.
void recordLibraryError(const std::string& subject) {
    const DWORD code = GetLastError();
    char* message = nullptr;
    const DWORD length = FormatMessageA(
        FORMAT_MESSAGE_ALLOCATE_BUFFER | FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, code,
        MAKELANGID(LANG_NEUTRAL, SUBLANG_DEFAULT), reinterpret_cast<char*>(&message), 0, nullptr);
    std::string text = length > 0 && message != nullptr ? std::string(message, length) : "Unknown error";
    if (message != nullptr) LocalFree(message);
    while (!text.empty() && (text.back() == '\r' || text.back() == '\n' || text.back() == ' ')) text.pop_back();
    setLibraryError(subject + ": " + text + " (error " + std::to_string(code) + ")");
}

utLibraryHandle openLibrary(const char* name, int* failed) {
    if (name == nullptr || *name == '\0') {
        setLibraryError("No library name was given");
        if (failed != nullptr) *failed = 1;
        return nullptr;
    }
    // No message box when a DLL the library needs is missing: the error
    // comes back to the caller.
    const UINT previousMode = SetErrorMode(SEM_FAILCRITICALERRORS | SEM_NOOPENFILEERRORBOX);
    HMODULE handle = LoadLibraryA(name);
    if (handle == nullptr) recordLibraryError(name);
    SetErrorMode(previousMode);
    if (failed != nullptr) *failed = handle == nullptr ? 1 : 0;
    return reinterpret_cast<utLibraryHandle>(handle);
}

}  // namespace

utLibraryHandle utLoadLibrary(const char* name, int* failed) { return openLibrary(name, failed); }

// Windows resolves each DLL's imports by DLL name, never against symbols of
// libraries loaded before, so there is nothing to make global.
utLibraryHandle utLoadLibraryAndAddGlobalSymbols(const char* name, int* failed) { return openLibrary(name, failed); }

void* utFindSymbolInLibrary(utLibraryHandle handle, const char* name) {
    if (handle == nullptr || name == nullptr) return nullptr;
    FARPROC address = GetProcAddress(static_cast<HMODULE>(handle), name);
    if (address == nullptr) recordLibraryError(name);
    return reinterpret_cast<void*>(address);
}

int utUnloadLibrary(utLibraryHandle handle) {
    if (handle == nullptr) {
        setLibraryError("Cannot unload a null library handle");
        return 1;
    }
    if (!FreeLibrary(static_cast<HMODULE>(handle))) {
        recordLibraryError("FreeLibrary");
        return 1;
    }
    return 0;
}

const char* utLastLibraryError() {
    std::lock_guard<std::mutex> lock(libraryErrorMutex);
    return lastLibraryError().c_str();
}
