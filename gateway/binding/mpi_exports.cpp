// The re-exported MPI functions: the core and the extension, one definition
// per table line. Each one passes its arguments unchanged to the bound
// implementation and returns its result.
//
// A function that is not bound (before initialisation, after finalisation,
// or missing from the implementation) does not crash: it returns
// MPI_ERR_OTHER, and the functions without an error code return the zero
// value of their result (MPI_Wtime 0.0, MPI_Aint_add 0, MPI_File_f2c
// MPI_FILE_NULL). The queries MPI allows at any time answer as MPI says:
// MPI_Initialized and MPI_Finalized from where MPI stands in this process,
// MPI_Get_version with the version of the MPI interface the gateway is built
// for, MPI_Get_library_version that no library is loaded.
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
