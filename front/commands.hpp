// The mpigateway command table (mpigateway itself is declared with the other
// lab functions in front/entry_points.hpp).
#ifndef QVMPI_FRONT_COMMANDS_HPP
#define QVMPI_FRONT_COMMANDS_HPP

namespace Tavrix {
namespace QvMPI {

enum class GatewayCommand : int {
    Abort = 0,
    OpenPort = 1,
    ServAccept = 2,
    ClientConn = 3,
    DddOn = 4,
    DddOff = 5,
    LogOn = 6,
    LogOff = 7,
    LogProf = 8,
    LogFname = 9,
    LogStdout = 10,
    LogCmdWindow = 11,
    DesiredLabOrdering = 12,
    SetIdle = 13,
    SetRunning = 14,
    Progress = 15,
    NoMatch = 16,  // the text begins with no command word
    // Extensions, after the specified codes.
    ThreadLevel = 17,
};

// The first command whose word the text begins with, or NoMatch.
GatewayCommand lookUpGatewayCommand(const char* text);

}  // namespace QvMPI
}  // namespace Tavrix

#endif
