// The tree of transfers for values the raw engine cannot move (cells,
// structs, sparse arrays, values that differ between labs, functions of the
// user's own), through the method set's sender and receiver.
#include "host/in.hpp"
#include "methods/collectives/collective_view.hpp"
#include "methods/collectives/default_lab_collectives.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

namespace {

// Tag of the transfers on the collectives' own communicators.
constexpr int kTransferTag = 2;

// f(a, b) through the interpreter; the host's errors pass through.
OwnedKyArray callFunction(const kyArray* function, const kyArray* a, const kyArray* b) {
    kyArray* inputs[3] = {const_cast<kyArray*>(function), const_cast<kyArray*>(a), const_cast<kyArray*>(b)};
    kyArray* outputs[1] = {nullptr};
    inCallFcn(1, outputs, 3, inputs, "feval");
    return OwnedKyArray(outputs[0]);
}

}  // namespace

bool DefaultLabCollectives::sendValue(CommOutcome& outcome, const kyArray* value, LabRank destination,
                                      const LabCommunicatorsPtr& view, std::uint64_t& bytes) {
    std::uint64_t sent = 0;
    sender_->send(outcome, value, &destination, 1, kTransferTag, view, sent);
    bytes += sent;
    return outcome.ok();
}

bool DefaultLabCollectives::receiveValue(CommOutcome& outcome, OwnedKyArray& value, LabRank source,
                                         const LabCommunicatorsPtr& view) {
    kyArray* received = nullptr;
    int tag = kTransferTag;
    std::uint64_t ignored = 0;
    receiver_->receive(outcome, received, source, tag, view, ignored);
    value.reset(received);
    return outcome.ok();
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
        acc = callFunction(call.function, acc.get(), child.get());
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
        std::vector<kyArray*> raw;
        for (OwnedKyArray& element : elements) raw.push_back(element.release());
        cell.reset(kyCreateCellRow(kySize(n), raw.data()));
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
