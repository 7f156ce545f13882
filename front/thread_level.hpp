// The thread level the gateway asks MPI for: MPI_THREAD_FUNNELED unless a
// host or the init shim asks for another (qvmpiSetThreadLevel, or the
// environment variable QVMPI_THREAD_LEVEL), and what MPI granted.
#ifndef QVMPI_FRONT_THREAD_LEVEL_HPP
#define QVMPI_FRONT_THREAD_LEVEL_HPP

namespace Tavrix {
namespace QvMPI {

// Before an initialisation: a level asked for with qvmpiSetThreadLevel
// stands; otherwise QVMPI_THREAD_LEVEL, when set, gives it ("single",
// "funneled", "serialized", "multiple", the MPI_THREAD_* names in any case,
// or 0 to 3). A value that is none of these raises
// "kelmor:mpiInit:badthreadlevel" before anything is loaded.
void takeThreadLevelFromEnvironment();
// After an initialisation: a warning "kelmor:mpiInit:threadlevel" when MPI
// granted less than was asked for.
void warnIfThreadLevelNotGranted();
// "MPI_THREAD_SINGLE" ... "MPI_THREAD_MULTIPLE"; "none" for anything else.
const char* threadLevelName(int level);

}  // namespace QvMPI
}  // namespace Tavrix

#endif
