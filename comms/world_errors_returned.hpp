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
// its own handler outside the library's calls. Guards may nest: only the
// first one changes the handler, the others cost nothing. Inside a
// WorldErrorsCallScope the handler stays changed until the scope ends.
class WorldErrorsReturned {
public:
    WorldErrorsReturned();
    ~WorldErrorsReturned();
    WorldErrorsReturned(const WorldErrorsReturned&) = delete;
    WorldErrorsReturned& operator=(const WorldErrorsReturned&) = delete;

private:
    bool restores_;
};

// The span of one lab function call (the front end opens it). The first
// WorldErrorsReturned inside it changes MPI_COMM_WORLD's handler, and the
// scope restores it when the call ends, so a call whose waits each need the
// guard pays its three MPI calls once. Scopes may nest; the outermost
// restores. It must not span MPI's finalisation.
class WorldErrorsCallScope {
public:
    WorldErrorsCallScope();
    ~WorldErrorsCallScope();
    WorldErrorsCallScope(const WorldErrorsCallScope&) = delete;
    WorldErrorsCallScope& operator=(const WorldErrorsCallScope&) = delete;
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
