// Turning MPI error codes into host errors.
#ifndef QVMPI_GATEWAY_BASE_MPI_CHECK_HPP
#define QVMPI_GATEWAY_BASE_MPI_CHECK_HPP

namespace Tavrix {
namespace QvMPI {

// Room for the MPI implementation's text of one error code.
constexpr int kMpiErrorTextLength = 1024;

// Returns when code is 0. Otherwise raises identifier with
// "MPI Communication Error: %s" and the MPI implementation's text for code;
// it does not return.
void mpiCheck(int code, const char* identifier = "default:mpi:error");

// The MPI implementation's text for code (empty when none can be had).
// buffer must hold kMpiErrorTextLength characters.
const char* mpiErrorText(int code, char* buffer);

}  // namespace QvMPI
}  // namespace Tavrix

#endif
