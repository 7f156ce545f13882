// The re-exported MPI functions. Each one passes its arguments unchanged to
// the bound implementation and returns its result. A function that is not
// bound (before initialisation, after finalisation, or missing from the
// implementation) returns MPI_ERR_OTHER instead of crashing; MPI_Wtime and
// MPI_Wtick return 0.0.
//
// The definitions are compiled against MPICH's mpi.h, so a parameter list that
// differs from the implementation's prototype does not compile.
#include <mpi.h>

#include <atomic>

#include "gateway/binding/mpi_binding.hpp"

namespace Tavrix {
namespace QvMPI {
namespace detail {
extern std::atomic<void*> mpiBindingTable[kMpiFunctionCount];

template <typename Result>
inline Result unboundResult();
template <>
inline int unboundResult<int>() {
    return MPI_ERR_OTHER;
}
template <>
inline double unboundResult<double>() {
    return 0.0;
}
}  // namespace detail
}  // namespace QvMPI
}  // namespace Tavrix

#define QV_MPI_FUNCTION(ret, name, params, args)                                                    \
    extern "C" __attribute__((visibility("default"))) ret name params {                             \
        using Tavrix::QvMPI::detail::mpiBindingTable;                                               \
        auto* bound = reinterpret_cast<decltype(&::name)>(                                          \
            mpiBindingTable[static_cast<int>(Tavrix::QvMPI::MpiFunction::name)].load(               \
                std::memory_order_relaxed));                                                        \
        return bound ? bound args : Tavrix::QvMPI::detail::unboundResult<ret>();                    \
    }
#include "gateway/binding/mpi_functions.def"
#undef QV_MPI_FUNCTION
