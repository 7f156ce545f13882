/*
 * Settles the thread level to request from MPI and, once MPI has answered, compares it with the
 * level granted. A level comes from a program's call or from the environment text, which is parsed
 * to a number; both end in setRequestedThreadLevel. The call must come before
 * takeThreadLevelFromEnvironment to override the environment, and the warning makes sense only
 * after initialisation.
 */
#include "front/thread_level.hpp"

#include <mpi.h>

#include <atomic>
#include <cctype>
#include <cstdlib>
#include <string>

#include "gateway/binding/mpi_binding.hpp"
#include "host/ky.hpp"
#include "qvmpi/gateway.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

// Set once a program asked for a level itself; the environment then has no say.
std::atomic<bool> levelSetByCall{false};

struct LevelWord {
    const char* word;
    int level;
};

const LevelWord kLevelWords[] = {
    {"single", MPI_THREAD_SINGLE},         {"funneled", MPI_THREAD_FUNNELED}, {"serialized", MPI_THREAD_SERIALIZED},
    {"multiple", MPI_THREAD_MULTIPLE},     {"0", MPI_THREAD_SINGLE},          {"1", MPI_THREAD_FUNNELED},
    {"2", MPI_THREAD_SERIALIZED},          {"3", MPI_THREAD_MULTIPLE},
};

// The level a text names, or -1.
int parseLevel(const char* text) {
    std::string word;
    for (const char* c = text; *c; ++c) word += static_cast<char>(std::tolower(static_cast<unsigned char>(*c)));
    const std::string prefix = "mpi_thread_";
    // The prefix is dropped once, after lowering the case: "MPI_THREAD_Multiple" becomes
    // "multiple", and "mpi_thread_2" becomes "2", so it gives MPI_THREAD_SERIALIZED. A word
    // shorter than the prefix just compares unequal.
    if (word.compare(0, prefix.size(), prefix) == 0) word.erase(0, prefix.size());
    for (const LevelWord& entry : kLevelWords)
        if (word == entry.word) return entry.level;
    return -1;
}

}  // namespace

const char* threadLevelName(int level) {
    switch (level) {
        case MPI_THREAD_SINGLE:
            return "MPI_THREAD_SINGLE";
        case MPI_THREAD_FUNNELED:
            return "MPI_THREAD_FUNNELED";
        case MPI_THREAD_SERIALIZED:
            return "MPI_THREAD_SERIALIZED";
        case MPI_THREAD_MULTIPLE:
            return "MPI_THREAD_MULTIPLE";
        default:
            return "none";
    }
}

void takeThreadLevelFromEnvironment() {
    if (levelSetByCall) return;
    const char* text = std::getenv("QVMPI_THREAD_LEVEL");
    if (text == nullptr || *text == '\0') return;
    const int level = parseLevel(text);
    if (level < 0) {
        kyErrMsgIdAndTxt("kelmor:mpiInit:badthreadlevel",
                         "QVMPI_THREAD_LEVEL is \"%s\"; it must be single, funneled, serialized or multiple", text);
    }
    setRequestedThreadLevel(level);
}

void warnIfThreadLevelNotGranted() {
    const int provided = providedThreadLevel();
    const int requested = requestedThreadLevel();
    // The MPI standard orders the levels from SINGLE up to MULTIPLE, so a plain comparison tells
    // whether less was granted.
    if (provided >= requested) return;
    kyWarningMsgIdAndTxt("kelmor:mpiInit:threadlevel", "MPI provided %s where %s was asked for",
                         threadLevelName(provided), threadLevelName(requested));
}

}  // namespace QvMPI
}  // namespace Tavrix

int qvmpiSetThreadLevel(int level) {
    // A refused level returns before the flag is set, so the environment can still choose.
    if (!Tavrix::QvMPI::setRequestedThreadLevel(level)) return MPI_ERR_ARG;
    Tavrix::QvMPI::levelSetByCall = true;
    return MPI_SUCCESS;
}
