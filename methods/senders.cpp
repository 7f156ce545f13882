// Putting one array on the wire: to several labs, or to one lab without
// waiting.
#include <optional>
#include <utility>

#include "messages/detail/message_impl.hpp"
#include "methods/detail/method_objects.hpp"

namespace Tavrix {
namespace QvMPI {

void DefaultLabSender::send(CommOutcome& outcome, const kyArray* data, const LabRank* destinations,
                            std::size_t numDestinations, int tag, const LabCommunicatorsPtr& set,
                            std::uint64_t& bytesSent) {
    ErrorChecking* checker = set->getErrorChecking();
    if (refusedToStart(outcome, checker)) return;
    // A scalar is its header alone; anything else is packed with a payload.
    std::optional<HeaderLease> scalarHeader;
    std::shared_ptr<Message> packedHeader;
    std::shared_ptr<Payload> packedPayload;
    if (isScalarTransfer(data)) {
        scalarHeader.emplace();
        packScalarHeader(data, scalarHeader->get());
    } else {
        packNonScalarArray(data, packedHeader, packedPayload);
    }
    // Held for the rest of the send.
    const std::shared_ptr<Message>& header = scalarHeader ? scalarHeader->owner() : packedHeader;
    const Payload* payload = packedPayload.get();
    const TransferBuffers buffers(&header, &packedPayload, data);
    bytesSent = 0;

    // Each destination gets its whole transfer, header and every data
    // message, before the next destination gets anything. A destination named
    // twice then receives two intact transfers, and a lab that has taken the
    // header never waits for its data behind another destination.
    auto sendMessage = [&](const Message& message, LabRank destination, MPI_Comm comm) {
        sendFunction_(outcome, message.getData(), message.getCount(), message.getDatatype(), destination, tag, comm, 0,
                      checker, &buffers);
        if (!outcome.ok()) return false;
        bytesSent += static_cast<std::uint64_t>(message.getByteCount());
        return true;
    };
    const std::uint64_t numMessages = payload != nullptr ? payload->getNumMessages() : 0;
    for (std::size_t i = 0; i < numDestinations; ++i) {
        const LabRank destination = destinations[i];
        if (!sendMessage(*header, destination, set->getHeaderComm())) return;
        for (std::uint64_t j = 0; j < numMessages; ++j) {
            if (!sendMessage(payload->messageAt(j), destination, set->getPayloadComm())) return;
        }
    }
    outcome = CommOutcome{};
}

void DefaultLabISender::isend(RequestHandlesPtr& result, const kyArray* data, LabRank destination, int tag,
                              LabCommunicatorsPtr set, std::uint64_t& bytesSent) {
    std::shared_ptr<Message> header;
    std::shared_ptr<Payload> payload;
    packArray(data, header, payload);
    const std::uint64_t numMessages = payload->getNumMessages();
    RequestHandlesPtr group(new RequestHandles(static_cast<int>(numMessages + 1), header, payload, set, data));
    result = group;
    bytesSent = 0;

    MPI_Request* requests = group->getRequests();
    // After a failed start nothing more is started: data messages without
    // their header would be taken for the data of a later transfer.
    auto start = [&](const Message& message, MPI_Comm comm, MPI_Request* request) {
        const int code =
            MPI_Issend(message.getData(), message.getCount(), message.getDatatype(), destination, tag, comm, request);
        if (code != 0) {
            *request = MPI_REQUEST_NULL;
            group->setStartError(code);
            return false;
        }
        bytesSent += static_cast<std::uint64_t>(message.getByteCount());
        return true;
    };
    if (start(*header, set->getHeaderComm(), &requests[0])) {
        for (std::uint64_t j = 0; j < numMessages; ++j) {
            if (!start(payload->messageAt(j), set->getPayloadComm(), &requests[j + 1])) break;
        }
    }
    group->registerRequests();
}

}  // namespace QvMPI
}  // namespace Tavrix
