// mpiCommManip: the built-in through which programs query, create, choose and
// free lab communicator sets. Sets are named to the host by their handle, a
// uint64 scalar; WORLD and SELF can also be named 'world' and 'self'.
#include <mpi.h>

#include <cinttypes>
#include <cstring>
#include <strings.h>

#include "comms/host_string.hpp"
#include "comms/lab_communicators.hpp"
#include "gateway/base/arg_counts.hpp"
#include "comms/comm_manip.hpp"
#include "host/mpihost.hpp"
#include "host/ut.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

// The identifiers do not follow the kind of fault alone: an unknown handle raises kBadHandle from
// isNull and select, but kBadArgs from free.
constexpr const char* kBadType = "kelmor:comms:badType";
constexpr const char* kBadArgs = "kelmor:comms:badArgs";
constexpr const char* kBadHandle = "kelmor:comms:badHandle";

// The data pointer is tested as well, because handleValue reads through it unchecked.
bool isHandleArray(const kyArray* array) {
    return kyGetClassID(array) == kyUINT64_CLASS && kyGetNumberOfElements(array) == 1 && kyGetData(array) != nullptr;
}

// Callers must have passed array through isHandleArray first; nothing is tested here.
SetHandle handleValue(const kyArray* array) { return *static_cast<const std::uint64_t*>(kyGetData(array)); }

SetHandle readHandle(const kyArray* array) {
    if (!isHandleArray(array)) kyErrMsgIdAndTxt(kBadType, "Parameter must be of type uint64");
    return handleValue(array);
}

kyArray* createHandle(SetHandle handle) {
    kyArray* result = kyCreateNumericScalar(kyUINT64_CLASS, kyREAL);
    *static_cast<std::uint64_t*>(kyGetData(result)) = handle;
    return result;
}

// SELF or WORLD when text starts with "self" or "world", ignoring case.
bool handleOfName(const char* text, SetHandle& handle) {
    // Only the first four characters count, so "Selfish" names SELF too, while "sel" does not.
    // When neither name matches, handle keeps the caller's value.
    if (strncasecmp(text, "self", 4) == 0) {
        handle = kSelfSet;
        return true;
    }
    if (strncasecmp(text, "world", 5) == 0) {
        handle = kWorldSet;
        return true;
    }
    return false;
}

[[noreturn]] void refuseInvalidSet() { kyErrMsgIdAndTxt(kBadHandle, "You asked for an invalid communicator set."); }

void queryState(kyArray* plhs[]) { plhs[0] = createHandle(getLabCommunicatorSet()->getCurrentHandle()); }

// Answers false for an argument of an unsuitable type instead of raising. A handle is looked up in
// the registry, but a name is judged by its spelling alone. The NULL set stays registered, so its
// handle counts as valid.
void isValid(kyArray* plhs[], const kyArray* argument) {
    bool valid = false;
    if (isHandleArray(argument)) {
        valid = getLabCommunicatorSet()->isValidHandle(handleValue(argument));
    } else if (kyGetClassID(argument) == kyCHAR_CLASS) {
        HostString name(argument);
        SetHandle handle = kNullSet;
        valid = handleOfName(name.get(), handle);
    }
    plhs[0] = kyCreateLogicalScalar(valid);
}

void isNull(kyArray* plhs[], const kyArray* argument) {
    const SetHandle handle = readHandle(argument);
    LabCommunicatorSet* sets = getLabCommunicatorSet();
    // getSet falls back to the NULL set for an unknown handle, so without this test such a handle
    // would be reported as null instead of refused.
    if (!sets->isValidHandle(handle)) refuseInvalidSet();
    plhs[0] = kyCreateLogicalScalar(sets->getSet(handle)->getHeaderComm() == MPI_COMM_NULL);
}

void select(kyArray* plhs[], const kyArray* argument) {
    LabCommunicatorSet* sets = getLabCommunicatorSet();
    // Read before setCurrent changes it: with WORLD current, selecting 'self' returns WORLD's
    // handle, which the program can pass back later to restore it.
    plhs[0] = createHandle(sets->getCurrentHandle());
    SetHandle handle = kNullSet;
    if (kyGetClassID(argument) == kyCHAR_CLASS) {
        HostString name(argument);
        if (!handleOfName(name.get(), handle)) {
            kyErrMsgIdAndTxt(kBadHandle, "You asked for an invalid communicator set by name \"%s\".", name.get());
        }
    } else {
        handle = readHandle(argument);
    }
    // Needed for names too, since a name resolves without a registry lookup. setCurrent silently
    // ignores an unknown handle, so the selection would otherwise seem to have worked.
    if (!sets->isValidHandle(handle)) refuseInvalidSet();
    if (handle == kNullSet || sets->getSet(handle)->getHeaderComm() == MPI_COMM_NULL) {
        kyErrMsgIdAndTxt(kBadHandle, "You asked for the NULL communicator set. That is not allowed.");
    }
    sets->setCurrent(handle);
}

void split(kyArray* plhs[], const kyArray* colorArgument, const kyArray* keyArgument) {
    if (!kyIsIntScalar(colorArgument) || !kyIsIntScalar(keyArgument)) {
        kyErrMsgIdAndTxt(kBadArgs, "mpiCommManip( 'split' ) requires two integers: color and key");
    }
    const int color = kyGetScalarInt(colorArgument);
    const int key = kyGetScalarInt(keyArgument);
    LabCommunicatorSet* sets = getLabCommunicatorSet();
    SetHandle result = kNullSet;
    // Collective over the current set: each of its labs must call split. With four labs giving
    // colors 0, 0, 1, 1, two sets of two labs result. A negative color joins no set and yields the
    // NULL handle. The new set is not made current, and its handle comes from a per-process
    // counter, so it has meaning only on this lab.
    sets->split(sets->getCurrentHandle(), color, key, result);
    plhs[0] = createHandle(result);
}

void freeSet(const kyArray* argument) {
    const SetHandle handle = readHandle(argument);
    LabCommunicatorSet* sets = getLabCommunicatorSet();
    // The handle is printed as the 64-bit value it is.
    if (!sets->isValidHandle(handle)) {
        kyErrMsgIdAndTxt(kBadArgs, "You supplied an invalid communicator key: %" PRIu64, handle);
    }
    // deleteSet refuses the current set as well as WORLD, SELF and NULL. The release waits for the
    // set's other labs, so they must free it as well.
    sets->deleteSet(handle);
}

// With one output the handles come back as a row in ascending order, the order of the registry's
// map; otherwise each set is printed.
void debug(int nlhs, kyArray* plhs[]) {
    LabCommunicatorSet* sets = getLabCommunicatorSet();
    const std::vector<SetHandle> handles = sets->getHandles();
    if (nlhs == 1) {
        kyArray* list = kyCreateNumericMatrix_730(1, handles.size(), kyUINT64_CLASS, kyREAL);
        if (!handles.empty()) {
            std::memcpy(kyGetData(list), handles.data(), handles.size() * sizeof(SetHandle));
        }
        plhs[0] = list;
        return;
    }
    for (SetHandle handle : handles) {
        LabCommunicatorsPtr set = sets->getSet(handle);
        // Ranks count from 0 here, unlike labindex: the second of four labs prints 1/4.
        utPrintf("%" PRIu64 ": %d/%d\n", handle, set->getLabRank(), set->getNumLabs());
    }
}

// A new action needs a value here, a row in kActions and a case in mpiCommManip's switch.
enum class Action { QueryState, IsValid, IsNull, Select, Split, Free, Debug };

struct ActionEntry {
    const char* name;
    Action action;
    int arguments;  // -1: any
};

const ActionEntry kActions[] = {
    {"queryState", Action::QueryState, 0}, {"isValid", Action::IsValid, 1}, {"isNull", Action::IsNull, 1},
    {"select", Action::Select, 1},         {"split", Action::Split, 2},     {"free", Action::Free, 1},
    {"debug", Action::Debug, -1},
};

}  // namespace

void mpiCommManip(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    checkArgCounts(nlhs, nrhs, argCounts::mpiCommManip);
    if (kyGetClassID(prhs[0]) != kyCHAR_CLASS) {
        kyErrMsgIdAndTxt(kBadType, "The first argument to mpiCommManip must be an action string");
    }
    if (!mpiInitialized()) {
        kyErrMsgIdAndTxt("kelmor:comms:MpiNotInitialized", "mpiCommManip called before mpiInit has been called");
    }

    const ActionEntry* entry = nullptr;
    {
        // The block frees the action text before the action runs; entry stays usable because it
        // points into the static table.
        HostString action(prhs[0]);
        for (const ActionEntry& candidate : kActions) {
            if (strcasecmp(action.get(), candidate.name) == 0) {
                entry = &candidate;
                break;
            }
        }
        if (entry == nullptr) kyErrMsgIdAndTxt(kBadArgs, "Unrecognised action: \"%s\"", action.get());
    }
    // The action name is not counted: split with color and key has nrhs 3, so 2 is checked against
    // exactly 2. This is what lets the cases below read prhs[1] and prhs[2].
    if (entry->arguments >= 0) checkArgCounts(nlhs, 1, nrhs - 1, entry->arguments, entry->arguments);

    switch (entry->action) {
        case Action::QueryState:
            queryState(plhs);
            break;
        case Action::IsValid:
            isValid(plhs, prhs[1]);
            break;
        case Action::IsNull:
            isNull(plhs, prhs[1]);
            break;
        case Action::Select:
            select(plhs, prhs[1]);
            break;
        case Action::Split:
            split(plhs, prhs[1], prhs[2]);
            break;
        case Action::Free:
            freeSet(prhs[1]);
            break;
        case Action::Debug:
            debug(nlhs, plhs);
            break;
    }
}

}  // namespace QvMPI
}  // namespace Tavrix
