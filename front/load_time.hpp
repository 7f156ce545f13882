// The objects that must exist before the host's first call. The library's
// entry (front/library_entry_posix.cpp or front/library_entry_windows.cpp)
// creates them once, when the library is loaded.
#ifndef QVMPI_FRONT_LOAD_TIME_HPP
#define QVMPI_FRONT_LOAD_TIME_HPP

namespace Tavrix {
namespace QvMPI {

void createLoadTimeObjects();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
