// The host functions of the Windows gateway: every function of host/*.hpp is
// defined here and calls the host's function of the same exported name,
// whose address bindHostFunctions found in the process's modules. The
// gateway therefore imports nothing from its host, and a host may keep its
// functions in its executable or in any DLLs of its own, under any names.
//
// The variadic functions format their text here (MinGW's C99 printf, the
// formats host/ declares) and hand the host the finished text as "%s";
// utSNprintf needs no host at all. utInterruptMode's constructor and
// destructor call the host's with the object as their first argument (the
// x64 convention for members), and the interrupt flag is read through its
// address, found like the functions.
#include <windows.h>
// windows.h first: psapi.h needs its types.
#include <psapi.h>

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

#include "gateway/binding/host_binding.hpp"
#include "host/host.hpp"

namespace Tavrix {
namespace QvMPI {
namespace {

enum HostFunctionIndex : unsigned {
#define QV_HOST_FUNCTION(returnType, name, parameters, arguments, symbol) kHost_##name,
#include "gateway/binding/windows/host_functions.def"
#undef QV_HOST_FUNCTION
    kHostErrMsgIdAndTxt,
    kHostWarningMsgIdAndTxt,
    kHostErrMsg,
    kHostPrintf,
    kHostInterruptModeEnter,
    kHostInterruptModeLeave,
    kHostInterruptFlags,
    kHostFunctionCount
};

struct HostSymbol {
    const char* name;      // as host/ declares it, for messages
    const char* exported;  // the name looked up
};

constexpr HostSymbol kHostSymbols[kHostFunctionCount] = {
#define QV_HOST_FUNCTION(returnType, name, parameters, arguments, symbol) {#name, symbol},
#include "gateway/binding/windows/host_functions.def"
#undef QV_HOST_FUNCTION
    {"kyErrMsgIdAndTxt", "_Z16kyErrMsgIdAndTxtPKcS0_z"},
    {"kyWarningMsgIdAndTxt", "_Z20kyWarningMsgIdAndTxtPKcS0_z"},
    {"kyErrMsg", "_Z8kyErrMsgi"},
    {"utPrintf", "_Z8utPrintfPKcz"},
    {"utInterruptMode::utInterruptMode", "_ZN15utInterruptModeC1Ei"},
    {"utInterruptMode::~utInterruptMode", "_ZN15utInterruptModeD1Ev"},
    {"utInterruptState::flags_pending", "_ZN16utInterruptState13flags_pendingE"},
};

struct HostBinding {
    void* addresses[kHostFunctionCount] = {};
    const char* missing = nullptr;  // the first name not found
    std::string message;            // why, when one is missing
};

// The modules to search, the host executable first and this library left out.
std::vector<HMODULE> processModules() {
    HMODULE self = nullptr;
    GetModuleHandleExA(GET_MODULE_HANDLE_EX_FLAG_FROM_ADDRESS | GET_MODULE_HANDLE_EX_FLAG_UNCHANGED_REFCOUNT,
                       reinterpret_cast<LPCSTR>(&processModules), &self);
    const HMODULE executable = GetModuleHandleA(nullptr);
    std::vector<HMODULE> loaded(256);
    DWORD bytes = 0;
    for (;;) {
        const DWORD capacity = static_cast<DWORD>(loaded.size() * sizeof(HMODULE));
        if (!K32EnumProcessModules(GetCurrentProcess(), loaded.data(), capacity, &bytes)) {
            bytes = 0;
            break;
        }
        if (bytes <= capacity) break;
        loaded.resize(bytes / sizeof(HMODULE));
    }
    loaded.resize(bytes / sizeof(HMODULE));
    std::vector<HMODULE> modules{executable};
    for (HMODULE module : loaded) {
        if (module != executable && module != self) modules.push_back(module);
    }
    return modules;
}

HostBinding bind() {
    HostBinding binding;
    const std::vector<HMODULE> modules = processModules();
    for (unsigned index = 0; index < kHostFunctionCount; ++index) {
        for (HMODULE module : modules) {
            FARPROC address = GetProcAddress(module, kHostSymbols[index].exported);
            if (address != nullptr) {
                binding.addresses[index] = reinterpret_cast<void*>(address);
                break;
            }
        }
        if (binding.addresses[index] == nullptr && binding.missing == nullptr) {
            binding.missing = kHostSymbols[index].name;
            binding.message = std::string("QvMPI gateway: the host function ") + kHostSymbols[index].name + " (" +
                              kHostSymbols[index].exported +
                              ") is exported neither by the host executable nor by any DLL loaded before the "
                              "gateway\n";
        }
    }
    return binding;
}

const HostBinding& hostBinding() {
    static const HostBinding binding = bind();
    return binding;
}

// A host function called although it was not found: only possible where
// the gateway's code is linked into a program without its DLL entry, which
// refuses to load in that case.
[[noreturn]] void hostFunctionMissing() {
    std::fputs(hostBinding().message.c_str(), stderr);
    std::fflush(stderr);
    std::abort();
}

template <typename Function>
Function hostFunction(HostFunctionIndex index) {
    void* address = hostBinding().addresses[index];
    if (address == nullptr) hostFunctionMissing();
    return reinterpret_cast<Function>(address);
}

std::string formatText(const char* format, va_list arguments) {
    char small[512];
    va_list copy;
    va_copy(copy, arguments);
    const int length = __mingw_vsnprintf(small, sizeof small, format, copy);
    va_end(copy);
    if (length < 0) return format;
    if (static_cast<std::size_t>(length) < sizeof small) return std::string(small, static_cast<std::size_t>(length));
    std::string text(static_cast<std::size_t>(length), '\0');
    __mingw_vsnprintf(&text[0], text.size() + 1, format, arguments);
    return text;
}

using HostTextFunction = void (*)(const char*, const char*, ...);

}  // namespace

const char* bindHostFunctions() { return hostBinding().missing; }

const char* hostFunctionMissingMessage() { return hostBinding().message.c_str(); }

}  // namespace QvMPI
}  // namespace Tavrix

using Tavrix::QvMPI::hostFunction;

#define QV_HOST_FUNCTION(returnType, name, parameters, arguments, symbol) \
    returnType name parameters { return hostFunction<returnType(*) parameters>(Tavrix::QvMPI::kHost_##name) arguments; }
#include "gateway/binding/windows/host_functions.def"
#undef QV_HOST_FUNCTION

void kyErrMsgIdAndTxt(const char* identifier, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = Tavrix::QvMPI::formatText(format, arguments);
    va_end(arguments);
    hostFunction<Tavrix::QvMPI::HostTextFunction>(Tavrix::QvMPI::kHostErrMsgIdAndTxt)(identifier, "%s", text.c_str());
    std::abort();  // the host's error function does not return
}

void kyWarningMsgIdAndTxt(const char* identifier, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = Tavrix::QvMPI::formatText(format, arguments);
    va_end(arguments);
    hostFunction<Tavrix::QvMPI::HostTextFunction>(Tavrix::QvMPI::kHostWarningMsgIdAndTxt)(identifier, "%s",
                                                                                          text.c_str());
}

void kyErrMsg(int code) {
    hostFunction<void (*)(int)>(Tavrix::QvMPI::kHostErrMsg)(code);
    std::abort();  // the host's error function does not return
}

int utPrintf(const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const std::string text = Tavrix::QvMPI::formatText(format, arguments);
    va_end(arguments);
    return hostFunction<int (*)(const char*, ...)>(Tavrix::QvMPI::kHostPrintf)("%s", text.c_str());
}

int utSNprintf(char* buffer, std::size_t size, const char* format, ...) {
    va_list arguments;
    va_start(arguments, format);
    const int length = __mingw_vsnprintf(buffer, size, format, arguments);
    va_end(arguments);
    return length;
}

utInterruptMode::utInterruptMode(int mode) : previousMode_(0) {
    hostFunction<void (*)(utInterruptMode*, int)>(Tavrix::QvMPI::kHostInterruptModeEnter)(this, mode);
}

utInterruptMode::~utInterruptMode() {
    hostFunction<void (*)(utInterruptMode*)>(Tavrix::QvMPI::kHostInterruptModeLeave)(this);
}

volatile int& utInterruptFlags() { return *hostFunction<volatile int*>(Tavrix::QvMPI::kHostInterruptFlags); }
