// The concrete method objects of the two method sets. Internal to the methods
// subsystem and its tests; the rest of the library uses methods/methods.hpp.
#ifndef QVMPI_METHODS_DETAIL_METHOD_OBJECTS_HPP
#define QVMPI_METHODS_DETAIL_METHOD_OBJECTS_HPP

#include <memory>
#include <vector>

#include "gateway/base/comm_helpers.hpp"
#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {

// One array to one or more labs, one destination after the other: its header,
// then its data messages in order, all through one send function.
class DefaultLabSender : public LabSender {
public:
    explicit DefaultLabSender(MessageSendFunction sendFunction) : sendFunction_(sendFunction) {}
    void send(CommOutcome& outcome, const kyArray* data, const LabRank* destinations, std::size_t numDestinations,
              int tag, const LabCommunicatorsPtr& set, std::uint64_t& bytesSent) override;

private:
    MessageSendFunction sendFunction_;
};

// One array to one lab with synchronous non-blocking sends; the caller
// completes the returned group.
class DefaultLabISender : public LabISender {
public:
    void isend(RequestHandlesPtr& result, const kyArray* data, LabRank destination, int tag, LabCommunicatorsPtr set,
               std::uint64_t& bytesSent) override;
};

class DefaultLabReceiver : public LabReceiver {
public:
    DefaultLabReceiver(int skipDeadlockCheck, MessageReceiveFunction headerReceive,
                       MessageReceiveFunction payloadReceive)
        : skipDeadlockCheck_(skipDeadlockCheck), headerReceive_(headerReceive), payloadReceive_(payloadReceive) {}

    void receive(CommOutcome& outcome, kyArray*& array, LabRank& source, int& tag, const LabCommunicatorsPtr& set,
                 std::uint64_t& bytesReceived) override;
    // Discards every transfer waiting on the set's header communicator.
    void discardPending(LabCommunicatorsPtr set) override;

    enum class Mode { Discard, Deliver };
    // One transfer from source with tag (either may be "any"). Deliver: the
    // array, the actual source and tag on success. Discard: the transfer is
    // thrown away with a warning line; data messages that have not arrived
    // make it "incomplete".
    void receiveMessage(CommOutcome& outcome, kyArray** array, LabRank& source, int& tag,
                        const LabCommunicatorsPtr& set, Mode mode, std::uint64_t& bytesReceived);

private:
    int skipDeadlockCheck_;
    MessageReceiveFunction headerReceive_;
    MessageReceiveFunction payloadReceive_;
};

// A non-blocking send overlapped with a receive. The two method objects are
// not owned.
class DefaultSendReceiver : public LabSendReceiver {
public:
    DefaultSendReceiver(LabISender* sender, LabReceiver* receiver, bool pollingCompletion)
        : sender_(sender), receiver_(receiver), pollingCompletion_(pollingCompletion) {}
    void sendReceive(CommOutcome& outcome, LabRank destination, LabRank source, int tag, const kyArray* data,
                     kyArray*& array, LabCommunicatorsPtr set, std::uint64_t& bytesSent,
                     std::uint64_t& bytesReceived) override;

private:
    LabISender* sender_;
    LabReceiver* receiver_;
    bool pollingCompletion_;
};

// MPI_Barrier on the set's barrier communicator.
class DefaultLabBarrier : public LabBarrier {
public:
    void barrier(CommOutcome& outcome, LabCommunicatorsPtr set) override;
};

// A barrier of token messages along a binomial tree toward lab 1 and back,
// so that every wait is interruptible and watched by the error checker.
class SendRecvBarrier : public LabBarrier {
public:
    SendRecvBarrier(MessageSendFunction tokenSend, MessageReceiveFunction tokenReceive)
        : tokenSend_(tokenSend), tokenReceive_(tokenReceive) {}
    void barrier(CommOutcome& outcome, LabCommunicatorsPtr set) override;
    // Throws away the tokens a broken-off barrier left on the set's barrier
    // communicator.
    void discardPending(LabCommunicatorsPtr set) override;

private:
    MessageSendFunction tokenSend_;
    MessageReceiveFunction tokenReceive_;
};

// MPI_Bcast of the header's full capacity, then of each data message.
class DefaultLabBroadcaster : public LabBroadcaster {
public:
    void broadcast(CommOutcome& outcome, const kyArray* data, LabRank root, kyArray*& array,
                   LabCommunicatorsPtr set) override;
};

// The polling set's broadcast: one nonblocking all-reduce carries the
// header and tells every lab whether all gave the same root, then each data
// message goes out with a nonblocking broadcast. Every
// wait is a waitForCollective on the set's collective communicator, so
// Ctrl-C, the time limit or any idle lab ends it. Labs that gave different
// roots all report RootMismatch, and nothing is broadcast.
class PollingLabBroadcaster : public LabBroadcaster {
public:
    void broadcast(CommOutcome& outcome, const kyArray* data, LabRank root, kyArray*& array,
                   LabCommunicatorsPtr set) override;
    // Collective over the set: when a broadcast was broken off on any lab,
    // every lab takes a fresh collective communicator.
    void discardPending(LabCommunicatorsPtr set) override;
};

// Looks for a waiting header without receiving it.
class DefaultProber : public LabProber {
public:
    void probe(CommOutcome& outcome, LabRank& source, int& tag, bool& found, LabCommunicatorsPtr set) override;
};

// A method set: owns its seven method objects (deleted in getter order) and
// any further objects they use.
// A method set owns its method objects. Some hold plain pointers to others of
// the same set (the send-receiver uses the set's immediate sender and a
// receiver), which live exactly as long. extras are objects that only other
// methods of the set use. Not copyable: the objects are the set's alone.
class LabCommMethodsImpl : public LabCommMethods {
public:
    LabCommMethodsImpl(std::unique_ptr<LabSender> sender, std::unique_ptr<LabISender> isender,
                       std::unique_ptr<LabReceiver> receiver, std::unique_ptr<LabSendReceiver> sendReceiver,
                       std::unique_ptr<LabBarrier> barrier, std::unique_ptr<LabBroadcaster> broadcaster,
                       std::unique_ptr<LabProber> prober,
                       std::vector<std::unique_ptr<LabCommunicationMethod>> extras = {});
    ~LabCommMethodsImpl() override;
    LabCommMethodsImpl(const LabCommMethodsImpl&) = delete;
    LabCommMethodsImpl& operator=(const LabCommMethodsImpl&) = delete;

    LabSender* getSender() override { return sender_.get(); }
    LabISender* getISender() override { return isender_.get(); }
    LabReceiver* getReceiver() override { return receiver_.get(); }
    LabSendReceiver* getSendReceiver() override { return sendReceiver_.get(); }
    LabBarrier* getBarrier() override { return barrier_.get(); }
    LabBroadcaster* getBroadcaster() override { return broadcaster_.get(); }
    LabProber* getProber() override { return prober_.get(); }

private:
    // Declared in the order of their use by one another: the send-receiver
    // is destroyed before the sender and receiver it points to.
    std::unique_ptr<LabISender> isender_;
    std::unique_ptr<LabReceiver> receiver_;
    std::vector<std::unique_ptr<LabCommunicationMethod>> extras_;
    std::unique_ptr<LabSender> sender_;
    std::unique_ptr<LabSendReceiver> sendReceiver_;
    std::unique_ptr<LabBarrier> barrier_;
    std::unique_ptr<LabBroadcaster> broadcaster_;
    std::unique_ptr<LabProber> prober_;
};

// True, with outcome {0, reason}, when the checker (may be null) does not let
// a communication start.
inline bool refusedToStart(CommOutcome& outcome, ErrorChecking* checker) {
    const FailReason reason = checker != nullptr ? checker->checkCanCommunicate() : None;
    if (reason == None) return false;
    outcome = CommOutcome{0, reason};
    return true;
}

}  // namespace QvMPI
}  // namespace Tavrix

#endif
