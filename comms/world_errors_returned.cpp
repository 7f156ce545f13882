#include "comms/world_errors_returned.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

bool isPredefinedErrhandler(MPI_Errhandler handler) {
    return handler == MPI_ERRORS_ARE_FATAL || handler == MPI_ERRORS_RETURN || handler == MPI_ERRHANDLER_NULL;
}

// MPI_COMM_WORLD's handler as the guards left it. Touched only on the thread
// inside the gateway (guards and scopes live in the library's calls).
struct WorldHandler {
    bool isChanged = false;       // errors are returned on the library's behalf
    bool isHeldByScope = false;   // the open call scope restores it
    int scopeDepth = 0;           // call scopes open
    MPI_Errhandler previous = MPI_ERRHANDLER_NULL;
};

WorldHandler worldHandler;

// Makes MPI_COMM_WORLD return errors; false when it could not. A world that
// returns errors already is left alone.
bool change(WorldHandler& world) {
    MPI_Errhandler previous = MPI_ERRHANDLER_NULL;
    if (MPI_Comm_get_errhandler(MPI_COMM_WORLD, &previous) != MPI_SUCCESS) return false;
    if (previous != MPI_ERRORS_RETURN && MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN) != MPI_SUCCESS) {
        // The handle the query gave is a reference of our own unless predefined.
        if (!isPredefinedErrhandler(previous)) MPI_Errhandler_free(&previous);
        return false;
    }
    world.previous = previous;
    world.isChanged = true;
    return true;
}

void restore(WorldHandler& world) {
    if (world.previous != MPI_ERRORS_RETURN) MPI_Comm_set_errhandler(MPI_COMM_WORLD, world.previous);
    if (!isPredefinedErrhandler(world.previous)) MPI_Errhandler_free(&world.previous);
    world.previous = MPI_ERRHANDLER_NULL;
    world.isChanged = false;
    world.isHeldByScope = false;
}

}  // namespace

WorldErrorsReturned::WorldErrorsReturned() : restores_(false) {
    WorldHandler& world = worldHandler;
    if (world.isChanged || !change(world)) return;
    if (world.scopeDepth > 0) {
        world.isHeldByScope = true;
    } else {
        restores_ = true;
    }
}

WorldErrorsReturned::~WorldErrorsReturned() {
    if (restores_) restore(worldHandler);
}

WorldErrorsCallScope::WorldErrorsCallScope() { ++worldHandler.scopeDepth; }

WorldErrorsCallScope::~WorldErrorsCallScope() {
    WorldHandler& world = worldHandler;
    if (--world.scopeDepth == 0 && world.isHeldByScope) restore(world);
}

}  // namespace QvMPI
}  // namespace Tavrix
