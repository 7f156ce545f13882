// mpigateway: the host's control channel into the library. The first input
// is a command word, the rest are that command's arguments.
#include <mpi.h>

#include <cstring>
#include <string>

#include "checking/checking.hpp"
#include "comms/host_string.hpp"
#include "comms/lab_communicators.hpp"
#include "comms/ports.hpp"
#include "comms/reorder.hpp"
#include "front/commands.hpp"
#include "front/entry_points.hpp"
#include "front/thread_level.hpp"
#include "gateway/base/mpi_check.hpp"
#include "gateway/binding/mpi_binding.hpp"
#include "host/ky.hpp"
#include "logging/logging.hpp"
#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

constexpr const char* kBadArg = "kelmor:mpigateway:badarg";

// A word and the code it selects. The word is compared as a prefix, so its length decides how much
// of the caller's text counts.
struct CommandEntry {
    const char* word;
    GatewayCommand code;
};

// Tried in this order; a text selects the first word it begins with.
const CommandEntry kCommands[] = {
    {"abort", GatewayCommand::Abort},
    {"openport", GatewayCommand::OpenPort},
    {"servaccept", GatewayCommand::ServAccept},
    {"clientconn", GatewayCommand::ClientConn},
    {"dddon", GatewayCommand::DddOn},
    {"dddoff", GatewayCommand::DddOff},
    {"logon", GatewayCommand::LogOn},
    {"logoff", GatewayCommand::LogOff},
    {"logprof", GatewayCommand::LogProf},
    {"logfname", GatewayCommand::LogFname},
    {"logstdout", GatewayCommand::LogStdout},
    {"logcmdwindow", GatewayCommand::LogCmdWindow},
    {"desiredlabordering", GatewayCommand::DesiredLabOrdering},
    {"setidle", GatewayCommand::SetIdle},
    {"setrunning", GatewayCommand::SetRunning},
    {"progress", GatewayCommand::Progress},
    {"threadlevel", GatewayCommand::ThreadLevel},
};

bool isChar(const kyArray* array) { return kyGetClassID(array) == kyCHAR_CLASS; }

// "servaccept" and "clientconn": the port name and the count.
void checkPortArguments(int nrhs, kyArray* prhs[]) {
    // nrhs counts the command word as well, so 3 means the word, the port name and the count. The
    // check comes before either argument is converted.
    if (nrhs != 3 || !isChar(prhs[1]) || !kyIsIntScalar(prhs[2])) {
        kyErrMsgIdAndTxt("kelmor:mpigateway:openportfailed", "Invalid arguments for MPI communicator manipulation");
    }
}

// The error checker of the current set; sets without labs (NULL, or any set
// between sessions) have none, and the idle state means nothing there.
ErrorChecking& currentErrorChecking(const char* command) {
    // Looked up afresh on each call, because the current set can change between commands. The
    // dereference at the end relies on the error call not returning.
    ErrorChecking* checking = getCurrentLabCommunicators()->getErrorChecking();
    if (checking == nullptr) {
        kyErrMsgIdAndTxt("kelmor:mpigateway:nolabs",
                         "\"%s\" needs a current lab communicator set with labs; the current set has none", command);
    }
    return *checking;
}

// Keeps MPI's progress engine turning for a second.
void progress() {
    // MPI_Wtime counts in seconds. The loop polls without sleeping and runs until the deadline,
    // even when a message is found at once.
    const double deadline = MPI_Wtime() + 1.0;
    while (MPI_Wtime() < deadline) {
        int flag = 0;
        // A probe only looks: a message it finds stays queued for a later receive, so flag is left
        // unread.
        MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &flag, MPI_STATUS_IGNORE);
    }
}

}  // namespace

// Compares only as many characters as the table word has, case included: "logon now" gives LogOn,
// while "log" and an empty text give NoMatch. No word now begins with another, so the order
// decides nothing yet; a longer word such as "logonly" would have to stand before "logon" to be
// reachable.
GatewayCommand lookUpGatewayCommand(const char* text) {
    for (const CommandEntry& entry : kCommands) {
        if (std::strncmp(text, entry.word, std::strlen(entry.word)) == 0) return entry.code;
    }
    return GatewayCommand::NoMatch;
}

// Turns the first input into a command code, then runs that command in the switch. Each command
// checks its own further inputs, and several, such as "logon" and "progress", ignore extra ones.
// Only "openport" and "threadlevel" write to plhs.
void mpigateway(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    if (nrhs < 1 || !isChar(prhs[0]))
        kyErrMsgIdAndTxt(kBadArg, "The first argument to mpigateway must be a char array");
    GatewayCommand command;
    {
        // The text lives only in this block, and just the code is carried on to the switch. The
        // unknown-word error is raised in here because its message still needs the text.
        HostString text(prhs[0]);
        command = lookUpGatewayCommand(text.get());
        if (command == GatewayCommand::NoMatch) {
            kyErrMsgIdAndTxt(kBadArg, "UNKNOWN command \"%s\" supplied to mpigateway", text.get());
        }
    }

    switch (command) {
        case GatewayCommand::Abort:
            MPI_Abort(MPI_COMM_WORLD, 42);
            break;
        case GatewayCommand::OpenPort:
            plhs[0] = kyCreateString(openPort().c_str());
            break;
        case GatewayCommand::ServAccept:
        case GatewayCommand::ClientConn: {
            checkPortArguments(nrhs, prhs);
            HostString port(prhs[1]);
            const int count = kyGetScalarInt(prhs[2]);
            if (command == GatewayCommand::ServAccept) {
                acceptConnections(port.get(), count);
            } else {
                connectToPort(port.get(), count);
            }
            break;
        }
        case GatewayCommand::DddOn:
            // The setter takes the disabled state, so "dddon" passes 0 and "dddoff" passes 1.
            setDeadlockDetectionDisabled(0);
            break;
        case GatewayCommand::DddOff:
            setDeadlockDetectionDisabled(1);
            break;
        case GatewayCommand::LogOn:
            getLogger()->setEnabled(true);
            break;
        case GatewayCommand::LogOff:
            getLogger()->setEnabled(false);
            break;
        case GatewayCommand::LogProf:
            logToProfiler();
            break;
        case GatewayCommand::LogFname: {
            if (nrhs != 2 || !isChar(prhs[1])) {
                kyErrMsgIdAndTxt(kBadArg, "Unexpected arguments when setting logging to a file");
            }
            HostString path(prhs[1]);
            logToFile(path.get());
            break;
        }
        case GatewayCommand::LogStdout:
            logToStdout();
            break;
        case GatewayCommand::LogCmdWindow:
            logToCmdWindow();
            break;
        case GatewayCommand::DesiredLabOrdering:
            // With the command word counted, exactly one argument is left, the ordering. It is
            // handed on as a host array, with no type check here.
            if (nrhs > 2) kyErrMsg(kyTooManyInputs);
            if (nrhs < 2) kyErrMsg(kyNotEnoughInputs);
            reorderLabs(prhs[1]);
            break;
        case GatewayCommand::SetIdle:
            currentErrorChecking("setidle").setIdle();
            break;
        case GatewayCommand::SetRunning:
            // Called only for its check: without labs it raises the error before returnToRunning
            // is reached.
            currentErrorChecking("setrunning");
            mpiCheck(returnToRunning());
            break;
        case GatewayCommand::Progress:
            progress();
            break;
        case GatewayCommand::ThreadLevel: {
            // The level MPI granted, as a number and by name.
            if (nrhs > 1) kyErrMsg(kyTooManyInputs);
            const int level = providedThreadLevel();
            plhs[0] = kyCreateDoubleScalar(level);
            // The name is created only when the caller asks for a second output, since plhs has no
            // slot for it otherwise.
            if (nlhs > 1) plhs[1] = kyCreateString(threadLevelName(level));
            break;
        }
        // An unknown word has already raised its error above; the case keeps every enumerator
        // named in the switch.
        case GatewayCommand::NoMatch:
            break;
    }
}

}  // namespace QvMPI
}  // namespace Tavrix
