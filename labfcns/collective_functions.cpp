// The array collectives' front ends (an extension beside the nine lab
// functions): labReduce, labAllReduce, labGather, labAllGather and
// labScatter. Each reads its arguments without raising, so that a lab whose
// arguments are bad still takes part in the agreement step and every lab
// learns of the refusal; then it raises, on every lab, after the method has
// returned. Argument counts are checked first, as in every lab function.
#include <cstdint>
#include <cstring>
#include <string>
#include <utility>

#include "comms/host_string.hpp"
#include "gateway/base/arg_counts.hpp"
#include "labfcns/lab_functions.hpp"
#include "host/mpihost.hpp"
#include "labfcns/labfcns.hpp"
#include "logging/logging.hpp"
#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

// Indexed by the numeric value of ReduceOp, so the names must stay in the enum's order from Sum to
// Or. The first slot is a filler that parseOp's loop skips.
const char* const kOpNames[] = {"", "sum", "prod", "max", "min", "and", "or"};

const char* classWord(kyClassID classId) {
    static const char* const words[] = {"unknown", "cell",   "struct", "logical", "char",           "void",
                                        "double",  "single", "int8",   "uint8",   "int16",          "uint16",
                                        "int32",   "uint32", "int64",  "uint64",  "function_handle"};
    // The object class is answered before the table, which has no word for it.
    if (classId == kyOBJECT_CLASS) return "object";
    // The words must follow the order of the class IDs up to kyFUNCTION_CLASS. The bounds test
    // keeps an ID outside that range from reading past the table.
    return classId >= 0 && classId <= kyFUNCTION_CLASS ? words[classId] : "unknown";
}

// "complex double", "sparse logical", "cell", ...
std::string describeValue(const kyArray* value) {
    std::string text;
    if (kyIsSparse(value)) text += "sparse ";
    if (kyIsComplex(value)) text += "complex ";
    return text + classWord(kyGetClassID(value));
}

// What a lab function's arguments said, refusal included.
struct ParsedCall {
    // The part handed to the collective's run; the texts beside it serve this lab's own messages.
    CollectiveCall call;
    std::string opText;  // as given, for messages
    std::string refusalMessage;
    // Null until refuse sets it to a string literal, so it may be read only once a refusal is
    // recorded.
    const char* refusalName = nullptr;  // the identifier's last part
};

// Records a refusal instead of raising it, so this lab still reaches the agreement step. The error
// itself comes later from raiseRefusal.
void refuse(ParsedCall& parsed, CollectiveRefusal refusal, const char* name, std::string message) {
    // For example, labReduce with an unknown operation and a root of 0 reports the operation,
    // because parseOp runs before parseRoot.
    if (parsed.call.refusal != CollectiveRefusal::None) return;  // the first refusal found stands
    parsed.call.refusal = refusal;
    parsed.refusalName = name;
    parsed.refusalMessage = std::move(message);
}

// Sets call.op for a function handle or a known name. On a refusal call.op is left as it was,
// which collective() uses to skip its class check.
void parseOp(ParsedCall& parsed, const kyArray* input) {
    if (kyGetClassID(input) == kyFUNCTION_CLASS) {
        parsed.call.op = ReduceOp::Function;
        // Stores the pointer to the caller's input and makes no copy, so the input must outlive
        // the call.
        parsed.call.function = input;
        parsed.opText = "function handle";
        return;
    }
    if (kyGetClassID(input) == kyCHAR_CLASS) {
        const HostString text(input);
        parsed.opText = text.get();
        // The host's text ends at a NUL character: a name followed by
        // anything (a NUL and more text, or a second row) is no name.
        const bool isWholeName = kyGetNumberOfElements(input) == kySize(parsed.opText.size());
        if (!isWholeName) {
            refuse(parsed, CollectiveRefusal::UnknownOp, "unknownop",
                   "Unknown operation: the text holds " + std::to_string(kyGetNumberOfElements(input)) +
                       " characters, of which a NUL character ends '" + parsed.opText +
                       "'; use 'sum', 'prod', 'max', 'min', 'and', 'or' or a function handle");
            return;
        }
        for (int op = int(ReduceOp::Sum); op <= int(ReduceOp::Or); ++op) {
            // The match is exact and case matters, so 'Sum' finds no name and falls through to the
            // refusal.
            if (parsed.opText == kOpNames[op]) {
                parsed.call.op = ReduceOp(op);
                return;
            }
        }
        refuse(parsed, CollectiveRefusal::UnknownOp, "unknownop",
               "Unknown operation '" + parsed.opText +
                   "': use 'sum', 'prod', 'max', 'min', 'and', 'or' or a function handle");
        return;
    }
    refuse(parsed, CollectiveRefusal::UnknownOp, "unknownop",
           "The operation must be 'sum', 'prod', 'max', 'min', 'and', 'or' or a function handle");
}

// A null input means the user gave no root, and call.root keeps its initial value.
void parseRoot(ParsedCall& parsed, const kyArray* input, int numLabs) {
    if (input == nullptr) return;  // lab 1
    if (!kyIsIntScalar(input)) {
        refuse(parsed, CollectiveRefusal::BadRoot, "invalidroot", "The root lab must be an integer value");
        return;
    }
    const int root = kyGetScalarInt(input);
    // With 4 labs, roots 1 to 4 pass and are stored as 0 to 3. With no labs every given root is
    // refused, but runCollective raises its own error for that set first.
    if (root < 1 || root > numLabs) {
        refuse(parsed, CollectiveRefusal::BadRoot, "invalidroot",
               "The root lab " + std::to_string(root) +
                   " is out of range (valid range: 1 <= root <= " + std::to_string(numLabs) + ")");
        return;
    }
    parsed.call.root = root - 1;
}

// Gives the short wording used on labs that did not refuse the call themselves. The default text
// is the one for BadScatterCell.
const char* refusalReason(CollectiveRefusal refusal) {
    switch (refusal) {
        case CollectiveRefusal::UnknownOp:
            return "unknown operation";
        case CollectiveRefusal::BadRoot:
            return "root lab out of range";
        case CollectiveRefusal::BadClass:
            return "a value the operation cannot combine";
        default:
            return "no cell with one element per lab on the root";
    }
}

// Picks one error for this lab and never returns. It must run after the collective has finished,
// because it relies on what the labs agreed.
[[noreturn]] void raiseRefusal(const char* function, const ParsedCall& parsed, const CollectiveAgreement& agreed) {
    const std::string prefix = std::string("kelmor:") + function + ":";
    // A lab with a refusal of its own shows its detailed message, with an identifier such as
    // kelmor:labReduce:unknownop. The other labs go on to the agreed reason below.
    if (parsed.call.refusal != CollectiveRefusal::None) {
        kyErrMsgIdAndTxt((prefix + parsed.refusalName).c_str(), "%s", parsed.refusalMessage.c_str());
    }
    switch (agreed.refusal) {
        case CollectiveRefusal::DifferentCalls:
            kyErrMsgIdAndTxt((prefix + "mismatch").c_str(), "%s",
                             "The labs called different collectives or passed different operations");
        case CollectiveRefusal::DifferentRoots:
            kyErrMsgIdAndTxt((prefix + "mismatch").c_str(), "%s", "The labs passed different root labs");
        case CollectiveRefusal::LabFailed:
            // Without an identifier from the failing lab, the message ends after the function's
            // name instead of trailing off in an empty part.
            if (agreed.failedIdentifier.empty()) {
                kyErrMsgIdAndTxt((prefix + "labfailed").c_str(), "lab %d failed in %s",
                                 shownLabIndex(agreed.refusingLab), function);
            }
            kyErrMsgIdAndTxt((prefix + "labfailed").c_str(), "lab %d failed in %s: %s",
                             shownLabIndex(agreed.refusingLab), function, agreed.failedIdentifier.c_str());
        case CollectiveRefusal::DifferentValues:
            kyErrMsgIdAndTxt((prefix + "mismatch").c_str(),
                             "'%s' needs arrays of one class and size on every lab (real and complex may mix)",
                             parsed.opText.c_str());
        // Another lab refused its own arguments. This lab has just the reason code and the lab's
        // number, so the message is shorter than the one raised there.
        default:
            kyErrMsgIdAndTxt((prefix + "refusedelsewhere").c_str(), "Lab %d refused the call: %s",
                             shownLabIndex(agreed.refusingLab), refusalReason(agreed.refusal));
    }
}

// Scatter is the default, so a kind added later without a case of its own would be reported as a
// scatter.
WaitActivity waitActivityOf(CollectiveKind kind) {
    switch (kind) {
        case CollectiveKind::Reduce:
            return WaitActivity::Reduce;
        case CollectiveKind::AllReduce:
            return WaitActivity::AllReduce;
        case CollectiveKind::Gather:
            return WaitActivity::Gather;
        case CollectiveKind::AllGather:
            return WaitActivity::AllGather;
        default:
            return WaitActivity::Scatter;
    }
}

// Validated call in, plhs[0] out.
void runCollective(const char* function, LogKind logKind, kyArray* plhs[], ParsedCall& parsed,
                   LabCommunicatorsPtr set) {
    // These two errors are raised at once, ahead of any recorded refusal, because without MPI or
    // without labs no agreement step can take place.
    if (!mpiInitialized()) {
        kyErrMsgIdAndTxt((std::string("kelmor:") + function + ":notinitialized").c_str(), "%s",
                         "MPI is not initialized: call mpiInit first");
    }
    if (set->getNumLabs() == 0) {
        kyErrMsgIdAndTxt((std::string("kelmor:") + function + ":nolabs").c_str(), "%s",
                         "The current lab communicator set has no labs (it is the NULL set)");
    }
    LabCollectives* collectives = currentCollectives();
    // The all-variants have no root, so kNoLab is logged for them and call.root is ignored.
    const bool hasRoot = parsed.call.kind == CollectiveKind::Reduce || parsed.call.kind == CollectiveKind::Gather ||
                         parsed.call.kind == CollectiveKind::Scatter;
    const LabRank loggedRoot = hasRoot ? parsed.call.root : kNoLab;
    // Logged before the communication starts. LogDone is reached only on success, so a started
    // entry without its done entry marks a call that raised.
    getLogger()->logMessage(LogStarted, logKind, loggedRoot, 0, 0);
    CommOutcome outcome;
    CollectiveAgreement agreement;
    kyArray* result = nullptr;
    std::uint64_t bytes = 0;
    {
        // The scope covers the run alone: the inner block destroys it before any of the checks
        // below can raise.
        const WaitActivityScope scope(set->getErrorChecking(), waitActivityOf(parsed.call.kind), loggedRoot);
        collectives->run(outcome, parsed.call, result, agreement, set, bytes);
    }
    // Ownership is taken straight after the run, ahead of every check that may raise, so the
    // result is not held by a bare pointer at that time.
    OwnedKyArray owned(result);
    const std::string phrase = std::string("a call to ") + function;
    // Comes before the refusal test, since the agreement can be relied on only if the
    // communication itself succeeded.
    checkCommOutcome(set, outcome, phrase.c_str(), true, 0, 0);
    // Either source is enough: this lab's own refusal, or one the labs agreed on. Labs with good
    // arguments raise here too, so no lab carries on alone.
    if (agreement.refusal != CollectiveRefusal::None || parsed.call.refusal != CollectiveRefusal::None) {
        raiseRefusal(function, parsed, agreement);
    }
    getLogger()->logMessage(LogDone, logKind, loggedRoot, 0, bytes);
    // Hands the result over to the caller; on every path that raises, plhs[0] stays unset.
    plhs[0] = owned.release();
}

// Every collective but the scatter: x, then op (the reductions), then the
// root where the collective has one.
void collective(const char* function, CollectiveKind kind, LogKind logKind, int nrhs, kyArray* prhs[],
                kyArray* plhs[]) {
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    ParsedCall parsed;
    parsed.call.kind = kind;
    parsed.call.data = prhs[0];
    const bool isReduction = kind == CollectiveKind::Reduce || kind == CollectiveKind::AllReduce;
    // The operation takes position 1 in the reductions and pushes the root to 2; in a gather the
    // root follows x directly at 1.
    const int rootAt = isReduction ? 2 : 1;
    if (isReduction) parseOp(parsed, prhs[1]);
    // AllReduce and AllGather deliver to all labs, so no root is read for them.
    if (kind == CollectiveKind::Reduce || kind == CollectiveKind::Gather) {
        parseRoot(parsed, nrhs > rootAt ? prhs[rootAt] : nullptr, set->getNumLabs());
    }
    // Asks about the class only for a known named operation. An unknown one has already been
    // refused, and what a function handle accepts can't be told from here.
    if (isReduction && parsed.call.op != ReduceOp::None && parsed.call.op != ReduceOp::Function &&
        !collectiveCanCombine(parsed.call.op, prhs[0])) {
        const kySize numDims = kyGetNumberOfDimensions(prhs[0]);
        // collectiveCanCombine gives just a yes or no, so the dimensions are tested again here to
        // choose the message that fits.
        if (numDims > kySize(kMaxCombinedDims)) {
            refuse(parsed, CollectiveRefusal::BadClass, "badclass",
                   "'" + parsed.opText + "' combines arrays of at most " + std::to_string(kMaxCombinedDims) +
                       " dimensions; got " + std::to_string(numDims));
        } else {
            // Reads, for example, "'sum' cannot combine cell arrays".
            refuse(parsed, CollectiveRefusal::BadClass, "badclass",
                   "'" + parsed.opText + "' cannot combine " + describeValue(prhs[0]) + " arrays");
        }
    }
    // The set is moved because this is its last use here; the lab count that parseRoot needs was
    // read earlier.
    runCollective(function, logKind, plhs, parsed, std::move(set));
}

}  // namespace

void labReduce(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    // A wrong count raises at once on this lab, before any agreement, and must do so because
    // collective() reads prhs[0] and prhs[1] without testing nrhs.
    checkArgCounts(nlhs, nrhs, argCounts::labReduce);
    collective("labReduce", CollectiveKind::Reduce, LogReduce, nrhs, prhs, plhs);
}

void labAllReduce(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    checkArgCounts(nlhs, nrhs, argCounts::labAllReduce);
    collective("labAllReduce", CollectiveKind::AllReduce, LogAllReduce, nrhs, prhs, plhs);
}

void labGather(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    checkArgCounts(nlhs, nrhs, argCounts::labGather);
    collective("labGather", CollectiveKind::Gather, LogGather, nrhs, prhs, plhs);
}

void labAllGather(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    // Takes neither operation nor root, so collective() uses prhs[0] alone.
    checkArgCounts(nlhs, nrhs, argCounts::labAllGather);
    collective("labAllGather", CollectiveKind::AllGather, LogAllGather, nrhs, prhs, plhs);
}

// labScatter(c [, root]): c is read on the root only.
void labScatter(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    checkArgCounts(nlhs, nrhs, argCounts::labScatter);
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    ParsedCall parsed;
    parsed.call.kind = CollectiveKind::Scatter;
    const int numLabs = set->getNumLabs();
    parseRoot(parsed, nrhs > 1 ? prhs[1] : nullptr, numLabs);
    // The root is compared only when parseRoot accepted it, as call.root says nothing about the
    // user's wish after a refusal. On the other labs prhs[0] is not examined and call.data is not
    // set.
    if (parsed.call.refusal == CollectiveRefusal::None && parsed.call.root == set->getLabRank()) {
        const kyArray* cell = prhs[0];
        const bool isCell = kyGetClassID(cell) == kyCELL_CLASS;
        // Only the element count matters, not the shape: with 4 labs a 1-by-4, 4-by-1 or 2-by-2
        // cell all pass.
        if (!isCell || kyGetNumberOfElements(cell) != kySize(numLabs)) {
            const std::string got = isCell ? std::to_string(kyGetNumberOfElements(cell)) + " elements"
                                           : "a " + describeValue(cell) + " array";
            refuse(parsed, CollectiveRefusal::BadScatterCell, "badcell",
                   "On the root lab, labScatter takes a cell with one element per lab (" + std::to_string(numLabs) +
                       "); got " + got);
        } else {
            // Set on the root alone and only for a cell that passed the test, so a refused input
            // is never offered for sending.
            parsed.call.data = cell;
        }
    }
    // Reached with a refusal as well, so that a root with a bad cell still takes part and the
    // waiting labs learn why the call fails.
    runCollective("labScatter", LogScatter, plhs, parsed, std::move(set));
}

}  // namespace QvMPI
}  // namespace Tavrix
