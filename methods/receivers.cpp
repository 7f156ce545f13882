// Taking one transfer off the wire (or throwing it away), probing for one,
// and clearing what is left when labs return to running.
#include <utility>

#include "comms/abandoned_requests.hpp"
#include "host/ut.hpp"
#include "logging/logging.hpp"
#include "methods/detail/method_objects.hpp"

namespace Tavrix {
namespace QvMPI {

void LabCommunicationMethod::discardPending(LabCommunicatorsPtr) {}

void DefaultLabReceiver::receive(CommOutcome& outcome, kyArray*& array, LabRank& source, int& tag,
                                 LabCommunicatorsPtr set, std::uint64_t& bytesReceived) {
    receiveMessage(outcome, &array, source, tag, std::move(set), Deliver, bytesReceived);
}

void DefaultLabReceiver::receiveMessage(CommOutcome& outcome, kyArray** array, LabRank& source, int& tag,
                                        LabCommunicatorsPtr set, Mode mode, std::uint64_t& bytesReceived) {
    ErrorChecking* checker = set->getErrorChecking();
    if (mode == Deliver) {
        const FailReason reason = checker != nullptr ? checker->checkCanCommunicate() : None;
        if (reason != None) {
            outcome = CommOutcome{0, reason};
            return;
        }
    }
    std::shared_ptr<Message> header = newHeaderMessage();
    bytesReceived = 0;

    MPI_Status status;
    {
        const TransferBuffers buffers(header, nullptr);
        headerReceive_(outcome, header->getData(), header->getCount(), header->getDatatype(), source, tag,
                       set->getHeaderComm(), &status, skipDeadlockCheck_, checker, &buffers);
    }
    if (!outcome.ok()) return;
    const LabRank actualSource = status.MPI_SOURCE;
    tag = status.MPI_TAG;
    int count = 0;
    int code = MPI_Get_count(&status, header->getDatatype(), &count);
    if (code != 0) {
        outcome = CommOutcome{code, None};
        return;
    }
    header->setCount(count);
    bytesReceived += static_cast<std::uint64_t>(header->getByteCount());
    getLogger()->logMessage(LogHeaderComplete, LogReceive, actualSource, tag, 0);

    std::shared_ptr<Payload> unpacked = unpackHeader(header);
    // The header has arrived: what the data messages may still touch is the
    // payload's memory alone. The buffers own the payload from here on.
    Payload* payload = unpacked.get();
    const TransferBuffers buffers(nullptr, std::move(unpacked));
    bool complete = true;
    const std::uint64_t numMessages = payload->getNumMessages();
    for (std::uint64_t j = 0; j < numMessages; ++j) {
        std::shared_ptr<Message> message = payload->getMessage(j);
        if (mode == Discard) {
            int flag = 0;
            probeTwice(actualSource, tag, set->getPayloadComm(), flag, status);
            if (!flag) {
                complete = false;
                break;
            }
        }
        // Data messages never take part in deadlock detection.
        payloadReceive_(outcome, message->getData(), message->getCount(), message->getDatatype(), actualSource, tag,
                        set->getPayloadComm(), &status, 1, checker, &buffers);
        if (!outcome.ok()) return;
        code = MPI_Get_count(&status, message->getDatatype(), &count);
        if (code != 0) {
            outcome = CommOutcome{code, None};
            return;
        }
        message->setCount(count);
        bytesReceived += static_cast<std::uint64_t>(message->getByteCount());
    }

    if (mode == Deliver) {
        *array = payload->getArray();
        source = actualSource;
    } else {
        if (complete) {
            utPrintf("Warning: An incoming message was discarded from lab %d (tag: %d)\n", actualSource + 1, tag);
        } else {
            utPrintf("Warning: An incomplete message was discarded from lab %d (tag: %d)\n", actualSource + 1, tag);
        }
        payload->discard();
    }
    outcome = CommOutcome{};
}

void DefaultLabReceiver::discardPending(LabCommunicatorsPtr set) {
    if (!set || set->getHeaderComm() == MPI_COMM_NULL) return;
    for (;;) {
        int flag = 0;
        MPI_Status status;
        probeTwice(MPI_ANY_SOURCE, MPI_ANY_TAG, set->getHeaderComm(), flag, status);
        if (!flag) return;
        LabRank source = status.MPI_SOURCE;
        int tag = status.MPI_TAG;
        CommOutcome ignored;
        std::uint64_t bytes = 0;
        receiveMessage(ignored, nullptr, source, tag, set, Discard, bytes);
    }
}

void DefaultProber::probe(CommOutcome& outcome, LabRank& source, int& tag, bool& found, LabCommunicatorsPtr set) {
    ErrorChecking* checker = set->getErrorChecking();
    const FailReason reason = checker != nullptr ? checker->checkCanCommunicate() : None;
    if (reason != None) {
        outcome = CommOutcome{0, reason};
        return;
    }
    int flag = 0;
    MPI_Status status;
    const int code = probeTwice(source, tag, set->getHeaderComm(), flag, status);
    if (code == 0) {
        found = flag != 0;
        if (found) {
            tag = status.MPI_TAG;
            source = status.MPI_SOURCE;
        }
    }
    outcome = CommOutcome{code, None};
}

void discardAllPending() {
    LabCommMethods* methods = pollingMethods();
    LabCommunicatorsPtr set = getCurrentLabCommunicators();
    if (!set || set->getHeaderComm() == MPI_COMM_NULL) return;
    methods->getSender()->discardPending(set);
    methods->getISender()->discardPending(set);
    methods->getReceiver()->discardPending(set);
    methods->getSendReceiver()->discardPending(set);
    methods->getBarrier()->discardPending(set);
    methods->getBroadcaster()->discardPending(set);
    methods->getProber()->discardPending(set);
    MPI_Barrier(set->getHeaderComm());
    // The discards above have taken what the other labs' abandoned sends
    // were waiting for.
    getAbandonedRequests().progress();
}

namespace {

struct DiscardHookInstaller {
    DiscardHookInstaller() { setDiscardAllPendingHook(discardAllPending); }
};
const DiscardHookInstaller discardHookInstaller;

}  // namespace

}  // namespace QvMPI
}  // namespace Tavrix
