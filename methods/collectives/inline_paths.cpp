// Collectives whose values all travelled inline in the agreement: every lab
// combines or gathers the same parts in lab order itself.
#include <cstring>

#include "methods/collectives/default_lab_collectives.hpp"
#include "methods/detail/reduce_ops.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

namespace {

// One lab's inline value in the agreed wire form: widened integers, or
// interleaved pairs (a real value of a lab among complex ones gains zero
// imaginary parts).
void toWire(const LabPart& part, const Shape& shape, const OpSpec& spec, unsigned char* wire) {
    const std::size_t width = shape.elementBytes;
    if (spec.isWide) {
        widenIntegers(shape.classId, part.data, shape.numel, wire);
    } else if (shape.isComplex && !part.isComplex) {
        for (std::size_t i = 0; i < shape.numel; ++i) {
            std::memcpy(wire + 2 * i * width, part.data + i * width, width);
            std::memset(wire + (2 * i + 1) * width, 0, width);
        }
    } else {
        std::memcpy(wire, part.data, shape.wireBytes());
    }
}

}  // namespace

void DefaultLabCollectives::reduceInline(const CollectiveCall& call, const Shape& shape,
                                         const std::vector<LabPart>& parts, OwnedKyArray& result,
                                         const LabCommunicatorsPtr& set) {
    if (call.kind == CollectiveKind::Reduce && set->getLabRank() != call.root) return;
    OpSpec spec;
    opSpecFor(call.op, shape.classId, shape.isComplex, spec);
    const std::size_t wireBytes = spec.isWide ? shape.numel * std::size_t(spec.elementBytes) : shape.wireBytes();
    // At most 64 elements of 16 bytes.
    unsigned char acc[kInlineBytes * 16];
    unsigned char next[kInlineBytes * 16];
    toWire(parts[0], shape, spec, acc);
    int count = int(wireBytes / std::size_t(spec.elementBytes));
    for (std::size_t k = 1; k < parts.size(); ++k) {
        // acc = acc op lab k's value, in lab order.
        toWire(parts[k], shape, spec, next);
        MPI_Datatype type = spec.mpiType;
        spec.kernel(acc, next, &count, &type);
        std::memcpy(acc, next, wireBytes);
    }
    void* target = nullptr;
    result = newArrayOf(shape, target);
    if (spec.isWide) {
        narrowIntegers(shape.classId, acc, shape.numel, kyGetData(result.get()));
    } else {
        fillFromWire(result.get(), shape, acc);
    }
}

void DefaultLabCollectives::gatherInline(const CollectiveCall& call, const Shape& shape,
                                         const std::vector<LabPart>& parts, OwnedKyArray& result,
                                         const LabCommunicatorsPtr& set) {
    if (call.kind == CollectiveKind::Gather && set->getLabRank() != call.root) return;
    std::vector<OwnedKyArray> elements;
    std::vector<kyArray*> raw;
    for (const LabPart& part : parts) {
        void* target = nullptr;
        elements.push_back(newArrayOf(shape, target));
        fillFromWire(elements.back().get(), shape, part.data);
    }
    for (OwnedKyArray& element : elements) raw.push_back(element.release());
    result.reset(kyCreateCellRow(kySize(parts.size()), raw.data()));
}

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix
