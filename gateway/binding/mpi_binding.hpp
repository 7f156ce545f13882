// Binding of the MPI implementation: loading it by name, the table of bound
// entry points behind the re-exported MPI functions, and unloading.
#ifndef QVMPI_GATEWAY_BINDING_MPI_BINDING_HPP
#define QVMPI_GATEWAY_BINDING_MPI_BINDING_HPP

#include <cstddef>

#include "host/ky.hpp"
#include "host/ut.hpp"

namespace Tavrix {
namespace QvMPI {

// Index of each bound MPI function in the table, in binding order: the core
// of 223 first, then the extension (the rest of the MPI-3.1 C API).
enum class MpiFunction : int {
#define QV_MPI_FUNCTION(ret, name, params, args) name,
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION
};
constexpr std::size_t kMpiFunctionCount = 0
#define QV_MPI_FUNCTION(ret, name, params, args) +1
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION
    ;
constexpr std::size_t kCoreMpiFunctionCount = 0
#define QV_MPI_FUNCTION(ret, name, params, args) +1
#define QV_MPI_EXTENSION(ret, name, params, args)
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_EXTENSION
#undef QV_MPI_FUNCTION
    ;
static_assert(kCoreMpiFunctionCount == 223, "the core holds 223 functions");
static_assert(static_cast<std::size_t>(MpiFunction::MPI_Wtime) == kCoreMpiFunctionCount - 1,
              "the core comes first and ends with MPI_Wtime");

// Name of each bound function, in binding order.
const char* mpiFunctionName(std::size_t index);
// The bound address of a function, or null when unbound.
void* boundMpiFunction(std::size_t index);

// Obtains the library names from the interpreter function
// "kelmor.mpiLibConf" (given nrhs/prhs unchanged) and initialises MPI with them.
void loadMpiImplementation(int nrhs, kyArray* prhs[]);
// Loads the libraries, binds the entry points and calls MPI_Init_thread.
// Does nothing when an implementation is already loaded.
void initMpiImplementation(const char* mainLibrary, char** extraLibraries, int extraCount);
void openMpiLibraries(const char* mainLibrary, char** extraLibraries, int extraCount, utLibraryHandle* mainHandle);
void bindMpiEntryPoints(utLibraryHandle mainHandle);
void clearMpiEntryPoints();
// 0 on success, MPI_ERR_OTHER when a library failed to unload (each failure is
// a warning).
int closeMpiLibraries(utLibraryHandle* mainHandle);
int unloadMpiImplementation();
bool isMpiImplementationLoaded();

// Where MPI stands in this process, as MPI_Initialized and MPI_Finalized
// report it while no implementation is bound: initialised once an
// MPI_Init_thread of this library succeeded, finalised once that
// implementation has been unloaded again. A later initialisation starts a
// new MPI, which is not finalised.
bool mpiWasInitialised();
bool mpiWasFinalised();

// The thread level MPI_Init_thread is asked for at the next initialisation
// (MPI_THREAD_FUNNELED unless set). false, and nothing changes, for a value
// that is no MPI thread level.
bool setRequestedThreadLevel(int level);
int requestedThreadLevel();
// The level MPI provided at this initialisation, -1 while MPI is not
// initialised through this library.
int providedThreadLevel();

// MPI allows the tool interface before MPI itself: the first MPI_T_init_thread
// while nothing is bound loads and binds the implementation the host names
// ("kelmor.mpiLibConf" without inputs) but does not initialise MPI; the next
// initialisation then initialises that one. MPI_SUCCESS, or MPI_ERR_OTHER
// when the host names no library that opens (the host's error is not raised).
int openMpiForToolInterface();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
