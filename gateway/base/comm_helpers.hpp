// Communicator helpers used by every layer above the MPI binding: duplicating
// and disconnecting the library's own communicators, the doubled probe, and
// the draining of waiting messages.
#ifndef QVMPI_GATEWAY_BASE_COMM_HELPERS_HPP
#define QVMPI_GATEWAY_BASE_COMM_HELPERS_HPP

#include <mpi.h>

namespace Tavrix {
namespace QvMPI {

// True for MPI_COMM_NULL, MPI_COMM_WORLD and MPI_COMM_SELF, which the library
// never disconnects.
bool isSpecialCommunicator(MPI_Comm comm);

// dst becomes a duplicate of src with errors returned (MPI_COMM_NULL for
// MPI_COMM_NULL). Raises "default:mpi:error" on failure.
void dupCommunicator(MPI_Comm src, MPI_Comm& dst);

// Disconnects comm unless it is special; MPI then sets it to MPI_COMM_NULL.
void disconnectCommunicator(MPI_Comm& comm);

// Frees comm unless it is special; MPI then sets it to MPI_COMM_NULL. Unlike
// a disconnect, the free returns at once and MPI ends the communicator once
// the requests still posted on it complete.
void freeCommunicator(MPI_Comm& comm);

// disconnectCommunicator for places where nothing may raise (destructors,
// clean-up after a failure): a failure leaves comm as MPI_COMM_NULL, since
// MPI gives no way to retry the disconnect of a communicator it refused.
void disconnectQuietly(MPI_Comm& comm) noexcept;

// MPI_Iprobe issued twice in a row, and the second call's code and flag
// count. MPICH may only make progress on the first call, so a message that
// has arrived shows up on the second one.
int probeTwice(int source, int tag, MPI_Comm comm, int& flag, MPI_Status& status);

// Whether an MPI error code is a truncation error: the receive has taken its
// message all the same and dropped what did not fit.
bool isTruncation(int code) noexcept;

// Receives and drops every message already waiting on comm with tag (or any
// tag), from any lab. Each is received whole into a scratch buffer (a
// truncated receive of a large message never completes on MPICH's ch3
// device); only one whose size an int cannot hold, or whose buffer cannot be
// allocated, is taken with an empty buffer, which MPI completes with a
// truncation error. Stops at the first other failure; never raises.
void discardWaitingMessages(MPI_Comm comm, int tag = MPI_ANY_TAG) noexcept;

}  // namespace QvMPI
}  // namespace Tavrix

#endif
