// The tree of transfers for values the raw engine cannot move (cells,
// structs, sparse arrays, values that differ between labs, functions of the
// user's own), through the method set's sender and receiver.
#include <cstdlib>
#include <string>

#include "common/mpi_tags.hpp"
#include "host/in.hpp"
#include "methods/collectives/collective_view.hpp"
#include "methods/collectives/default_lab_collectives.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

namespace {

// Tag of the transfers on the collectives' own communicators, and of the
// notice a lab sends in place of a value once a lab has failed in the call.
constexpr int kTransferTag = kCollectiveTransferTag;
constexpr int kFailedTag = kCollectiveFailedTag;

// f(a, b) through the interpreter; the host's errors pass through.
OwnedKyArray callFunction(const kyArray* function, const kyArray* a, const kyArray* b) {
    kyArray* inputs[3] = {const_cast<kyArray*>(function), const_cast<kyArray*>(a), const_cast<kyArray*>(b)};
    kyArray* outputs[1] = {nullptr};
    inCallFcn(1, outputs, 3, inputs, "feval");
    return OwnedKyArray(outputs[0]);
}

}  // namespace

// A failure inside the tree does not leave the partners waiting: the lab
// that failed goes on with its part of the pattern, sending a notice (the
// failed lab and its error's identifier, as text) with a tag of its own in
// place of every value it would have sent; a lab that receives a notice
// passes it on the same way. So the messages are those of a call that
// succeeds, and a call that succeeds sends nothing more.
void DefaultLabCollectives::noteOwnFailure(LabRank rank) {
    if (hasFailed()) return;
    char identifier[128];
    kyCaughtErrorIdentifier(identifier, sizeof identifier);
    failure_.lab = rank;
    failure_.identifier = identifier;
    failure_.own = std::current_exception();
}

void DefaultLabCollectives::notePartnerFailure(const kyArray* notice) {
    if (hasFailed()) return;
    failure_.lab = 0;
    char* text = notice != nullptr ? kyArrayToString(notice) : nullptr;
    if (text == nullptr) return;
    // "<rank> <identifier>"
    char* rest = nullptr;
    const long rank = std::strtol(text, &rest, 10);
    failure_.lab = rank >= 0 && rank < (long(1) << 30) ? LabRank(rank) : 0;
    failure_.identifier = *rest == ' ' ? rest + 1 : rest;
    kyFree(text);
}

void DefaultLabCollectives::endTransfers(CollectiveAgreement& agreement) {
    if (!hasFailed()) return;
    TransferFailure failure = std::move(failure_);
    failure_ = TransferFailure();
    if (failure.own) std::rethrow_exception(failure.own);
    agreement.refusal = CollectiveRefusal::LabFailed;
    agreement.refusingLab = failure.lab;
    agreement.failedIdentifier = failure.identifier;
}

bool DefaultLabCollectives::sendValue(CommOutcome& outcome, const kyArray* value, LabRank destination,
                                      const LabCommunicatorsPtr& view, std::uint64_t& bytes) {
    std::uint64_t sent = 0;
    if (hasFailed()) {
        const std::string text = std::to_string(failure_.lab) + " " + failure_.identifier;
        const OwnedKyArray notice(kyCreateString(text.c_str()));
        sender_->send(outcome, notice.get(), &destination, 1, kFailedTag, view, sent);
        return outcome.ok();
    }
    sender_->send(outcome, value, &destination, 1, kTransferTag, view, sent);
    bytes += sent;
    return outcome.ok();
}

bool DefaultLabCollectives::receiveValue(CommOutcome& outcome, OwnedKyArray& value, LabRank source,
                                         const LabCommunicatorsPtr& view) {
    kyArray* received = nullptr;
    // A value or a failure notice.
    int tag = MPI_ANY_TAG;
    std::uint64_t ignored = 0;
    try {
        receiver_->receive(outcome, received, source, tag, view, ignored);
    } catch (...) {
        // The transfer has been taken whole; making the array failed.
        noteOwnFailure(view->getLabRank());
        value.reset();
        outcome = CommOutcome{};
        return true;
    }
    value.reset(received);
    if (!outcome.ok()) return false;
    if (tag == kFailedTag) {
        notePartnerFailure(value.get());
        value.reset();
    }
    return true;
}

bool DefaultLabCollectives::broadcastValue(CommOutcome& outcome, OwnedKyArray& value, const LabCommunicatorsPtr& view,
                                           std::uint64_t& bytes) {
    const LabRank rank = view->getLabRank();
    const int n = view->getNumLabs();
    int mask = 1;
    for (; mask < n; mask <<= 1) {
        if ((rank & mask) != 0) {
            if (!receiveValue(outcome, value, rank - mask, view)) return false;
            break;
        }
    }
    for (mask >>= 1; mask > 0; mask >>= 1) {
        if (rank + mask < n && !sendValue(outcome, value.get(), rank + mask, view, bytes)) return false;
    }
    outcome = CommOutcome{};
    return true;
}

void DefaultLabCollectives::reduceTransfers(CommOutcome& outcome, const CollectiveCall& call, OwnedKyArray& result,
                                            const LabCommunicatorsPtr& view, std::uint64_t& bytes) {
    const LabRank rank = view->getLabRank();
    const int n = view->getNumLabs();
    OwnedKyArray acc(kyCreateSharedDataCopy(call.data));
    for (int mask = 1; mask < n; mask <<= 1) {
        if ((rank & mask) != 0) {
            if (!sendValue(outcome, acc.get(), rank - mask, view, bytes)) return;
            acc.reset();
            break;
        }
        if (rank + mask >= n) continue;
        OwnedKyArray child;
        if (!receiveValue(outcome, child, rank + mask, view)) return;
        if (hasFailed()) continue;
        try {
            acc = callFunction(call.function, acc.get(), child.get());
        } catch (...) {
            noteOwnFailure(rank);
        }
    }
    if (call.kind == CollectiveKind::AllReduce) {
        if (broadcastValue(outcome, acc, view, bytes)) result = std::move(acc);
        return;
    }
    outcome = CommOutcome{};
    if (call.root == 0) {
        if (rank == 0) result = std::move(acc);
    } else if (rank == 0) {
        sendValue(outcome, acc.get(), call.root, view, bytes);
    } else if (rank == call.root) {
        receiveValue(outcome, result, 0, view);
    }
}

// Every lab's value to the root (to rank 0 and then to every lab for an
// allgather), in one transfer each.
void DefaultLabCollectives::gatherTransfers(CommOutcome& outcome, const CollectiveCall& call, OwnedKyArray& result,
                                            const LabCommunicatorsPtr& view, std::uint64_t& bytes) {
    const bool everyLab = call.kind == CollectiveKind::AllGather;
    const LabRank root = everyLab ? 0 : call.root;
    const LabRank rank = view->getLabRank();
    const int n = view->getNumLabs();
    outcome = CommOutcome{};
    OwnedKyArray cell;
    if (rank != root) {
        if (!sendValue(outcome, call.data, root, view, bytes)) return;
    } else {
        std::vector<OwnedKyArray> elements(static_cast<std::size_t>(n));
        for (LabRank k = 0; k < n; ++k) {
            if (k == rank) {
                elements[std::size_t(k)].reset(kyCreateSharedDataCopy(call.data));
            } else if (!receiveValue(outcome, elements[std::size_t(k)], k, view)) {
                return;
            }
        }
        if (!hasFailed()) {
            std::vector<kyArray*> raw;
            for (OwnedKyArray& element : elements) raw.push_back(element.release());
            cell.reset(kyCreateCellRow(kySize(n), raw.data()));
        }
    }
    if (everyLab) {
        if (!broadcastValue(outcome, cell, view, bytes)) return;
    }
    result = std::move(cell);
}

void DefaultLabCollectives::scatterTransfers(CommOutcome& outcome, const CollectiveCall& call, OwnedKyArray& result,
                                             const LabCommunicatorsPtr& view, std::uint64_t& bytes) {
    const LabRank rank = view->getLabRank();
    outcome = CommOutcome{};
    if (rank != call.root) {
        receiveValue(outcome, result, call.root, view);
        return;
    }
    for (LabRank k = 0; k < view->getNumLabs(); ++k) {
        if (k != rank && !sendValue(outcome, kyGetCell(call.data, kySize(k)), k, view, bytes)) return;
    }
    result.reset(kyCreateSharedDataCopy(kyGetCell(call.data, kySize(rank))));
}

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix
