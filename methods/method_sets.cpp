// The two method sets.
#include "checking/checking.hpp"
#include "methods/detail/method_objects.hpp"

namespace Tavrix {
namespace QvMPI {

LabCommMethodsImpl::LabCommMethodsImpl(LabSender* sender, LabISender* isender, LabReceiver* receiver,
                                       LabSendReceiver* sendReceiver, LabBarrier* barrier,
                                       LabBroadcaster* broadcaster, LabProber* prober,
                                       std::vector<LabCommunicationMethod*> extras)
    : sender_(sender),
      isender_(isender),
      receiver_(receiver),
      sendReceiver_(sendReceiver),
      barrier_(barrier),
      broadcaster_(broadcaster),
      prober_(prober),
      extras_(std::move(extras)) {}

LabCommMethodsImpl::~LabCommMethodsImpl() {
    delete sender_;
    delete isender_;
    delete receiver_;
    delete sendReceiver_;
    delete barrier_;
    delete broadcaster_;
    delete prober_;
    for (LabCommunicationMethod* extra : extras_) delete extra;
}

LabCommMethods* blockingMethods() {
    static LabCommMethods* methods = [] {
        DefaultLabISender* isender = new DefaultLabISender();
        DefaultLabReceiver* receiver = new DefaultLabReceiver(1, blockingReceive, blockingReceive);
        return new LabCommMethodsImpl(new DefaultLabSender(blockingSend), isender, receiver,
                                      new DefaultSendReceiver(isender, receiver, false), new DefaultLabBarrier(),
                                      new DefaultLabBroadcaster(), new DefaultProber());
    }();
    return methods;
}

LabCommMethods* pollingMethods() {
    static LabCommMethods* methods = [] {
        DefaultLabISender* isender = new DefaultLabISender();
        DefaultLabReceiver* receiver = new DefaultLabReceiver(0, pollingReceive, pollingReceive);
        // The send-receiver's own receiver: it watches for idle labs but never
        // takes part in deadlock detection (it waits on two peers at once).
        DefaultLabReceiver* sendReceiveReceiver = new DefaultLabReceiver(1, pollingReceive, pollingReceive);
        return new LabCommMethodsImpl(new DefaultLabSender(pollingSend), isender, receiver,
                                      new DefaultSendReceiver(isender, sendReceiveReceiver, true),
                                      new SendRecvBarrier(pollingSyncSend, pollingReceive),
                                      new PollingLabBroadcaster(), new DefaultProber(), {sendReceiveReceiver});
    }();
    return methods;
}

LabCommMethods* currentMethods() { return isDeadlockDetectionDisabled() ? blockingMethods() : pollingMethods(); }

}  // namespace QvMPI
}  // namespace Tavrix
