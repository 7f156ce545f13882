// Errors of MPI calls bound to no communicator go to the error handler of
// MPI_COMM_WORLD, whose default ends the whole job. This includes MPI_Open_port
// and MPI_Close_port, and also the calls on a request (MPI_Test, MPI_Wait,
// MPI_Cancel), whatever communicator the request belongs to: a receive that
// fails there (a message longer than its buffer) would otherwise abort the job.
#ifndef QVMPI_COMMS_WORLD_ERRORS_RETURNED_HPP
#define QVMPI_COMMS_WORLD_ERRORS_RETURNED_HPP

#include <mpi.h>

namespace Tavrix {
namespace QvMPI {

// While this guard lives, MPI_COMM_WORLD returns errors; its previous handler
// is restored when the guard goes, so host code sharing MPI_COMM_WORLD sees
// its own handler outside the library's calls. Guards may nest.
class WorldErrorsReturned {
public:
    WorldErrorsReturned();
    ~WorldErrorsReturned();
    WorldErrorsReturned(const WorldErrorsReturned&) = delete;
    WorldErrorsReturned& operator=(const WorldErrorsReturned&) = delete;

private:
    MPI_Errhandler previous_;
    bool isSet_;
};

// The result of call(), made while MPI_COMM_WORLD returns errors. Also for
// calls on a communicator that may be MPI_COMM_NULL (the registry's between
// sessions), whose errors MPI likewise hands to MPI_COMM_WORLD's handler.
template <class Call>
int callWithWorldErrorsReturned(Call&& call) {
    WorldErrorsReturned errorsReturned;
    return call();
}

}  // namespace QvMPI
}  // namespace Tavrix

#endif
