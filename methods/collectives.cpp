// Broadcast, the two barriers and the combined send and receive.
#include "comms/communicators.hpp"
#include "methods/detail/method_objects.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

// The barrier's token buffers. Process-wide rather than on the stack: a token
// send that was broken off and could not be cancelled may still be read by
// MPI after the barrier has returned.
int tokenToSend = 0;
int tokenReceived = 0;

}  // namespace

void DefaultLabBroadcaster::broadcast(CommOutcome& outcome, const kyArray* data, LabRank root, kyArray*& array,
                                      LabCommunicatorsPtr set) {
    if (refusedToStart(outcome, set->getErrorChecking())) return;
    const bool isRoot = set->getLabRank() == root;
    std::shared_ptr<Message> header;
    std::shared_ptr<Payload> payload;
    if (isRoot) {
        packArray(data, header, payload);
    } else {
        header = newHeaderMessage();
    }
    // Every lab moves the header's full capacity, whatever the root's packer used.
    int code = MPI_Bcast(header->getData(), kHeaderWords, header->getDatatype(), root, set->getHeaderComm());
    if (code != 0) {
        outcome = CommOutcome{code, None};
        return;
    }
    if (!isRoot) payload = unpackHeader(header);
    const std::uint64_t numMessages = payload->getNumMessages();
    for (std::uint64_t j = 0; j < numMessages; ++j) {
        std::shared_ptr<Message> message = payload->getMessage(j);
        code = MPI_Bcast(message->getData(), message->getCount(), message->getDatatype(), root,
                         set->getPayloadComm());
        if (code != 0) {
            outcome = CommOutcome{code, None};
            return;
        }
    }
    array = isRoot ? kyCreateSharedDataCopy(data) : payload->getArray();
    outcome = CommOutcome{};
}

void DefaultLabBarrier::barrier(CommOutcome& outcome, LabCommunicatorsPtr set) {
    if (refusedToStart(outcome, set->getErrorChecking())) return;
    outcome = CommOutcome{MPI_Barrier(set->getBarrierComm()), None};
}

void SendRecvBarrier::barrier(CommOutcome& outcome, LabCommunicatorsPtr set) {
    ErrorChecking* checker = set->getErrorChecking();
    if (refusedToStart(outcome, checker)) return;
    const MPI_Comm comm = set->getBarrierComm();
    const int lab = set->getLabRank() + 1;
    const int n = set->getNumLabs();
    MPI_Status status;
    auto sendToken = [&](int rank) {
        tokenSend_(outcome, &tokenToSend, 1, MPI_INT, rank, kBarrierTokenTag, comm, 0, checker, nullptr);
        return outcome.ok();
    };
    auto receiveToken = [&](int rank) {
        tokenReceive_(outcome, &tokenReceived, 1, MPI_INT, rank, kBarrierTokenTag, comm, &status, 0, checker,
                      nullptr);
        return outcome.ok();
    };

    outcome = CommOutcome{};
    // Gather toward lab 1 along a binomial tree.
    int s = 1;
    for (; s < n; s *= 2) {
        const int r = (lab - 1) % (2 * s);
        if (r == s) {
            if (!sendToken(lab - s - 1)) return;
        } else if (r == 0 && lab + s <= n) {
            if (!receiveToken(lab + s - 1)) return;
        }
    }
    // Release back down the same tree.
    for (;;) {
        s /= 2;
        if (s < 1) break;
        const int r = (lab - 1) % (2 * s);
        if (r == 0 && lab + s <= n) {
            if (!sendToken(lab + s - 1)) return;
        } else if (r == s) {
            if (!receiveToken(lab - s - 1)) return;
        }
    }
    outcome = CommOutcome{};
}

// A barrier broken off midway leaves the tokens already sent to labs that
// no longer wait for them. Left there, the next barrier would take such a
// token for its partner's arrival and let a lab through before the partner
// came.
void SendRecvBarrier::discardPending(LabCommunicatorsPtr set) {
    if (set) discardWaitingMessages(set->getBarrierComm(), kBarrierTokenTag);
}

void DefaultSendReceiver::sendReceive(CommOutcome& outcome, LabRank destination, LabRank source, int tag,
                                      const kyArray* data, kyArray*& array, LabCommunicatorsPtr set,
                                      std::uint64_t& bytesSent, std::uint64_t& bytesReceived) {
    if (refusedToStart(outcome, set->getErrorChecking())) return;
    bytesSent = 0;
    bytesReceived = 0;
    // Destroyed on every early exit and on unwinding, which cancels what is
    // still in flight.
    RequestHandlesPtr group;
    if (destination != kNoLab) sender_->isend(group, data, destination, tag, set, bytesSent);

    OwnedKyArray received;
    if (source == kNoLab) {
        received.reset(kyCreateDoubleMatrix_730(0, 0, kyREAL));
    } else {
        LabRank actualSource = source;
        int actualTag = tag;
        kyArray* result = nullptr;
        receiver_->receive(outcome, result, actualSource, actualTag, set, bytesReceived);
        received.reset(result);
        if (!outcome.ok()) {
            if (group) group->cancelAll();
            return;
        }
    }
    if (group) {
        outcome = pollingCompletion_ ? group->waitAllPolling(destination, SendWait, 1) : group->waitAll();
        if (!outcome.ok()) return;
    }
    array = received.release();
    outcome = CommOutcome{};
}

}  // namespace QvMPI
}  // namespace Tavrix
