#include "gateway/base/mpi_check.hpp"

#include <mpi.h>

#include "gateway/base/failed_lab_exit.hpp"
#include "host/ky.hpp"

namespace Tavrix {
namespace QvMPI {

const char* mpiErrorText(int code, char* buffer) {
    buffer[0] = '\0';
    int length = 0;
    if (MPI_Error_string(code, buffer, &length) != 0 || buffer[0] == '\0') {
        // Without a bound implementation there is no text to be had.
        buffer[0] = '\0';
    }
    return buffer;
}

void mpiCheck(int code, const char* identifier) {
    if (code == 0) return;
    noteCommunicationFailure();
    char text[kMpiErrorTextLength];
    mpiErrorText(code, text);
    kyErrMsgIdAndTxt(identifier, "MPI Communication Error: %s", text);
}

}  // namespace QvMPI
}  // namespace Tavrix
