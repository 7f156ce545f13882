// Visibility of the host functions. The gateway is built with hidden
// visibility; the host functions it calls are defined by the host, so their
// declarations keep default visibility and resolve at load time.
//
// On Windows a DLL cannot leave them undefined: the gateway defines them
// itself, each calling the function of that name which it finds exported by
// the host's executable or DLLs (gateway/binding/host_binding.hpp), so no
// mark is needed on the gateway's side; a host exports its functions.
#ifndef QVMPI_HOST_EXPORT_HPP
#define QVMPI_HOST_EXPORT_HPP
#if defined(_WIN32)
#define QVMPI_HOST_API
#else
#define QVMPI_HOST_API __attribute__((visibility("default")))
#endif

// printf-style functions of the host, checked as C99 formats (%zu, %lld):
// on Windows the hosts format with MinGW's C99 printf, not the system's.
#if defined(_WIN32)
#define QVMPI_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(gnu_printf, formatIndex, firstArgument)))
#else
#define QVMPI_PRINTF_FORMAT(formatIndex, firstArgument) __attribute__((format(printf, formatIndex, firstArgument)))
#endif
#endif
