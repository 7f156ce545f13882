#include "gateway/base/comm_helpers.hpp"

#include <new>
#include <vector>

#include "gateway/base/mpi_check.hpp"

namespace Tavrix {
namespace QvMPI {

bool isSpecialCommunicator(MPI_Comm comm) {
    return comm == MPI_COMM_NULL || comm == MPI_COMM_WORLD || comm == MPI_COMM_SELF;
}

void dupCommunicator(MPI_Comm src, MPI_Comm& dst) {
    if (src == MPI_COMM_NULL) {
        dst = MPI_COMM_NULL;
        return;
    }
    mpiCheck(MPI_Comm_dup(src, &dst));
    mpiCheck(MPI_Errhandler_set(dst, MPI_ERRORS_RETURN));
}

void disconnectCommunicator(MPI_Comm& comm) {
    if (isSpecialCommunicator(comm)) return;
    mpiCheck(MPI_Comm_disconnect(&comm));
}

void freeCommunicator(MPI_Comm& comm) {
    if (isSpecialCommunicator(comm)) return;
    mpiCheck(MPI_Comm_free(&comm));
}

void disconnectQuietly(MPI_Comm& comm) noexcept {
    try {
        disconnectCommunicator(comm);
    } catch (...) {
        // The host error of a failed disconnect is dropped on purpose: the
        // callers are destructors and clean-up paths that must not raise.
        comm = MPI_COMM_NULL;
    }
}

// The first probe's outcome is dropped; the call gives MPI a chance to progress, and the second
// probe can then see what arrived.
int probeTwice(int source, int tag, MPI_Comm comm, int& flag, MPI_Status& status) {
    flag = 0;
    MPI_Iprobe(source, tag, comm, &flag, &status);
    flag = 0;
    return MPI_Iprobe(source, tag, comm, &flag, &status);
}

bool isTruncation(int code) noexcept {
    int errorClass = MPI_SUCCESS;
    return MPI_Error_class(code, &errorClass) == MPI_SUCCESS && errorClass == MPI_ERR_TRUNCATE;
}

void discardWaitingMessages(MPI_Comm comm, int tag) noexcept {
    if (comm == MPI_COMM_NULL) return;
    // Each message is received whole into a scratch buffer: MPICH's ch3
    // device never completes a truncated receive of a message it sends by
    // rendezvous (larger than its eager limit), so receiving into no buffer
    // would hang there. Only a message whose size does not fit an int, or
    // whose buffer cannot be had, is received truncated.
    std::vector<char> scratch;
    for (;;) {
        int flag = 0;
        MPI_Status status;
        if (probeTwice(MPI_ANY_SOURCE, tag, comm, flag, status) != MPI_SUCCESS || !flag) return;
        int bytes = 0;
        if (MPI_Get_count(&status, MPI_BYTE, &bytes) != MPI_SUCCESS || bytes == MPI_UNDEFINED || bytes < 0) bytes = 0;
        try {
            if (scratch.size() < static_cast<std::size_t>(bytes)) scratch.resize(static_cast<std::size_t>(bytes));
        } catch (const std::bad_alloc&) {
            bytes = 0;
        }
        const int code = MPI_Recv(bytes > 0 ? scratch.data() : nullptr, bytes, MPI_BYTE, status.MPI_SOURCE,
                                  status.MPI_TAG, comm, &status);
        if (code != MPI_SUCCESS && !isTruncation(code)) return;
    }
}

}  // namespace QvMPI
}  // namespace Tavrix
