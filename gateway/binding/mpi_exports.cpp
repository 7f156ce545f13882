// The re-exported MPI functions: the core and the extension, one definition
// per table line. Each one passes its arguments unchanged to the bound
// implementation and returns its result.
//
// A function that is not bound (before initialisation, after finalisation,
// or missing from the implementation) does not crash: it returns
// MPI_ERR_OTHER, and the functions without an error code return the zero
// value of their result (MPI_Wtime 0.0, MPI_Aint_add 0, MPI_File_f2c
// MPI_FILE_NULL). A function that hands back a new handle through a pointer
// (MPI_Info_create, MPI_Isend, ...) first makes that handle the null handle
// of its kind, so a caller that goes on after the error holds no garbage
// handle (mpi_created_handles.def lists them). The queries MPI allows at any time answer as MPI says:
// MPI_Initialized and MPI_Finalized from where MPI stands in this process,
// MPI_Get_version with the version of the MPI interface the gateway is built
// for, MPI_Get_library_version that no library is loaded. MPI_T_init_thread,
// which MPI allows before MPI_Init, loads the implementation the host names
// and goes on to it.
//
// The definitions are compiled against MPICH's mpi.h, so a parameter list that
// differs from the implementation's prototype does not compile.
#include <mpi.h>

#include <atomic>
#include <cstring>
#include <type_traits>

#include "gateway/binding/mpi_binding.hpp"
#include "qvmpi/export.hpp"

namespace Tavrix {
namespace QvMPI {
namespace detail {
extern std::atomic<void*> mpiBindingTable[kMpiFunctionCount];

template <typename Result>
Result unboundResult() {
    if constexpr (std::is_same<Result, int>::value)
        return MPI_ERR_OTHER;
    else
        return Result{};
}

// What an unbound function answers; the queries MPI allows before
// initialisation and after finalisation have answers of their own.
template <MpiFunction Function, typename Result>
struct Unbound {
    template <typename... Args>
    static Result answer(Args...) {
        return unboundResult<Result>();
    }
};

template <>
struct Unbound<MpiFunction::MPI_Initialized, int> {
    static int answer(int* flag) {
        if (!flag) return MPI_ERR_ARG;
        *flag = mpiWasInitialised() ? 1 : 0;
        return MPI_SUCCESS;
    }
};

template <>
struct Unbound<MpiFunction::MPI_Finalized, int> {
    static int answer(int* flag) {
        if (!flag) return MPI_ERR_ARG;
        *flag = mpiWasFinalised() ? 1 : 0;
        return MPI_SUCCESS;
    }
};

template <>
struct Unbound<MpiFunction::MPI_Get_version, int> {
    static int answer(int* version, int* subversion) {
        if (!version || !subversion) return MPI_ERR_ARG;
        *version = MPI_VERSION;
        *subversion = MPI_SUBVERSION;
        return MPI_SUCCESS;
    }
};

constexpr char kNoLibraryText[] = "QvMPI: no MPI library loaded";
static_assert(sizeof kNoLibraryText <= MPI_MAX_LIBRARY_VERSION_STRING, "the text fits MPI's buffer");

template <>
struct Unbound<MpiFunction::MPI_Get_library_version, int> {
    static int answer(char* version, int* length) {
        if (!version || !length) return MPI_ERR_ARG;
        std::memcpy(version, kNoLibraryText, sizeof kNoLibraryText);
        *length = static_cast<int>(sizeof kNoLibraryText - 1);
        return MPI_SUCCESS;
    }
};

// The functions that create handles: each output handle becomes null.
#if defined(__GNUC__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wunused-parameter"
#endif
#define QV_MPI_CREATES(ret, name, params, writes)   \
    template <>                                     \
    struct Unbound<MpiFunction::name, ret> {        \
        static ret answer params {                  \
            writes return unboundResult<ret>();     \
        }                                           \
    };
#include "gateway/binding/mpi_created_handles.def"
#undef QV_MPI_CREATES
#if defined(__GNUC__)
#pragma GCC diagnostic pop
#endif

// The tool interface may start before MPI: the implementation is loaded for
// it, and the call goes on to MPI.
template <>
struct Unbound<MpiFunction::MPI_T_init_thread, int> {
    static int answer(int required, int* provided) {
        const int code = openMpiForToolInterface();
        if (code != MPI_SUCCESS) return code;
        auto* bound = reinterpret_cast<decltype(&::MPI_T_init_thread)>(
            boundMpiFunction(static_cast<std::size_t>(MpiFunction::MPI_T_init_thread)));
        return bound ? bound(required, provided) : MPI_ERR_OTHER;
    }
};

// The Fortran handle of MPI_FILE_NULL: no file exists without MPI.
template <>
struct Unbound<MpiFunction::MPI_File_c2f, MPI_Fint> {
    static MPI_Fint answer(MPI_File) { return 0; }
};

}  // namespace detail
}  // namespace QvMPI
}  // namespace Tavrix

#define QV_MPI_FUNCTION(ret, name, params, args)                                                         \
    extern "C" QVMPI_EXPORT ret name params {                                                            \
        using Tavrix::QvMPI::MpiFunction;                                                                \
        using Tavrix::QvMPI::detail::mpiBindingTable;                                                    \
        auto* bound = reinterpret_cast<decltype(&::name)>(                                               \
            mpiBindingTable[static_cast<int>(MpiFunction::name)].load(std::memory_order_relaxed));       \
        return bound ? bound args : Tavrix::QvMPI::detail::Unbound<MpiFunction::name, ret>::answer args; \
    }
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION
