// Everything the gateway calls on its host. Only code that talks to the host
// includes these headers; the host provides the definitions at load time.
#ifndef QVMPI_HOST_HOST_HPP
#define QVMPI_HOST_HOST_HPP
#include "host/in.hpp"
#include "host/ky.hpp"
#include "host/mpihost.hpp"
#include "host/sv.hpp"
#include "host/ut.hpp"
#endif
