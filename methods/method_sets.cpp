// The two method sets.
#include "checking/checking.hpp"
#include "methods/detail/method_objects.hpp"

namespace Tavrix {
namespace QvMPI {

// Builds the two sets of communication methods and picks the one in use. Each builder creates its
// method objects, links the send-receiver to an immediate sender and a receiver by plain pointer,
// then moves them all into one LabCommMethodsImpl that keeps them alive. The sets differ in the
// message functions, barrier and broadcaster they are given, and currentMethods chooses between
// them at each call.
LabCommMethodsImpl::LabCommMethodsImpl(std::unique_ptr<LabSender> sender, std::unique_ptr<LabISender> isender,
                                       std::unique_ptr<LabReceiver> receiver,
                                       std::unique_ptr<LabSendReceiver> sendReceiver,
                                       std::unique_ptr<LabBarrier> barrier, std::unique_ptr<LabBroadcaster> broadcaster,
                                       std::unique_ptr<LabProber> prober,
                                       std::vector<std::unique_ptr<LabCommunicationMethod>> extras)
    : isender_(std::move(isender)),
      receiver_(std::move(receiver)),
      extras_(std::move(extras)),
      sender_(std::move(sender)),
      sendReceiver_(std::move(sendReceiver)),
      barrier_(std::move(barrier)),
      broadcaster_(std::move(broadcaster)),
      prober_(std::move(prober)) {}

LabCommMethodsImpl::~LabCommMethodsImpl() = default;

LabCommMethods* blockingMethods() {
    static LabCommMethods* methods = [] {
        auto isender = std::make_unique<DefaultLabISender>();
        auto receiver = std::make_unique<DefaultLabReceiver>(1, blockingReceive, blockingReceive);
        // The plain pointers must be taken before the moves below empty the two unique_ptrs;
        // moving changes the owner, not the object's address, so they stay valid. With false, the
        // send half is finished by waitAll.
        auto sendReceiver = std::make_unique<DefaultSendReceiver>(isender.get(), receiver.get(), false);
        return new LabCommMethodsImpl(std::make_unique<DefaultLabSender>(blockingSend), std::move(isender),
                                      std::move(receiver), std::move(sendReceiver),
                                      std::make_unique<DefaultLabBarrier>(), std::make_unique<DefaultLabBroadcaster>(),
                                      std::make_unique<DefaultProber>());
    }();
    return methods;
}

LabCommMethods* pollingMethods() {
    static LabCommMethods* methods = [] {
        auto isender = std::make_unique<DefaultLabISender>();
        // With 0, these receives take part in deadlock detection.
        auto receiver = std::make_unique<DefaultLabReceiver>(0, pollingReceive, pollingReceive);
        // The send-receiver's own receiver: it watches for idle labs but never
        // takes part in deadlock detection (it waits on two peers at once).
        auto sendReceiveReceiver = std::make_unique<DefaultLabReceiver>(1, pollingReceive, pollingReceive);
        auto sendReceiver = std::make_unique<DefaultSendReceiver>(isender.get(), sendReceiveReceiver.get(), true);
        std::vector<std::unique_ptr<LabCommunicationMethod>> extras;
        // The set must own this receiver too, or it would be destroyed when the lambda returns and
        // leave the send-receiver with a dangling pointer.
        extras.push_back(std::move(sendReceiveReceiver));
        // The barrier's tokens go by MPI_Issend, which completes only once the partner has started
        // to receive.
        return new LabCommMethodsImpl(
            std::make_unique<DefaultLabSender>(pollingSend), std::move(isender), std::move(receiver),
            std::move(sendReceiver), std::make_unique<SendRecvBarrier>(pollingSyncSend, pollingReceive),
            std::make_unique<PollingLabBroadcaster>(), std::make_unique<DefaultProber>(), std::move(extras));
    }();
    return methods;
}

// Labs communicating with each other need the same setting: one barrier calls MPI_Barrier, the
// other exchanges tokens, and the two cannot match.
LabCommMethods* currentMethods() { return isDeadlockDetectionDisabled() ? blockingMethods() : pollingMethods(); }

}  // namespace QvMPI
}  // namespace Tavrix
