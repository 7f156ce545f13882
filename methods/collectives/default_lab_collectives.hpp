// The array collectives of both method sets: the agreement step, then the
// values inline in it, the raw path (the set's raw engine) or the tree of
// transfers for everything else.
#ifndef QVMPI_METHODS_COLLECTIVES_DEFAULT_LAB_COLLECTIVES_HPP
#define QVMPI_METHODS_COLLECTIVES_DEFAULT_LAB_COLLECTIVES_HPP

#include <cstdint>
#include <exception>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "methods/collectives/agreement.hpp"
#include "methods/collectives/call_owner.hpp"
#include "methods/collectives/raw_engine.hpp"
#include "methods/collectives/shape.hpp"
#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

class DefaultLabCollectives : public LabCollectives {
public:
    DefaultLabCollectives(std::unique_ptr<RawEngine> engine, LabSender* sender, LabReceiver* receiver)
        : engine_(std::move(engine)), sender_(sender), receiver_(receiver) {}

    void run(CommOutcome& outcome, const CollectiveCall& call, kyArray*& result, CollectiveAgreement& agreement,
             LabCommunicatorsPtr set, std::uint64_t& bytes) override;
    // Throws away what a broken-off collective left on the set's collective
    // communicators.
    void discardPending(LabCommunicatorsPtr set) override;

private:
    // The combination of the inline values of every lab's part, in lab order.
    void reduceInline(const CollectiveCall& call, const Shape& shape, const std::vector<LabPart>& parts,
                      OwnedKyArray& result, const LabCommunicatorsPtr& set);
    void gatherInline(const CollectiveCall& call, const Shape& shape, const std::vector<LabPart>& parts,
                      OwnedKyArray& result, const LabCommunicatorsPtr& set);

    void reduceRaw(CommOutcome& outcome, const CollectiveCall& call, const kyArray* value, const Shape& shape,
                   OwnedKyArray& result, const LabCommunicatorsPtr& set, CallOwner& owner, std::uint64_t& bytes);
    void reduceWideRaw(CommOutcome& outcome, const CollectiveCall& call, const kyArray* value, const Shape& shape,
                       const OpSpec& spec, OwnedKyArray& result, const LabCommunicatorsPtr& set, CallOwner& owner,
                       std::uint64_t& bytes);
    void gatherRaw(CommOutcome& outcome, const CollectiveCall& call, const Shape& shape, OwnedKyArray& result,
                   const LabCommunicatorsPtr& set, CallOwner& owner, std::uint64_t& bytes);
    void scatterRaw(CommOutcome& outcome, const CollectiveCall& call, const Shape& shape, OwnedKyArray& result,
                    const LabCommunicatorsPtr& set, CallOwner& owner, std::uint64_t& bytes);

    void reduceTransfers(CommOutcome& outcome, const CollectiveCall& call, OwnedKyArray& result,
                         const LabCommunicatorsPtr& view, std::uint64_t& bytes);
    void gatherTransfers(CommOutcome& outcome, const CollectiveCall& call, OwnedKyArray& result,
                         const LabCommunicatorsPtr& view, std::uint64_t& bytes);
    void scatterTransfers(CommOutcome& outcome, const CollectiveCall& call, OwnedKyArray& result,
                          const LabCommunicatorsPtr& view, std::uint64_t& bytes);
    bool sendValue(CommOutcome& outcome, const kyArray* value, LabRank destination, const LabCommunicatorsPtr& view,
                   std::uint64_t& bytes);
    bool receiveValue(CommOutcome& outcome, OwnedKyArray& value, LabRank source, const LabCommunicatorsPtr& view);
    // value in at root 0, out elsewhere.
    bool broadcastValue(CommOutcome& outcome, OwnedKyArray& value, const LabCommunicatorsPtr& view,
                        std::uint64_t& bytes);

    // A failure inside the tree of transfers of the current call: this lab's
    // own error (kept to raise once its part of the pattern is done) or a
    // partner's, learnt from the notice that travels in place of a value.
    struct TransferFailure {
        LabRank lab = kNoLab;
        std::string identifier;
        std::exception_ptr own;
    };
    bool hasFailed() const { return failure_.lab != kNoLab; }
    // Inside a catch block: records the host error being handled.
    void noteOwnFailure(LabRank rank);
    // The failure notice received in place of a value.
    void notePartnerFailure(const kyArray* notice);
    // Raises this lab's own error, or reports a partner's in agreement.
    void endTransfers(CollectiveAgreement& agreement);

    TransferFailure failure_;
    std::unique_ptr<RawEngine> engine_;
    // Not owned: the method set's own.
    LabSender* sender_;
    LabReceiver* receiver_;
};

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix

#endif
