// The set as the transfers of the collectives see it.
#ifndef QVMPI_METHODS_COLLECTIVES_COLLECTIVE_VIEW_HPP
#define QVMPI_METHODS_COLLECTIVES_COLLECTIVE_VIEW_HPP

#include <cstdint>
#include <memory>
#include <utility>

#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

// The set with the collectives' header and payload communicators in place
// of the users', so that the method set's own sender and receiver carry the
// collectives' transfers.
class CollectiveView : public LabCommunicators {
public:
    explicit CollectiveView(LabCommunicatorsPtr set) : set_(std::move(set)) {}
    MPI_Comm getHeaderComm() const override { return set_->getArrayCollectiveHeaderComm(); }
    MPI_Comm getPayloadComm() const override { return set_->getArrayCollectivePayloadComm(); }
    MPI_Comm getBarrierComm() const override { return set_->getBarrierComm(); }
    MPI_Comm getExportComm() const override { return set_->getExportComm(); }
    MPI_Comm getCollectiveComm() const override { return set_->getCollectiveComm(); }
    void markCollectiveCommBroken() override { set_->markCollectiveCommBroken(); }
    bool isCollectiveCommBroken() const override { return set_->isCollectiveCommBroken(); }
    void renewCollectiveComm() override { set_->renewCollectiveComm(); }
    void recordCollective(const CollectiveStep& step) override { set_->recordCollective(step); }
    std::uint64_t getCollectivesStarted() const override { return set_->getCollectivesStarted(); }
    bool getCollectiveStep(std::uint64_t number, CollectiveStep& step) const override {
        return set_->getCollectiveStep(number, step);
    }
    MPI_Comm getArrayCollectiveComm() const override { return set_->getArrayCollectiveComm(); }
    MPI_Comm getArrayCollectiveHeaderComm() const override { return set_->getArrayCollectiveHeaderComm(); }
    MPI_Comm getArrayCollectivePayloadComm() const override { return set_->getArrayCollectivePayloadComm(); }
    LabRank getLabRank() const override { return set_->getLabRank(); }
    int getNumLabs() const override { return set_->getNumLabs(); }
    void addRequest(MPI_Request* request, std::shared_ptr<const void> keepAlive) override {
        set_->addRequest(request, std::move(keepAlive));
    }
    int removeRequest(MPI_Request* request) override { return set_->removeRequest(request); }
    ErrorChecking* getErrorChecking() const override { return set_->getErrorChecking(); }
    // The view owns nothing: the set is released by its registry.
    void release() override {}
    bool isLive() const override { return set_->isLive(); }

private:
    LabCommunicatorsPtr set_;
};

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix

#endif
