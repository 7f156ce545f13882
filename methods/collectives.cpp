// Broadcast, the two barriers and the combined send and receive.
#include <algorithm>
#include <vector>

#include "comms/abandoned_requests.hpp"
#include "comms/communicators.hpp"
#include "gateway/base/mpi_check.hpp"
#include "methods/detail/method_objects.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

// The barrier's token buffers. Process-wide rather than on the stack: a token
// send that was broken off and could not be cancelled may still be read by
// MPI after the barrier has returned.
int tokenToSend = 0;
int tokenReceived = 0;

// The opening of a polling broadcast, reduced over every lab with a bitwise
// or: the header's words (the root's packed header, zeros elsewhere), then a
// bitmap of the roots the labs gave. The labs agree exactly when one bit is
// set, and the header words are then the root's: the root agreement costs
// no message of its own.
struct BroadcastOpening {
    BroadcastOpening(const Message& header, bool isRoot, LabRank root, int numLabs)
        : given(kHeaderWords + (numLabs + 31) / 32, 0u), combined(given.size(), 0u) {
        if (isRoot) {
            const unsigned* words = static_cast<const unsigned*>(header.getData());
            std::copy(words, words + kHeaderWords, given.begin());
        }
        given[kHeaderWords + root / 32] = 1u << (root % 32);
    }
    bool everyLabGave(LabRank root) const {
        for (std::size_t word = kHeaderWords; word < combined.size(); ++word) {
            const unsigned expected = word == std::size_t(kHeaderWords + root / 32) ? 1u << (root % 32) : 0u;
            if (combined[word] != expected) return false;
        }
        return true;
    }
    int count() const { return static_cast<int>(given.size()); }

    std::vector<unsigned> given;
    std::vector<unsigned> combined;
};

// Records and waits for the nonblocking collective step that start (its
// code) began. A collective that failed or was broken off may have been
// started by some labs and not others, so the set's collective communicator
// is marked broken.
bool awaitCollective(CommOutcome& outcome, int startCode, const CollectiveStep& step, MPI_Request* request, int kind,
                     const LabCommunicatorsPtr& set, const KeepAlive& keepAlive) {
    if (startCode == 0) set->recordCollective(step);
    outcome = startCode != 0 ? CommOutcome{startCode, None}
                             : waitForCollective(request, kind, set->getErrorChecking(), keepAlive);
    if (outcome.ok()) return true;
    set->markCollectiveCommBroken();
    return false;
}

// The root packs its array; the other labs start with an empty header that
// the broadcast fills.
void prepareBroadcast(const kyArray* data, bool isRoot, std::shared_ptr<Message>& header,
                      std::shared_ptr<Payload>& payload) {
    if (isRoot) {
        packArray(data, header, payload);
    } else {
        header = newHeaderMessage();
    }
}

}  // namespace

void DefaultLabBroadcaster::broadcast(CommOutcome& outcome, const kyArray* data, LabRank root, kyArray*& array,
                                      LabCommunicatorsPtr set) {
    if (refusedToStart(outcome, set->getErrorChecking())) return;
    const bool isRoot = set->getLabRank() == root;
    std::shared_ptr<Message> header;
    std::shared_ptr<Payload> payload;
    prepareBroadcast(data, isRoot, header, payload);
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
        code = MPI_Bcast(message->getData(), message->getCount(), message->getDatatype(), root, set->getPayloadComm());
        if (code != 0) {
            outcome = CommOutcome{code, None};
            return;
        }
    }
    array = isRoot ? kyCreateSharedDataCopy(data) : payload->getArray();
    outcome = CommOutcome{};
}

void PollingLabBroadcaster::broadcast(CommOutcome& outcome, const kyArray* data, LabRank root, kyArray*& array,
                                      LabCommunicatorsPtr set) {
    if (refusedToStart(outcome, set->getErrorChecking())) return;
    const MPI_Comm comm = set->getCollectiveComm();
    MPI_Request request = MPI_REQUEST_NULL;
    const bool isRoot = set->getLabRank() == root;
    const int kind = isRoot ? SendWait : ReceiveWait;
    std::shared_ptr<Message> header;
    std::shared_ptr<Payload> payload;
    prepareBroadcast(data, isRoot, header, payload);

    const std::shared_ptr<BroadcastOpening> opening =
        std::make_shared<BroadcastOpening>(*header, isRoot, root, set->getNumLabs());
    if (!awaitCollective(outcome,
                         MPI_Iallreduce(opening->given.data(), opening->combined.data(), opening->count(), MPI_UNSIGNED,
                                        MPI_BOR, comm, &request),
                         CollectiveStep{1, opening->count(), MPI_UNSIGNED, root}, &request, kind, set, opening)) {
        return;
    }
    if (!opening->everyLabGave(root)) {
        outcome = CommOutcome{0, RootMismatch};
        return;
    }
    if (!isRoot) {
        // The header's full capacity, whatever the root's packer used.
        std::copy(opening->combined.begin(), opening->combined.begin() + kHeaderWords,
                  static_cast<unsigned*>(header->getData()));
    }
    if (!isRoot) payload = unpackHeader(header);
    const std::uint64_t numMessages = payload->getNumMessages();
    if (numMessages != 0) {
        const TransferBuffers buffers(nullptr, &payload, isRoot ? data : nullptr);
        const KeepAlive& keepAlive = buffers.keepAlive();
        for (std::uint64_t j = 0; j < numMessages; ++j) {
            std::shared_ptr<Message> message = payload->getMessage(j);
            if (!awaitCollective(
                    outcome,
                    MPI_Ibcast(message->getData(), message->getCount(), message->getDatatype(), root, comm, &request),
                    CollectiveStep{0, message->getCount(), message->getDatatype(), root}, &request, kind, set,
                    keepAlive)) {
                return;
            }
        }
    }
    array = isRoot ? kyCreateSharedDataCopy(data) : payload->getArray();
    outcome = CommOutcome{};
}

// A broadcast broken off leaves collectives started on some labs only. Each
// lab that started fewer than the furthest one starts the counterparts of
// what it missed, with scratch buffers, as the furthest lab describes them:
// then every collective left pending can complete, and MPI frees what it
// holds for them. Every lab then takes a fresh collective communicator, so
// the next broadcast starts in step whatever remains pending. How far each
// lab got is agreed on the barrier communicator, which carries no
// nonblocking collectives.
void PollingLabBroadcaster::discardPending(LabCommunicatorsPtr set) {
    if (!set || set->getCollectiveComm() == MPI_COMM_NULL) return;
    const MPI_Comm agreementComm = set->getBarrierComm();
    const long long started = static_cast<long long>(set->getCollectivesStarted());
    const long long mine[3] = {started, -started, set->isCollectiveCommBroken() ? 1 : 0};
    long long all[3] = {0, 0, 0};
    mpiCheck(MPI_Allreduce(mine, all, 3, MPI_LONG_LONG, MPI_MAX, agreementComm));
    const long long most = all[0];
    const long long fewest = -all[1];
    if (all[2] == 0 && most == fewest) return;

    if (most != fewest) {
        const int labs = set->getNumLabs();
        const int candidate = started == most ? set->getLabRank() : labs;
        int furthest = labs;
        mpiCheck(MPI_Allreduce(&candidate, &furthest, 1, MPI_INT, MPI_MIN, agreementComm));
        // Four words a step; a first word of -1 says the steps are no longer known.
        const int missing = static_cast<int>(most - fewest);
        std::vector<int> steps(4 * static_cast<std::size_t>(missing), 0);
        if (set->getLabRank() == furthest) {
            for (int i = 0; i < missing; ++i) {
                CollectiveStep step{};
                if (!set->getCollectiveStep(static_cast<std::uint64_t>(fewest + i), step)) {
                    steps[0] = -1;
                    break;
                }
                steps[4 * i] = step.isAllReduce;
                steps[4 * i + 1] = step.count;
                steps[4 * i + 2] = step.datatype;
                steps[4 * i + 3] = step.root;
            }
        }
        mpiCheck(MPI_Bcast(steps.data(), static_cast<int>(steps.size()), MPI_INT, furthest, agreementComm));
        if (steps[0] != -1) {
            const MPI_Comm comm = set->getCollectiveComm();
            std::vector<MPI_Request> requests(static_cast<std::size_t>(most - started), MPI_REQUEST_NULL);
            std::vector<RequestToComplete> counterparts;
            for (long long number = started; number < most; ++number) {
                const int* step = &steps[4 * static_cast<std::size_t>(number - fewest)];
                int typeSize = 0;
                MPI_Type_size(step[2], &typeSize);
                const std::size_t bytes = static_cast<std::size_t>(step[1]) * static_cast<std::size_t>(typeSize);
                std::shared_ptr<std::vector<char>> scratch = std::make_shared<std::vector<char>>(2 * bytes + 1);
                MPI_Request* request = &requests[static_cast<std::size_t>(number - started)];
                if (step[0] == 1) {
                    MPI_Iallreduce(scratch->data(), scratch->data() + bytes, step[1], step[2], MPI_BOR, comm, request);
                } else {
                    MPI_Ibcast(scratch->data(), step[1], step[2], step[3], comm, request);
                }
                counterparts.push_back(RequestToComplete{request, scratch});
            }
            AbandonedRequests& abandoned = getAbandonedRequests();
            abandoned.completeOrAbandon(counterparts);
            // The collectives left pending here complete too, now that every
            // lab has started them.
            const double start = MPI_Wtime();
            while (abandoned.progress() != 0 && MPI_Wtime() - start < AbandonedRequests::kCompletionTimeoutSeconds) {}
        }
    }
    set->renewCollectiveComm();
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
        tokenReceive_(outcome, &tokenReceived, 1, MPI_INT, rank, kBarrierTokenTag, comm, &status, 0, checker, nullptr);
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
