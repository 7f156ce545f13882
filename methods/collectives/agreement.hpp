// The agreement step every array collective starts with: each lab says what
// it passed, and every lab judges the same parts to the same verdict.
#ifndef QVMPI_METHODS_COLLECTIVES_AGREEMENT_HPP
#define QVMPI_METHODS_COLLECTIVES_AGREEMENT_HPP

#include <cstddef>
#include <cstdint>
#include <vector>

#include "methods/collectives/call_owner.hpp"
#include "methods/collectives/raw_engine.hpp"
#include "methods/collectives/shape.hpp"
#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

// What one lab passed, as every lab receives it: one allgather of these
// fixed-size parts. Small raw values travel inline, so that a reduction or a
// gather of a few elements needs no second step: every lab then combines
// the same parts in lab order itself, which gives every lab the same bits.
constexpr std::size_t kInlineBytes = 64;

struct LabPart {
    std::int32_t refusal;  // CollectiveRefusal
    std::int32_t call;     // kind * 16 + op
    std::int32_t root;
    std::int32_t hasSay;  // 0: the value's fields say nothing (a scatter's non-root labs, a refusal)
    std::int32_t classId;
    std::int32_t isComplex;
    std::int32_t isRaw;
    std::int32_t numDims;
    std::int32_t inlineBytes;  // bytes of the value in data, -1 when it does not travel here
    std::int32_t spare;
    std::uint64_t dims[kMaxRawDims];
    unsigned char data[kInlineBytes];

    Shape shape() const {
        Shape result;
        result.isRaw = true;
        result.classId = kyClassID(classId);
        result.isComplex = isComplex != 0;
        result.elementBytes = classElementBytes(result.classId);
        result.numel = 1;
        for (int i = 0; i < numDims; ++i) {
            result.dims.push_back(kySize(dims[i]));
            result.numel *= std::size_t(dims[i]);
        }
        return result;
    }
    bool sameValueShape(const LabPart& other, bool complexityCounts) const {
        if (classId != other.classId || numDims != other.numDims) return false;
        if (complexityCounts && isComplex != other.isComplex) return false;
        for (int i = 0; i < numDims; ++i) {
            if (dims[i] != other.dims[i]) return false;
        }
        return true;
    }
};

// The first lab's part that had a say; null when none did.
const LabPart* firstWithSay(const std::vector<LabPart>& parts);

// Every lab's part of this call into parts (one per lab, in lab order).
void agree(CommOutcome& outcome, const CollectiveCall& call, const kyArray* value, const LabCommunicatorsPtr& set,
           std::vector<LabPart>& parts, CallOwner& owner, RawEngine& engine);

// The verdict of the agreement, the same on every lab: a refusal, or
// whether the values take the raw path and travel inline already.
struct Verdict {
    CollectiveAgreement agreement;
    bool isRaw = false;
    bool isInline = false;
    Shape shape;
};

Verdict judge(const CollectiveCall& call, const std::vector<LabPart>& parts);

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix

#endif
