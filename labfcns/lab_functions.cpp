// The six communicating lab functions the host calls: each validates its
// inputs, reports to the message log, runs one communication method of the
// current method set and turns a failed outcome into a host error.
#include <cstdint>

#include "gateway/base/arg_counts.hpp"
#include "labfcns/lab_functions.hpp"
#include "labfcns/labfcns.hpp"
#include "logging/logging.hpp"
#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {

// Arguments are parsed and checked first, so a bad call raises before anything is logged or
// communicated. The communication call then fills a CommOutcome, and checkCommOutcome does not
// return on a failed one, so a done line in the log and the outputs set after it stand for a call
// that succeeded. The communicators are fetched once per call and handed to the checks, the method
// and the error path alike, which keeps all of them on the same set. labProbe follows the same
// path but logs nothing.
void labSend(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    LabCommMethods* methods = currentMethods();
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    const kyArray* data = nullptr;
    SendDestinations destinations;
    int tag = 0;
    parseSendArgs(nlhs, plhs, nrhs, prhs, data, destinations, tag);
    // An empty destination list is a valid send to nobody. Leaving here also keeps
    // *destinations.begin() and the division by size() below from ever seeing an empty list.
    if (destinations.empty()) return;
    checkDestinations(destinations, set);

    // One started line per destination, all written before the single send call that serves the
    // whole list. Three destinations therefore log three started lines, then three done lines.
    for (LabRank destination : destinations) reportMessage(LogStarted, LogSend, destination, tag, 0);
    CommOutcome outcome;
    std::uint64_t bytes = 0;
    methods->getSender()->send(outcome, data, destinations.begin(), destinations.size(), tag, set, bytes);
    // The outcome covers the whole list, so an error names the first destination even when there
    // are several.
    checkCommOutcome(set, outcome, "sending to", false, *destinations.begin(), tag);
    // One destination, nearly always: no division.
    const std::uint64_t bytesEach = destinations.size() == 1 ? bytes : bytes / destinations.size();
    // The byte count is the total over the list: 2400 bytes for three destinations are logged as
    // 800 each.
    for (LabRank destination : destinations) reportMessage(LogDone, LogSend, destination, tag, bytesEach);
}

void labReceive(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    LabCommMethods* methods = currentMethods();
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    LabRank source = kAnyLab;
    int tag = -1;
    parseReceiveArgs(nlhs, plhs, nrhs, prhs, source, tag);
    checkReceiveSource(source, "receive", set);

    reportMessage(LogStarted, LogReceive, source, tag, 0);
    CommOutcome outcome;
    std::uint64_t bytes = 0;
    // From here on, source and tag are used as the receiver leaves them: the error text, the done
    // line and the optional outputs all read them after this call.
    methods->getReceiver()->receive(outcome, plhs[0], source, tag, set, bytes);
    checkCommOutcome(set, outcome, "receiving from", false, source, tag);
    reportMessage(LogDone, LogReceive, source, tag, bytes);
    if (nlhs >= 2) plhs[1] = kyCreateDoubleScalar(shownLabIndex(source));
    if (nlhs >= 3) plhs[2] = kyCreateDoubleScalar(tag);
}

void labProbe(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    LabCommMethods* methods = currentMethods();
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    LabRank source = kAnyLab;
    int tag = -1;
    parseReceiveArgs(nlhs, plhs, nrhs, prhs, source, tag);
    checkReceiveSource(source, "probe", set);

    CommOutcome outcome;
    bool found = false;
    methods->getProber()->probe(outcome, source, tag, found, set);
    checkCommOutcome(set, outcome, "probing", false, source, tag);
    // Finding no message is a normal result and not an error: the first output is then false, and
    // the source and tag outputs, if asked for, are 0-by-0 matrices.
    plhs[0] = kyCreateLogicalScalar(found);
    if (nlhs >= 2)
        plhs[1] = found ? kyCreateDoubleScalar(shownLabIndex(source)) : kyCreateDoubleMatrix_730(0, 0, kyREAL);
    if (nlhs >= 3) plhs[2] = found ? kyCreateDoubleScalar(tag) : kyCreateDoubleMatrix_730(0, 0, kyREAL);
}

void labSendReceive(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    LabCommMethods* methods = currentMethods();
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    LabRank destination = kNoLab;
    LabRank source = kNoLab;
    int tag = 0;
    parseSendReceiveArgs(nlhs, plhs, nrhs, prhs, destination, source, tag);
    const kyArray* data = prhs[2];

    // To and from oneself: the data itself, without any communication.
    if (destination != kNoLab && source != kNoLab && destination == source && destination == set->getLabRank()) {
        // This exit comes before the checks and the log calls, so an exchange with oneself leaves
        // no log line.
        plhs[0] = kyCreateSharedDataCopy(data);
        return;
    }
    if (source != kNoLab) {
        checkReceiveSource(source, "receive (as part of labSendReceive)", set);
        // An exchange needs a definite source. checkReceiveSource also serves labReceive and
        // labProbe, where kAnyLab is the default, so the wildcard is turned away separately here.
        if (source == kAnyLab) {
            kyErrMsgIdAndTxt("kelmor:labFcns:invalidsource",
                             "Source %d is out of range (valid range: 1 <= source <= %d)", shownLabIndex(source),
                             set->getNumLabs());
        }
    }
    // kNoLab marks a side left empty with [], and that side skips its checks. The call still goes
    // on to the method when both sides are empty.
    if (destination != kNoLab) checkDestination(destination, set);

    reportSendReceive(LogStarted, destination, source, tag, 0, 0);
    CommOutcome outcome;
    std::uint64_t bytesSent = 0;
    std::uint64_t bytesReceived = 0;
    {
        // The braces end the scope as soon as the exchange returns, so it is closed before
        // checkCommOutcome can raise.
        const WaitActivityScope scope(set->getErrorChecking(), WaitActivity::SendReceive);
        methods->getSendReceiver()->sendReceive(outcome, destination, source, tag, data, plhs[0], set, bytesSent,
                                                bytesReceived);
    }
    checkCommOutcome(set, outcome, "a call to labSendReceive", true, 0, 0);
    reportSendReceive(LogDone, destination, source, tag, bytesSent, bytesReceived);
}

void labBroadcast(int nlhs, kyArray* plhs[], int nrhs, kyArray* prhs[]) {
    LabCommMethods* methods = currentMethods();
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    checkArgCounts(nlhs, nrhs, argCounts::labBroadcast);
    // The root decides how many inputs this lab must give, so it is parsed before the data is
    // looked at. An input of 1 gives rank 0: that lab needs two inputs, and the other labs pass on
    // with data left null.
    const LabRank root = parseBroadcastRoot(prhs[0]);
    const kyArray* data = nullptr;
    if (root == set->getLabRank()) {
        checkArgCounts(nlhs, 1, nrhs, 2, 2);  // the root also gives the data
        data = prhs[1];
    }
    checkBroadcastRoot(root, set);

    reportMessage(LogStarted, LogBroadcast, root, 0, 0);
    CommOutcome outcome;
    {
        const WaitActivityScope scope(set->getErrorChecking(), WaitActivity::Broadcast, root);
        methods->getBroadcaster()->broadcast(outcome, data, root, plhs[0], set);
    }
    // Every lab learnt it from the same agreement, and nothing was sent: the
    // labs stay running.
    if (outcome.reason == RootMismatch) {
        kyErrMsgIdAndTxt("kelmor:labFcns:rootmismatch",
                         "The labs called labBroadcast with different roots; this lab's root is lab %d",
                         shownLabIndex(root));
    }
    // With noPeer true the error names no peer or tag, so the two zeros are only fillers.
    checkCommOutcome(set, outcome, "a call to labBroadcast", true, 0, 0);
    reportMessage(LogDone, LogBroadcast, root, 0, 0);
}

void labBarrier(int, kyArray*[], int, kyArray*[]) {
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    // A barrier has no peer, tag or byte count; the zeros fill the parameters that reportMessage
    // shares with the other operations.
    reportMessage(LogStarted, LogBarrier, 0, 0, 0);
    CommOutcome outcome;
    {
        const WaitActivityScope scope(set->getErrorChecking(), WaitActivity::Barrier);
        currentMethods()->getBarrier()->barrier(outcome, set);
    }
    checkCommOutcome(set, outcome, "a call to labBarrier", true, 0, 0);
    reportMessage(LogDone, LogBarrier, 0, 0, 0);
}

}  // namespace QvMPI
}  // namespace Tavrix
