/* How the gateway's public entry points leave the library.
 *
 * Linux: the library is built with hidden visibility; these marks give the
 * entry points default visibility, and the version script
 * (gateway/libqvmpi.map) admits exactly them.
 *
 * Windows: the export list generated at build time (libqvmpi.def) names the
 * functions; the counter classes, whose members the list cannot name
 * portably, are marked for export while the gateway itself is compiled. */
#ifndef QVMPI_EXPORT_HPP
#define QVMPI_EXPORT_HPP

#if defined(_WIN32)
#define QVMPI_EXPORT
#if defined(QVMPI_BUILDING_GATEWAY)
#define QVMPI_COUNTER_API __declspec(dllexport)
#else
#define QVMPI_COUNTER_API
#endif
#else
#define QVMPI_EXPORT __attribute__((visibility("default")))
#define QVMPI_COUNTER_API __attribute__((visibility("default")))
#endif

#endif
