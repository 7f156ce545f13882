#include "comms/world_errors_returned.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

bool isPredefinedErrhandler(MPI_Errhandler handler) {
    return handler == MPI_ERRORS_ARE_FATAL || handler == MPI_ERRORS_RETURN || handler == MPI_ERRHANDLER_NULL;
}

}  // namespace

WorldErrorsReturned::WorldErrorsReturned() : previous_(MPI_ERRHANDLER_NULL), isSet_(false) {
    if (MPI_Comm_get_errhandler(MPI_COMM_WORLD, &previous_) != MPI_SUCCESS) return;
    isSet_ = MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN) == MPI_SUCCESS;
}

WorldErrorsReturned::~WorldErrorsReturned() {
    if (isSet_) MPI_Comm_set_errhandler(MPI_COMM_WORLD, previous_);
    // The handle the query gave is a reference of our own unless predefined.
    if (!isPredefinedErrhandler(previous_)) MPI_Errhandler_free(&previous_);
}

}  // namespace QvMPI
}  // namespace Tavrix
