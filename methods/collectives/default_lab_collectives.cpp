// One array collective from start to end, and the method objects of both
// sets.
#include "methods/collectives/default_lab_collectives.hpp"

#include "methods/collectives/collective_view.hpp"
#include "methods/detail/method_objects.hpp"
#include "methods/detail/reduce_ops.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

// Carries one array collective from the agreement to its result and provides the collectives
// object for each method set. run lets agree and judge choose between values already inline, the
// raw engine and a tree of transfers, then hands over the array that path built. Failures come
// back in outcome and refusals in agreement, so a caller has to look at both before using result.
// discardPending clears the collectives' communicators after a broken-off call, and
// currentCollectives picks the blocking or the polling object.
void DefaultLabCollectives::run(CommOutcome& outcome, const CollectiveCall& call, kyArray*& result,
                                CollectiveAgreement& agreement, LabCommunicatorsPtr set, std::uint64_t& bytes) {
    if (refusedToStart(outcome, set->getErrorChecking())) return;
    bytes = 0;
    agreement = CollectiveAgreement();
    CallOwner owner;

    // Logical sums and products are sums and products of doubles.
    OwnedKyArray converted;
    const kyArray* value = call.data;
    if (call.refusal == CollectiveRefusal::None && value != nullptr && call.op != ReduceOp::Function &&
        (call.kind == CollectiveKind::Reduce || call.kind == CollectiveKind::AllReduce) &&
        convertsToDouble(call.op, kyGetClassID(value))) {
        // Converting before agree makes the parts describe the doubles, so a lab whose class
        // converts can match one that passed doubles. converted must outlive value, which points
        // into it.
        converted = asDoubles(value);
        value = converted.get();
    }

    std::vector<LabPart> parts;
    agree(outcome, call, value, set, parts, owner, *engine_);
    // After a failed exchange the parts can't be judged.
    if (!outcome.ok()) return;
    const Verdict verdict = judge(call, parts);
    agreement = verdict.agreement;
    if (agreement.refusal != CollectiveRefusal::None) return;
    const bool isReduction = call.kind == CollectiveKind::Reduce || call.kind == CollectiveKind::AllReduce;
    const bool isRaw = verdict.isRaw;

    OwnedKyArray out;
    const Shape& shape = verdict.shape;
    if (verdict.isInline) {
        // Everything is here already.
        if (isReduction) {
            reduceInline(call, shape, parts, out, set);
        } else {
            gatherInline(call, shape, parts, out, set);
        }
        // Counts one lab's value, not the sum over labs: eight real doubles give 64 however many
        // labs take part.
        bytes = shape.wireBytes();
    } else if (isRaw && isReduction && call.op != ReduceOp::Function) {
        reduceRaw(outcome, call, value, shape, out, set, owner, bytes);
    } else if (isRaw && call.kind == CollectiveKind::Scatter) {
        scatterRaw(outcome, call, shape, out, set, owner, bytes);
    } else if (isRaw && !isReduction) {
        gatherRaw(outcome, call, shape, out, set, owner, bytes);
    } else {
        // A Function reduction lands here even when its values are raw, as do values that differ
        // in shape or are too large for a raw gather.
        const std::shared_ptr<LabCommunicators> view = std::make_shared<CollectiveView>(set);
        // failure_ is a member that outlives the call, so an earlier call's failure must not count
        // for this one.
        failure_ = TransferFailure();
        if (isReduction) {
            reduceTransfers(outcome, call, out, view, bytes);
        } else if (call.kind == CollectiveKind::Scatter) {
            scatterTransfers(outcome, call, out, view, bytes);
        } else {
            gatherTransfers(outcome, call, out, view, bytes);
        }
        // A failed outcome takes precedence, and the noted failure is dropped with the exception
        // it may hold.
        if (!outcome.ok()) {
            failure_ = TransferFailure();
            return;
        }
        // Comes after the tree is done because it may raise this lab's own error; out then frees
        // what was built.
        endTransfers(agreement);
        if (agreement.refusal != CollectiveRefusal::None) return;
    }
    if (!outcome.ok()) return;
    if (!out) {
        // Labs other than the root: [] for a reduction, {} for a gather.
        const bool isGathering = call.kind == CollectiveKind::Gather;
        out = isGathering ? OwnedKyArray(kyCreateCellRow(0, nullptr)) : emptyResult();
    }
    // Ownership passes to the caller only here; every earlier return leaves result as it came in.
    result = out.release();
}

void DefaultLabCollectives::discardPending(LabCommunicatorsPtr set) {
    if (!set) return;
    // Through the view the receiver works on the collectives' header and payload communicators,
    // leaving the users' messages alone.
    receiver_->discardPending(std::make_shared<CollectiveView>(set));
    discardWaitingMessages(set->getArrayCollectivePayloadComm());
    discardWaitingMessages(set->getArrayCollectiveComm());
}

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix

namespace Tavrix {
namespace QvMPI {

bool collectiveCanCombine(ReduceOp op, const kyArray* data) {
    using collectives::Shape;
    const Shape shape = collectives::shapeOf(data);
    if (!shape.isRaw) return false;
    // Asks about the class run would really combine, after the same conversion to double.
    const kyClassID classId = collectives::convertsToDouble(op, shape.classId) ? kyDOUBLE_CLASS : shape.classId;
    OpSpec spec;
    return opSpecFor(op, classId, shape.isComplex, spec);
}

LabCollectives* blockingCollectives() {
    // Built once on first use and never deleted; it borrows the sender and receiver of the method
    // set.
    static LabCollectives* collectives = [] {
        LabCommMethods* methods = blockingMethods();
        return new collectives::DefaultLabCollectives(collectives::makeMpiRawEngine(), methods->getSender(), methods->getReceiver());
    }();
    return collectives;
}

LabCollectives* pollingCollectives() {
    static LabCollectives* collectives = [] {
        LabCommMethods* methods = pollingMethods();
        return new collectives::DefaultLabCollectives(collectives::makeTreeRawEngine(pollingSend, pollingReceive), methods->getSender(),
                                         methods->getReceiver());
    }();
    return collectives;
}

LabCollectives* currentCollectives() {
    // Decided anew at each call, so a changed setting counts from the next collective on.
    return isDeadlockDetectionDisabled() ? blockingCollectives() : pollingCollectives();
}

}  // namespace QvMPI
}  // namespace Tavrix
