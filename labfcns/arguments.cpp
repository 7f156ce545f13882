// The argument rules of the lab functions and the reporting of failed
// communications.
#include <cstdint>
#include <cstring>
#include <limits>
#include <mpi.h>

#include <type_traits>

#include "comms/communicators.hpp"
#include "comms/host_string.hpp"
#include "gateway/base/arg_counts.hpp"
#include "gateway/base/failed_lab_exit.hpp"
#include "gateway/base/mpi_check.hpp"
#include "gateway/base/settings.hpp"
#include "host/ky.hpp"
#include "host/ut.hpp"
#include "labfcns/labfcns.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

constexpr const char* kInvalidTag = "kelmor:labFcns:invalidtag";
constexpr const char* kInvalidSource = "kelmor:labFcns:invalidsource";
constexpr const char* kWouldDeadlock = "kelmor:labFcns:woulddeadlock";
constexpr const char* kSourceNotIntOrAny =
    "The source for receive or probe must be either an integer or the string 'any'";

// -1 until read from MPI.
int tagUpperBound = -1;

// Asks MPI on the first call and keeps the answer in tagUpperBound, so later tag checks cost no
// MPI call until forgetTagUpperBound puts the -1 back.
int readTagUpperBound() {
    if (tagUpperBound == -1) {
        int* value = nullptr;
        int found = 0;
        // For this attribute MPI hands back a pointer to its own int, hence the address of a
        // pointer here. found stays 0 when the communicator carries no such attribute.
        const int code = MPI_Attr_get(getCommunicators()->getCommunicator(), MPI_TAG_UB, &value, &found);
        // All three tests must come before *value is read. kyErrMsgIdAndTxt does not return, so
        // nothing is stored after a failure and tagUpperBound keeps its -1.
        if (!found || code != 0 || value == nullptr) {
            kyErrMsgIdAndTxt(kInvalidTag, "%s", "Couldn't extract the MPI_TAG_UB property from the world communicator");
        }
        tagUpperBound = *value;
    }
    return tagUpperBound;
}

// Lab indices and tags are nearly always real double scalars holding an
// integer. Such a one is read here with the host's plainest calls; anything
// else (false) is left to the host's own integer tests, whose verdict on
// these values is the same.
bool readPlainIntScalar(const kyArray* input, int& value) {
    if (kyGetNumberOfElements(input) != 1 || kyGetClassID(input) != kyDOUBLE_CLASS || kyIsComplex(input) ||
        kyIsSparse(input)) {
        return false;
    }
    // The tests above leave one full, real double, so the data can be read as a single double.
    const double* data = static_cast<const double*>(kyGetData(input));
    if (data == nullptr) return false;
    const double element = *data;
    // Also false for NaN.
    if (!(element >= double(std::numeric_limits<int>::min()) && element <= double(std::numeric_limits<int>::max()))) {
        return false;
    }
    // The range test has to come first: converting a double outside the int range to int is
    // undefined in C++.
    const int integer = static_cast<int>(element);
    // Refuses fractions: 2.5 becomes 2, and 2.0 differs from 2.5, so value is left untouched and
    // the result is false.
    if (double(integer) != element) return false;
    value = integer;
    return true;
}

// An integer scalar's value, or false.
bool readIntScalar(const kyArray* input, int& value) {
    if (readPlainIntScalar(input, value)) return true;
    // The host's test guards kyGetScalarInt below, which is called on nothing that failed it.
    if (!kyIsIntScalar(input)) return false;
    value = kyGetScalarInt(input);
    return true;
}

// Returns a tag that has passed both the integer test and checkTag, so callers need no range check
// of their own.
int readTagInput(const kyArray* input) {
    int tag = 0;
    if (!readIntScalar(input, tag)) kyErrMsgIdAndTxt(kInvalidTag, "%s", "Tag value must be an integer");
    checkTag(tag);
    return tag;
}

// The optional tag input at prhs[index] when there is one, else the default 0
// (checked all the same).
int readOptionalTag(int nrhs, kyArray* prhs[], int index) {
    // index counts from 0, so an input is present when nrhs exceeds it: with index 2, a call with
    // three inputs has its tag at prhs[2].
    if (nrhs > index) return readTagInput(prhs[index]);
    // Checking 0 also reads the upper bound from MPI, so a bound that can't be read raises here
    // even when the user gave no tag.
    checkTag(0);
    return 0;
}

bool isCharArray(const kyArray* array) { return kyGetClassID(array) == kyCHAR_CLASS; }

// The LabRank of a 1-based lab index from the user: index - 1, computed in 64
// bits and clamped to the LabRank range, so that the lowest int index does
// not overflow (it is refused as out of range like any other bad index).
LabRank labRankFromIndex(std::int64_t index) {
    const std::int64_t rank = index - 1;
    // For example, index 3 gives rank 2, while the int index -2147483648 gives -2147483649 in 64
    // bits and is clamped back to -2147483648.
    if (rank < std::numeric_limits<LabRank>::min()) return std::numeric_limits<LabRank>::min();
    if (rank > std::numeric_limits<LabRank>::max()) return std::numeric_limits<LabRank>::max();
    return static_cast<LabRank>(rank);
}

// An empty array gives kNoLab, an integer scalar v gives v - 1; false for
// anything else.
bool readOptionalLab(const kyArray* input, LabRank& lab) {
    // Tested before the integer read, because [] is a valid answer here meaning no lab and not a
    // malformed scalar.
    if (kyIsEmpty(input)) {
        lab = kNoLab;
        return true;
    }
    int index = 0;
    if (readIntScalar(input, index)) {
        lab = labRankFromIndex(index);
        return true;
    }
    // Returning false instead of raising lets parseSendReceiveArgs choose a message that names the
    // input at fault.
    return false;
}

}  // namespace

// Makes the next tag check ask MPI again instead of using the kept bound.
void forgetTagUpperBound() { tagUpperBound = -1; }

// Both ends of the range are valid: with an upper bound of 32767, tags 0 and 32767 pass while -1
// and 32768 raise.
void checkTag(int tag) {
    const int upper = readTagUpperBound();
    if (tag < 0 || tag > upper) {
        kyErrMsgIdAndTxt(kInvalidTag, "The tag value %d is invalid - valid tags are in the range 0 <= tag <= %d", tag,
                         upper);
    }
}

// parseReceiveArgs checks every call against labReceive's counts, so the build must stop if
// labProbe's ever differ from them.
static_assert(argCounts::labProbe.maxOutputs == argCounts::labReceive.maxOutputs &&
                  argCounts::labProbe.minInputs == argCounts::labReceive.minInputs &&
                  argCounts::labProbe.maxInputs == argCounts::labReceive.maxInputs,
              "labProbe reads its arguments as labReceive does");

void parseReceiveArgs(int nlhs, kyArray* /*plhs*/[], int nrhs, kyArray* prhs[], LabRank& source, int& tag) {
    checkArgCounts(nlhs, nrhs, argCounts::labReceive);  // labProbe's are the same
    // These defaults stand for inputs that were not given: no inputs means any source and any tag.
    // The -1 never goes through checkTag, and raiseCommOutcome prints it as 'any'.
    source = kAnyLab;
    tag = -1;
    // The tag is read before the source, so when both are bad the user sees the tag's error.
    if (nrhs == 2) tag = readTagInput(prhs[1]);
    if (nrhs >= 1) {
        const kyArray* input = prhs[0];
        if (isCharArray(input)) {
            const HostString text(input);
            if (std::strncmp(text.get(), "any", 3) != 0) {
                kyErrMsgIdAndTxt(kInvalidSource, "%s", kSourceNotIntOrAny);
            }
        } else if (int value = 0; readIntScalar(input, value)) {
            // Only the lower end is checked here, as the number of labs is not known yet;
            // checkReceiveSource tests the upper end against the communicator set.
            if (value < 1)
                kyErrMsgIdAndTxt(kInvalidSource, "%s", "The source for receive or probe must be an integer >= 1");
            // value is at least 1 here, so the subtraction cannot overflow: lab 1 becomes rank 0.
            source = value - 1;
        } else {
            kyErrMsgIdAndTxt(kInvalidSource, "%s", kSourceNotIntOrAny);
        }
    }
}

// Raises for a receive or probe that could never complete, or whose source does not exist.
// operation is the wording put into the deadlock messages.
void checkReceiveSource(LabRank source, const char* operation, const LabCommunicatorsPtr& set) {
    const int numLabs = set->getNumLabs();
    if (source != kAnyLab) {
        // Tested before the range, so naming one's own lab is reported as a deadlock.
        if (source == set->getLabRank()) {
            kyErrMsgIdAndTxt(kWouldDeadlock, "Attempt to %s would cause deadlock: source == labindex", operation);
        }
        // Compared as the user's 1-based index: with 4 labs, ranks 0 to 3 pass and rank 4 is
        // refused.
        if (source + 1 < 1 || source + 1 > numLabs) {
            kyErrMsgIdAndTxt(kInvalidSource, "Source %d is out of range (valid range: 1 <= source <= %d)",
                             shownLabIndex(source), numLabs);
        }
    }
    // With a single lab a named source has already raised above, as itself or as out of range, so
    // this catches the 'any' source, which no other lab could satisfy.
    if (numLabs == 1) {
        kyErrMsgIdAndTxt(kWouldDeadlock, "Attempt to %s would cause deadlock: numlabs == 1", operation);
    }
}

namespace {

// The list storage of SendDestinations, kept between calls, and whether a
// call is using it.
bool keptListInUse = false;

// The vector is allocated once and never deleted, so it is still there during static destruction.
// Its fixed address is what the SendDestinations destructor compares with.
std::vector<LabRank>& keptList() {
    static std::vector<LabRank>* list = new std::vector<LabRank>();
    return *list;
}

}  // namespace

SendDestinations::~SendDestinations() {
    // Only the object that took the kept list gives it back; one that fell back to own_ must not
    // clear a list still in use elsewhere. The null test comes first, so an object with a single
    // destination never creates the kept list.
    if (list_ != nullptr && list_ == &keptList()) {
        // clear() leaves the vector's capacity alone, so the next call can fill the list without
        // allocating.
        list_->clear();
        keptListInUse = false;
    }
}

// Needs no list storage. first_ points into this very object, so the destinations are readable
// only while it stays alive at its address.
void SendDestinations::setOne(LabRank destination) {
    one_ = destination;
    first_ = &one_;
    count_ = 1;
}

LabRank* SendDestinations::setList(std::size_t count) {
    // The storage is chosen on the first call; a later call on the same object resizes what it
    // already holds.
    if (list_ == nullptr) {
        // If another object holds the kept list, this one uses its own vector. Setting the flag
        // afterwards changes nothing in that case, since it was already true.
        list_ = keptListInUse ? &own_ : &keptList();
        keptListInUse = true;
    }
    // Resizing may move the elements, so data() is read afterwards, and a pointer from an earlier
    // setList call may no longer be valid.
    list_->resize(count);
    first_ = list_->data();
    count_ = count;
    return list_->data();
}

void parseSendArgs(int nlhs, kyArray* /*plhs*/[], int nrhs, kyArray* prhs[], const kyArray*& data,
                   SendDestinations& destinations, int& tag) {
    checkArgCounts(nlhs, nrhs, argCounts::labSend);
    data = prhs[0];
    const kyArray* labs = prhs[1];
    int lab = 0;
    // The common single destination is tried first and avoids the list altogether.
    if (readPlainIntScalar(labs, lab)) {
        destinations.setOne(labRankFromIndex(lab));
    } else if (kyIsIntVector(labs)) {
        // The lab indices are read straight into the list, then made LabRanks
        // in place.
        static_assert(std::is_same<LabRank, int>::value, "lab indices are read as int");
        const kySize n = kyGetNumberOfElements(labs);
        LabRank* list = destinations.setList(n);
        // Relies on setList having sized the list to n elements, since the indices are written
        // straight into it.
        kyArgMustBeInts(labs, static_cast<int>(n), list);
        // Turns [2 4 5] into [1 3 4]. Ranges are not judged here: an index of 0 becomes -1 and is
        // left to checkDestination.
        for (kySize i = 0; i < n; ++i) list[i] = labRankFromIndex(list[i]);
    } else if (!kyIsEmpty(labs)) {
        // An empty input that passed neither test above skips this error and leaves destinations
        // as the caller handed it in.
        kyErrMsgIdAndTxt("kelmor:labSend:sendfailed", "%s", "labSend destination must be a vector of numeric values");
    }
    tag = readOptionalTag(nrhs, prhs, 2);
}

void checkDestination(LabRank destination, const LabCommunicatorsPtr& set) {
    const int numLabs = set->getNumLabs();
    // With 4 labs, ranks 0 to 3 pass. kAnyLab is refused outright, because a send needs a definite
    // receiver.
    if (destination != kAnyLab && destination + 1 >= 1 && destination + 1 <= numLabs) {
        if (destination == set->getLabRank()) {
            kyErrMsgIdAndTxt("kelmor:labSend:baddestination",
                             "Destination (%d) is same as source, would cause deadlock", shownLabIndex(destination));
        }
    } else {
        kyErrMsgIdAndTxt("kelmor:labSend:baddestination",
                         "Destination %d is out of range (valid range: 1 <= destination <= %d)",
                         shownLabIndex(destination), numLabs);
    }
}

void checkDestinations(const SendDestinations& destinations, const LabCommunicatorsPtr& set) {
    // The first bad destination raises, so later ones are not looked at; an empty list passes.
    for (LabRank destination : destinations) checkDestination(destination, set);
}

void parseSendReceiveArgs(int nlhs, kyArray* /*plhs*/[], int nrhs, kyArray* prhs[], LabRank& destination,
                          LabRank& source, int& tag) {
    checkArgCounts(nlhs, nrhs, argCounts::labSendReceive);
    // Both labs are read before either error is raised; if both are bad, the destination's is the
    // one reported.
    const bool destinationOk = readOptionalLab(prhs[0], destination);
    const bool sourceOk = readOptionalLab(prhs[1], source);
    if (!destinationOk) {
        kyErrMsgIdAndTxt("kelmor:labSendReceive:badLab", "%s",
                         "Destination for labSendReceive must be a scalar integer or []");
    }
    if (!sourceOk) {
        kyErrMsgIdAndTxt("kelmor:labSendReceive:badLab", "%s",
                         "Source for labSendReceive must be a scalar integer or []");
    }
    // The tag is the fourth input, after the two labs and prhs[2], which is not read here.
    tag = readOptionalTag(nrhs, prhs, 3);
}

// Checks the type of the input and converts it, so 3 gives rank 2. The range needs the
// communicator set and is left to checkBroadcastRoot.
LabRank parseBroadcastRoot(const kyArray* rootInput) {
    int root = 0;
    if (!readIntScalar(rootInput, root)) {
        kyErrMsgIdAndTxt("kelmor:labBroadcast:broadcastfailed", "%s", "Broadcast sender lab must be an integer value");
    }
    return labRankFromIndex(root);
}

void checkBroadcastRoot(LabRank root, const LabCommunicatorsPtr& set) {
    const int numLabs = set->getNumLabs();
    if (root != kAnyLab && root + 1 >= 1 && root + 1 <= numLabs) return;
    kyErrMsgIdAndTxt("kelmor:labBroadcast:invalidroot",
                     "Broadcast sender lab %d is out of range (valid range: 1 <= root <= %d)", shownLabIndex(root),
                     numLabs);
}

// Turns a failed communication into a host error and never returns. The steps with side effects
// come first, since nothing after a raise would run.
[[noreturn]] void raiseCommOutcome(const LabCommunicatorsPtr& set, const CommOutcome& outcome, const char* phrase,
                                   bool noPeer, LabRank peer, int tag) {
    if (outcome.reason == WaitTimedOut) noteCommunicationFailure();  // MPI's errors: mpiCheck
    // With no reason recorded, the failure is MPI's own and its error code decides the message.
    if (outcome.reason == None) mpiCheck(outcome.mpiError, "default:mpi:error");

    if (outcome.reason == Deadlock || outcome.reason == PeerIdle || outcome.reason == UserInterrupt ||
        outcome.reason == WaitTimedOut) {
        // The checker may be null, hence the test. This lab must be marked idle before the raise
        // below leaves the function.
        if (ErrorChecking* checker = set->getErrorChecking()) checker->setIdle();
    }
    const char* cause = "Communication interrupted";
    // Declared outside the switch because cause points into it until the final message is
    // formatted. The longest text, with an 11-character number, takes 54 bytes including the NUL.
    char timedOutCause[80];
    switch (outcome.reason) {
        // This case and the next have complete messages of their own; they need no break because
        // the raise does not return.
        case SelfIdle:
            kyErrMsgIdAndTxt("kelmor:idleCheck", "%s",
                             "This lab is in the idle state and no further communication is possible\n"
                             "until the idle state is reset. The idle state will be reset either\n"
                             "at the end of the current SPMD block, before the next P>> prompt \n"
                             "in PMODE, or at the end of a parallel job.");
        case InForDrange:
            kyErrMsgIdAndTxt("kelmor:labFcns:commsinfordrange", "%s",
                             "MPI communications cannot be performed within a for-drange loop");
        case Deadlock:
            cause = "Deadlock detected";
            break;
        case PeerIdle:
            cause = "The other lab became idle";
            break;
        case UserInterrupt:
            cause = "User interrupt detected";
            break;
        case WaitTimedOut:
            // The limit the wait read: only the host's thread changes it, and it
            // has not run host code since.
            utSNprintf(timedOutCause, sizeof timedOutCause, "No communication completed within %d seconds",
                       getMpiWaitTimeoutInSeconds());
            cause = timedOutCause;
            break;
        default:
            break;
    }
    constexpr const char* kInterrupted = "kelmor:labFcns:comminterrupted";
    // A verdict on waits of every kind names this lab's call and what the
    // labs it waits for are in.
    if (outcome.reason == Deadlock && !boardVerdictText().empty()) {
        kyErrMsgIdAndTxt(kInterrupted, "A communication mismatch error was encountered:\n%s during %s", cause,
                         boardVerdictText().c_str());
    }
    // Calls without a single partner stop here, so their peer and tag values are never shown.
    if (noPeer) {
        kyErrMsgIdAndTxt(kInterrupted, "A communication mismatch error was encountered:\n%s during %s", cause, phrase);
    }
    char tagText[32];
    if (tag == -1) {
        utSNprintf(tagText, sizeof tagText, "%s", "(tag: 'any')");
    } else {
        utSNprintf(tagText, sizeof tagText, "(tag: %d)", tag);
    }
    if (peer == kAnyLab) {
        kyErrMsgIdAndTxt(kInterrupted, "A communication mismatch error was encountered:\n%s during %s any source %s",
                         cause, phrase, tagText);
    }
    kyErrMsgIdAndTxt(kInterrupted, "A communication mismatch error was encountered:\n%s during %s lab %d %s", cause,
                     phrase, shownLabIndex(peer), tagText);
}

}  // namespace QvMPI
}  // namespace Tavrix
