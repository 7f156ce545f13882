// The agreement step.
#include <cstring>

#include "methods/collectives/agreement.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

namespace {

// Finds out what each lab passed to a collective and settles one verdict for all of them. agree
// packs this lab's refusal, call, root and value shape into a fixed-size LabPart, with the bytes
// themselves when they fit, and allgathers it. judge then works on the gathered parts without
// further communication, so equal parts give every lab the same path. describe fills the value
// fields, and firstWithSay picks the part the others are compared with.
void describe(LabPart& part, const Shape& shape) {
    part.hasSay = 1;
    part.classId = shape.classId;
    part.isComplex = shape.isComplex ? 1 : 0;
    part.isRaw = shape.isRaw ? 1 : 0;
    part.numDims = shape.isRaw ? int(shape.dims.size()) : 0;
    for (std::size_t i = 0; i < shape.dims.size() && shape.isRaw; ++i) part.dims[i] = shape.dims[i];
}

}  // namespace

const LabPart* firstWithSay(const std::vector<LabPart>& parts) {
    for (const LabPart& part : parts)
        if (part.hasSay) return &part;
    return nullptr;
}

void agree(CommOutcome& outcome, const CollectiveCall& call, const kyArray* value, const LabCommunicatorsPtr& set,
           std::vector<LabPart>& parts, CallOwner& owner, RawEngine& engine) {
    LabPart mine;
    // The whole struct goes out as bytes, so unused dims, data and spare must be set too. Zero
    // also leaves hasSay at 0 for a refusal and for a scatter's non-root labs.
    std::memset(&mine, 0, sizeof mine);
    mine.refusal = std::int32_t(call.refusal);
    mine.call = std::int32_t(call.kind) * 16 + std::int32_t(call.op);
    mine.root = call.root;
    // Zero would mean an empty value that does travel inline, so "not here" needs -1.
    mine.inlineBytes = -1;
    const LabRank rank = set->getLabRank();
    if (call.refusal != CollectiveRefusal::None) {
        // Nothing to say about the value.
    } else if (call.kind == CollectiveKind::Scatter) {
        if (rank == call.root) {
            // The root's cell: raw when its elements are all of one class
            // and size.
            const kySize count = kyGetNumberOfElements(value);
            const Shape first = shapeOf(kyGetCell(value, 0));
            bool uniform = first.isRaw && first.wireBytes() <= kMaxRawBytes;
            for (kySize k = 1; uniform && k < count; ++k) {
                const Shape other = shapeOf(kyGetCell(value, k));
                uniform = other.isRaw && other.classId == first.classId && other.isComplex == first.isComplex &&
                          other.dims == first.dims;
            }
            describe(mine, first);
            // The root keeps its say but loses the raw path, so every lab turns to the transfers.
            if (!uniform) mine.isRaw = 0;
        }
    } else {
        Shape shape = shapeOf(value);
        const bool isGathering = call.kind == CollectiveKind::Gather || call.kind == CollectiveKind::AllGather;
        if (isGathering && shape.wireBytes() > kMaxRawBytes) shape.isRaw = false;
        describe(mine, shape);
        // Eight real doubles, 64 bytes, just fit. run tests isInline before it looks at the op, so
        // a Function reduction must keep -1 here or it would end in reduceInline.
        if (shape.isRaw && shape.wireBytes() <= kInlineBytes && call.op != ReduceOp::Function) {
            // Complex values inline as interleaved pairs.
            mine.inlineBytes = std::int32_t(shape.wireBytes());
            if (shape.wireBytes() > 0) std::memcpy(mine.data, wireOf(value, shape, owner), shape.wireBytes());
        }
    }
    parts.resize(std::size_t(set->getNumLabs()));
    // A refusing lab takes part as well; otherwise the others would wait for its part. parts has
    // to be sized first, as one LabPart per lab is written straight into it.
    outcome = engine.allGatherContiguous(&mine, sizeof mine, parts.data(), set, owner);
}

Verdict judge(const CollectiveCall& call, const std::vector<LabPart>& parts) {
    Verdict verdict;
    // The largest refusal wins, the highest lab among equals.
    for (std::size_t k = 0; k < parts.size(); ++k) {
        const CollectiveRefusal refusal = CollectiveRefusal(parts[k].refusal);
        if (refusal != CollectiveRefusal::None && refusal >= verdict.agreement.refusal) {
            verdict.agreement.refusal = refusal;
            verdict.agreement.refusingLab = LabRank(k);
        }
    }
    if (verdict.agreement.refusal != CollectiveRefusal::None) return verdict;
    // Calls are compared before roots, so labs that differ in both report DifferentCalls.
    for (const LabPart& part : parts) {
        if (part.call != parts[0].call) {
            verdict.agreement.refusal = CollectiveRefusal::DifferentCalls;
            return verdict;
        }
    }
    for (const LabPart& part : parts) {
        if (part.root != parts[0].root) {
            verdict.agreement.refusal = CollectiveRefusal::DifferentRoots;
            return verdict;
        }
    }
    const bool isReduction = call.kind == CollectiveKind::Reduce || call.kind == CollectiveKind::AllReduce;
    const LabPart* first = firstWithSay(parts);
    // Without any say first is null, and the loop below then skips every part before it could
    // dereference it.
    bool isRaw = first != nullptr && first->isRaw;
    bool isInline = isRaw;
    bool isComplex = false;
    for (const LabPart& part : parts) {
        if (!part.hasSay) continue;
        // Reductions promote real to complex where another lab's is complex.
        isRaw = isRaw && part.isRaw && part.sameValueShape(*first, !isReduction);
        // A single lab with -1 takes the inline path away from all, since each lab needs every
        // value to combine or gather them itself.
        isInline = isInline && part.inlineBytes >= 0;
        isComplex = isComplex || part.isComplex;
    }
    // The built-in ops need matching raw values. A Function reduction goes on with isRaw false.
    if (isReduction && call.op != ReduceOp::Function && !isRaw) {
        verdict.agreement.refusal = CollectiveRefusal::DifferentValues;
        return verdict;
    }
    verdict.isRaw = isRaw;
    verdict.isInline = isRaw && isInline && call.kind != CollectiveKind::Scatter;
    if (isRaw) {
        verdict.shape = first->shape();
        // One complex lab makes the result complex, even when the first part is real.
        verdict.shape.isComplex = isComplex;
    }
    return verdict;
}

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix
