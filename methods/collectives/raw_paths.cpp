// The raw paths: values of one numeric shape moved by the set's raw engine.
#include <cstring>

#include "methods/collectives/default_lab_collectives.hpp"
#include "methods/detail/reduce_ops.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

void DefaultLabCollectives::reduceRaw(CommOutcome& outcome, const CollectiveCall& call, const kyArray* value,
                                      const Shape& shape, OwnedKyArray& result, const LabCommunicatorsPtr& set,
                                      CallOwner& owner, std::uint64_t& bytes) {
    OpSpec spec;
    opSpecFor(call.op, shape.classId, shape.isComplex, spec);
    const bool getsResult = call.kind == CollectiveKind::AllReduce || set->getLabRank() == call.root;

    // This lab's wire elements.
    const unsigned char* send = nullptr;
    std::size_t wireBytes = shape.wireBytes();
    if (spec.isWide) {
        wireBytes = shape.numel * std::size_t(spec.elementBytes);
        unsigned char* wide = owner.temporary(wireBytes);
        widenIntegers(shape.classId, kyGetData(value), shape.numel, wide);
        send = wide;
    } else {
        send = wireOf(value, shape, owner);
        if (!shape.isComplex) owner.keep(value);
    }
    const std::size_t count = wireBytes / std::size_t(spec.elementBytes);

    // Where the combination lands: the result's own block where it can.
    void* target = nullptr;
    unsigned char* recv = nullptr;
    if (getsResult) {
        result = newArrayOf(shape, target);
        owner.keep(result.get());
        recv = target != nullptr && !spec.isWide ? static_cast<unsigned char*>(target) : owner.temporary(wireBytes);
    }
    outcome = call.kind == CollectiveKind::AllReduce ? engine_->allReduce(send, recv, count, spec, set, owner)
                                                     : engine_->reduce(send, recv, count, spec, call.root, set, owner);
    if (!outcome.ok()) return;
    bytes = wireBytes;
    if (!getsResult) return;
    if (spec.isWide) {
        narrowIntegers(shape.classId, recv, shape.numel, kyGetData(result.get()));
    } else if (recv != target) {
        fillFromWire(result.get(), shape, recv);
    }
}

void DefaultLabCollectives::gatherRaw(CommOutcome& outcome, const CollectiveCall& call, const Shape& shape,
                                      OwnedKyArray& result, const LabCommunicatorsPtr& set, CallOwner& owner,
                                      std::uint64_t& bytes) {
    const bool everyLab = call.kind == CollectiveKind::AllGather;
    const bool getsResult = everyLab || set->getLabRank() == call.root;
    const std::size_t each = shape.wireBytes();
    const int n = set->getNumLabs();
    const unsigned char* send = wireOf(call.data, shape, owner);
    owner.keep(call.data);
    unsigned char* all = getsResult ? owner.temporary(each * std::size_t(n)) : nullptr;
    outcome = everyLab ? engine_->allGather(send, each, all, set, owner)
                       : engine_->gather(send, each, all, call.root, set, owner);
    if (!outcome.ok()) return;
    bytes = each;
    if (!getsResult) return;
    std::vector<OwnedKyArray> elements;
    std::vector<kyArray*> raw;
    for (int k = 0; k < n; ++k) {
        void* target = nullptr;
        elements.push_back(newArrayOf(shape, target));
        fillFromWire(elements.back().get(), shape, all + std::size_t(k) * each);
    }
    for (OwnedKyArray& element : elements) raw.push_back(element.release());
    result.reset(kyCreateCellRow(kySize(n), raw.data()));
}

void DefaultLabCollectives::scatterRaw(CommOutcome& outcome, const CollectiveCall& call, const Shape& shape,
                                       OwnedKyArray& result, const LabCommunicatorsPtr& set, CallOwner& owner,
                                       std::uint64_t& bytes) {
    const std::size_t each = shape.wireBytes();
    const int n = set->getNumLabs();
    const bool isRoot = set->getLabRank() == call.root;
    unsigned char* slices = nullptr;
    if (isRoot) {
        slices = owner.temporary(each * std::size_t(n));
        for (int k = 0; k < n; ++k) {
            const kyArray* element = kyGetCell(call.data, kySize(k));
            CallOwner scratch;
            std::memcpy(slices + std::size_t(k) * each, wireOf(element, shape, scratch), each);
        }
    }
    void* target = nullptr;
    result = newArrayOf(shape, target);
    owner.keep(result.get());
    unsigned char* recv = target != nullptr ? static_cast<unsigned char*>(target) : owner.temporary(each);
    outcome = engine_->scatter(slices, each, recv, call.root, set, owner);
    if (!outcome.ok()) return;
    bytes = isRoot ? each * std::size_t(n - 1) : 0;
    if (recv != target) fillFromWire(result.get(), shape, recv);
}

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix
