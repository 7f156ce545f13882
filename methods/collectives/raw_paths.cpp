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

    if (spec.isWide) {
        reduceWideRaw(outcome, call, value, shape, spec, result, set, owner, bytes);
        return;
    }

    // This lab's wire elements.
    const unsigned char* send = wireOf(value, shape, owner);
    if (!shape.isComplex) owner.keep(value);
    const std::size_t wireBytes = shape.wireBytes();
    const std::size_t count = wireBytes / std::size_t(spec.elementBytes);

    // Where the combination lands: the result's own block where it can.
    void* target = nullptr;
    unsigned char* recv = nullptr;
    if (getsResult) {
        result = newArrayOf(shape, target);
        owner.keep(result.get());
        recv = target != nullptr ? static_cast<unsigned char*>(target) : owner.temporary(wireBytes);
    }
    outcome = call.kind == CollectiveKind::AllReduce ? engine_->allReduce(send, recv, count, spec, set, owner)
                                                     : engine_->reduce(send, recv, count, spec, call.root, set, owner);
    if (!outcome.ok()) return;
    bytes = wireBytes;
    if (getsResult && recv != target) fillFromWire(result.get(), shape, recv);
}

namespace {

// Elements of one block of an integer sum or product: 16 wire bytes each,
// and the block's buffers (this lab's, the combination, the engine's and
// MPI's working space, about four of them) together at most the size of the
// lab's own data, within a floor and a ceiling.
std::size_t wideBlockElements(const Shape& shape) {
    constexpr std::size_t kFloor = 4096;
    constexpr std::size_t kCeiling = std::size_t(1) << 19;
    std::size_t elements = shape.realBytes() / (4 * 16);
    if (elements < kFloor) elements = kFloor;
    if (elements > kCeiling) elements = kCeiling;
    return elements < shape.numel ? elements : shape.numel;
}

}  // namespace

// Integer sums and products combine exactly as 128-bit integers, block by
// block: each block is widened, combined and saturated into the result, so
// the wide elements never exist for the whole array at once.
void DefaultLabCollectives::reduceWideRaw(CommOutcome& outcome, const CollectiveCall& call, const kyArray* value,
                                          const Shape& shape, const OpSpec& spec, OwnedKyArray& result,
                                          const LabCommunicatorsPtr& set, CallOwner& owner, std::uint64_t& bytes) {
    const bool getsResult = call.kind == CollectiveKind::AllReduce || set->getLabRank() == call.root;
    const std::size_t width = std::size_t(spec.elementBytes);
    const std::size_t block = wideBlockElements(shape);
    unsigned char* wide = owner.temporary(block * width);
    unsigned char* combined = getsResult ? owner.temporary(block * width) : nullptr;
    unsigned char* out = nullptr;
    if (getsResult) {
        void* target = nullptr;
        result = newArrayOf(shape, target);
        out = static_cast<unsigned char*>(kyGetData(result.get()));
    }
    const unsigned char* in = static_cast<const unsigned char*>(kyGetData(value));
    for (std::size_t done = 0; done < shape.numel; done += block) {
        const std::size_t count = shape.numel - done < block ? shape.numel - done : block;
        widenIntegers(shape.classId, in + done * shape.elementBytes, count, wide);
        outcome = call.kind == CollectiveKind::AllReduce
                      ? engine_->allReduce(wide, combined, count, spec, set, owner)
                      : engine_->reduce(wide, combined, count, spec, call.root, set, owner);
        if (!outcome.ok()) return;
        if (getsResult) narrowIntegers(shape.classId, combined, count, out + done * shape.elementBytes);
    }
    bytes = shape.numel * width;
}

// Each lab's wire bytes land straight in the result's element arrays (or,
// where the host keeps complex parts apart, in a wire block per element);
// the root's own element is a shared-data copy of its value.
void DefaultLabCollectives::gatherRaw(CommOutcome& outcome, const CollectiveCall& call, const Shape& shape,
                                      OwnedKyArray& result, const LabCommunicatorsPtr& set, CallOwner& owner,
                                      std::uint64_t& bytes) {
    const bool everyLab = call.kind == CollectiveKind::AllGather;
    const LabRank rank = set->getLabRank();
    const bool getsResult = everyLab || rank == call.root;
    const std::size_t each = shape.wireBytes();
    const int n = set->getNumLabs();
    const unsigned char* send = wireOf(call.data, shape, owner);
    owner.keep(call.data);
    std::vector<OwnedKyArray> elements;
    std::vector<void*> recvs;
    std::vector<unsigned char*> wires;
    if (getsResult) {
        elements.resize(std::size_t(n));
        recvs.assign(std::size_t(n), nullptr);
        wires.assign(std::size_t(n), nullptr);
        for (int k = 0; k < n; ++k) {
            if (k == rank) {
                elements[std::size_t(k)].reset(kyCreateSharedDataCopy(call.data));
                continue;
            }
            void* target = nullptr;
            elements[std::size_t(k)] = newArrayOf(shape, target);
            owner.keep(elements[std::size_t(k)].get());
            if (target == nullptr) wires[std::size_t(k)] = owner.temporary(each);
            recvs[std::size_t(k)] = target != nullptr ? target : wires[std::size_t(k)];
        }
    }
    outcome = everyLab ? engine_->allGather(send, each, recvs.data(), set, owner)
                       : engine_->gather(send, each, recvs.data(), call.root, set, owner);
    if (!outcome.ok()) return;
    bytes = each;
    if (!getsResult) return;
    std::vector<kyArray*> raw;
    for (int k = 0; k < n; ++k) {
        if (wires[std::size_t(k)] != nullptr) fillFromWire(elements[std::size_t(k)].get(), shape, wires[std::size_t(k)]);
    }
    for (OwnedKyArray& element : elements) raw.push_back(element.release());
    result.reset(kyCreateCellRow(kySize(n), raw.data()));
}

// The root's slices leave from its cell's elements (their wire form: the
// elements' own blocks unless the host keeps complex parts apart); the
// root's own result is a shared-data copy of its element.
void DefaultLabCollectives::scatterRaw(CommOutcome& outcome, const CollectiveCall& call, const Shape& shape,
                                       OwnedKyArray& result, const LabCommunicatorsPtr& set, CallOwner& owner,
                                       std::uint64_t& bytes) {
    const std::size_t each = shape.wireBytes();
    const int n = set->getNumLabs();
    const LabRank rank = set->getLabRank();
    const bool isRoot = rank == call.root;
    std::vector<const void*> sends;
    if (isRoot) {
        owner.keep(call.data);
        sends.assign(std::size_t(n), nullptr);
        for (int k = 0; k < n; ++k) {
            if (k != rank) sends[std::size_t(k)] = wireOf(kyGetCell(call.data, kySize(k)), shape, owner);
        }
        outcome = engine_->scatter(sends.data(), each, nullptr, call.root, set, owner);
        if (!outcome.ok()) return;
        bytes = each * std::size_t(n - 1);
        result.reset(kyCreateSharedDataCopy(kyGetCell(call.data, kySize(rank))));
        return;
    }
    void* target = nullptr;
    result = newArrayOf(shape, target);
    owner.keep(result.get());
    unsigned char* recv = target != nullptr ? static_cast<unsigned char*>(target) : owner.temporary(each);
    outcome = engine_->scatter(nullptr, each, recv, call.root, set, owner);
    if (!outcome.ok()) return;
    bytes = 0;
    if (recv != target) fillFromWire(result.get(), shape, recv);
}

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix
