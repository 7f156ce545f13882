// Visibility of the host functions. The gateway is built with hidden
// visibility; the host functions it calls are defined by the host, so their
// declarations keep default visibility and resolve at load time.
#ifndef QVMPI_HOST_EXPORT_HPP
#define QVMPI_HOST_EXPORT_HPP
#define QVMPI_HOST_API __attribute__((visibility("default")))
#endif
