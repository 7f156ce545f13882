// The MPI world as a benchmark runtime. The MPI calls resolve to the
// gateway's re-exported functions.
#include <mpi.h>

#include "bench/runtime.hpp"

namespace qvbench {

MpiWorldRuntime::MpiWorldRuntime() {
    MPI_Comm_size(MPI_COMM_WORLD, &labs_);
    MPI_Comm_rank(MPI_COMM_WORLD, &rank_);
}

void MpiWorldRuntime::barrier() { MPI_Barrier(MPI_COMM_WORLD); }

double MpiWorldRuntime::maxOverLabs(double value) {
    double result = value;
    MPI_Allreduce(&value, &result, 1, MPI_DOUBLE, MPI_MAX, MPI_COMM_WORLD);
    return result;
}

double MpiWorldRuntime::sumOverLabs(double value) {
    double result = value;
    MPI_Allreduce(&value, &result, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD);
    return result;
}

}  // namespace qvbench
