// Helpers for the message-encoding tests: raw header access, and a transfer
// carried out in one process by copying bytes the way MPI would.
#ifndef QVMPI_TESTS_MESSAGES_TRANSFER_SUPPORT_HPP
#define QVMPI_TESTS_MESSAGES_TRANSFER_SUPPORT_HPP

#include <gtest/gtest.h>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "messages/messages.hpp"
#include "qvmpi/refhost.hpp"

namespace qvtest {

using Tavrix::QvMPI::Message;
using Tavrix::QvMPI::Payload;

inline std::uint32_t word(const Message& header, int index) {
    std::uint32_t value;
    std::memcpy(&value, static_cast<const unsigned char*>(header.getData()) + 4 * index, 4);
    return value;
}

inline std::uint64_t word64(const Message& header, int index) {
    std::uint64_t value;
    std::memcpy(&value, static_cast<const unsigned char*>(header.getData()) + 4 * index, 8);
    return value;
}

inline void setWord(Message& header, int index, std::uint32_t value) {
    std::memcpy(static_cast<unsigned char*>(header.getData()) + 4 * index, &value, 4);
}

inline void setWord64(Message& header, int index, std::uint64_t value) {
    std::memcpy(static_cast<unsigned char*>(header.getData()) + 4 * index, &value, 8);
}

struct Packed {
    std::shared_ptr<Message> header;
    std::shared_ptr<Payload> payload;
};

inline Packed pack(const qvhost::Array& array) {
    Packed packed;
    Tavrix::QvMPI::packArray(array.get(), packed.header, packed.payload);
    return packed;
}

// How the receiver's header is filled: as a point-to-point receive (the
// sender's words, count set to the words received) or as a broadcast (all
// 128 words, count left at 128).
enum class HeaderDelivery { PointToPoint, Broadcast };

// A fresh header holding what a receiver would have received of sent.
inline std::shared_ptr<Message> deliverHeader(const Message& sent, HeaderDelivery delivery) {
    std::shared_ptr<Message> received = Tavrix::QvMPI::newHeaderMessage();
    const int words = delivery == HeaderDelivery::Broadcast ? Tavrix::QvMPI::kHeaderWords : sent.getCount();
    std::memcpy(received->getData(), sent.getData(), std::size_t(words) * 4);
    received->setCount(words);
    return received;
}

// Copies every data message of the send payload into the matching message
// of the receive payload, checking that both sides cut the data alike.
inline void deliverData(const Payload& sent, Payload& received) {
    ASSERT_EQ(sent.getNumMessages(), received.getNumMessages());
    for (std::uint64_t i = 0; i < sent.getNumMessages(); ++i) {
        std::shared_ptr<Message> from = sent.getMessage(i);
        std::shared_ptr<Message> to = received.getMessage(i);
        ASSERT_EQ(from->getDatatype(), to->getDatatype()) << "message " << i;
        ASSERT_EQ(from->getCount(), to->getCount()) << "message " << i;
        if (from->getByteCount() > 0) {
            std::memcpy(to->getData(), from->getData(), std::size_t(from->getByteCount()));
        }
        to->setCount(from->getCount());
    }
}

// Packs array, delivers header and data to a receive payload and returns
// what the receiver gets.
inline qvhost::Array transfer(const qvhost::Array& array, HeaderDelivery delivery = HeaderDelivery::PointToPoint) {
    Packed sent = pack(array);
    std::shared_ptr<Payload> received = Tavrix::QvMPI::unpackHeader(deliverHeader(*sent.header, delivery));
    deliverData(*sent.payload, *received);
    if (testing::Test::HasFatalFailure()) {
        return qvhost::Array();
    }
    return qvhost::Array(received->getArray());
}

// Dimension list of numDims sizes, all 1 but the last, which is 2 (so that
// the trailing-singleton rule keeps every dimension).
inline std::vector<kySize> manyDims(std::size_t numDims) {
    std::vector<kySize> dims(numDims, 1);
    dims.back() = 2;
    return dims;
}

}  // namespace qvtest

#endif
