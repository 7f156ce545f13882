// Message encoding: what the rest of the gateway needs to move one array as
// a transfer (a header message followed by zero or more data messages).
//
// Sending:   packArray(array, header, payload); send header (getData,
//            getCount, getDatatype), then payload->getMessage(0 ...
//            getNumMessages() - 1) in index order.
// Receiving: header = newHeaderMessage(); receive into it with kHeaderWords
//            words of MPI_UNSIGNED; header->setCount(words received, from
//            MPI_Get_count); payload = unpackHeader(header); receive each data
//            message into its buffer in index order; then payload->getArray()
//            (the caller owns the result) or payload->discard().
#ifndef QVMPI_MESSAGES_MESSAGES_HPP
#define QVMPI_MESSAGES_MESSAGES_HPP

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "common/owned_ky_array.hpp"
#include "host/ky.hpp"

namespace Tavrix {
namespace QvMPI {

// Capacity of every header message in 32-bit words (512 bytes): one receive
// (or broadcast) of this many MPI_UNSIGNED words takes any header.
constexpr int kHeaderWords = 128;

// A typed view of a buffer that MPI sends from or receives into. The
// accessors are plain reads (they run several times per message); only the
// count's replacement may be refined by a message class.
class Message {
public:
    // Address of the first element.
    void* getData() const { return data_; }
    // MPI datatype of the elements, fixed per element type.
    MPI_Datatype getDatatype() const { return datatype_; }
    // Number of elements in the message.
    std::int32_t getCount() const { return count_; }
    // Replaces the element count; after a receive, set it to the count
    // MPI_Get_count reports, so that readers see only what arrived.
    virtual void setCount(int count) { count_ = count; }
    // getCount() times the element size in bytes.
    std::int64_t getByteCount() const { return std::int64_t(count_) * std::int64_t(elementBytes_); }
    virtual ~Message() = default;

    Message(const Message&) = delete;
    Message& operator=(const Message&) = delete;

protected:
    Message(void* data, std::int32_t count, MPI_Datatype datatype, std::int32_t elementBytes)
        : data_(data), count_(count), elementBytes_(elementBytes), datatype_(datatype) {}
    // Views count elements from data on instead.
    void repoint(void* data, std::int32_t count) {
        data_ = data;
        count_ = count;
    }

private:
    void* data_;
    std::int32_t count_;
    std::int32_t elementBytes_;
    MPI_Datatype datatype_;
};

// Everything of a transfer that follows the header: the ordered data
// messages, the memory they point into and the array the transfer yields.
class Payload {
public:
    virtual std::uint64_t getNumMessages() const = 0;
    // Data message number index; an index at or beyond getNumMessages()
    // throws std::out_of_range.
    virtual std::shared_ptr<Message> getMessage(std::uint64_t index) const = 0;
    // The same message without sharing its ownership, for use while the
    // payload is held; index must be below getNumMessages().
    virtual Message& messageAt(std::uint64_t index) const = 0;
    // The array the transfer yields. On the receiving side the caller owns it.
    virtual kyArray* getArray() = 0;
    // Throws away the result of a received transfer that nobody will take.
    virtual void discard() = 0;
    virtual ~Payload() = default;

    Payload(const Payload&) = delete;
    Payload& operator=(const Payload&) = delete;

protected:
    Payload() = default;
};

// A new zero-filled header of kHeaderWords words, count kHeaderWords,
// datatype MPI_UNSIGNED.
std::shared_ptr<Message> newHeaderMessage();

// Packs array for sending: the first packer that accepts it fills a new
// header (count = words in use) and builds the payload whose data messages
// point into the array's data or its serialised byte stream. Both out
// parameters are set only on success. Raises a host error when no packer
// accepts the array.
void packArray(const kyArray* array, std::shared_ptr<Message>& header, std::shared_ptr<Payload>& payload);

// A real, non-sparse double scalar travels in its header alone, with no data
// messages: the header below is the one packArray makes for it, and a
// transfer that carries only it needs no payload object on either side.

// True when array is a real, non-sparse double scalar.
bool isScalarTransfer(const kyArray* array);

// packArray for an array that isScalarTransfer has refused: the packers
// after the scalar's are asked.
void packNonScalarArray(const kyArray* array, std::shared_ptr<Message>& header, std::shared_ptr<Payload>& payload);

// True, with the value it carries, when a received header (only its first
// getCount() words are read) announces a scalar: the header unpackHeader
// would make a scalar's payload of.
bool unpackScalarHeader(const Message& header, double& value);
// unpackHeader for a header that unpackScalarHeader has refused.
std::shared_ptr<Payload> unpackNonScalarHeader(const std::shared_ptr<Message>& header);

// The receive payload a received header announces (its data messages already
// point at the memory that will hold the result). Only the header's first
// getCount() words are read. Raises "kelmor:mpi:internalerror" when no packer
// accepts the header: unknown header type, wrong datatype, no words, fewer
// words than its kind needs, or too many dimensions.
std::shared_ptr<Payload> unpackHeader(const std::shared_ptr<Message>& header);

namespace detail {
// Address of words [wordIndex, wordIndex + words) of header, or null when
// the header is not of MPI_UNSIGNED or the range is not within its first
// getCount() words.
void* headerFieldAddress(const Message& header, int wordIndex, std::int64_t words);
}  // namespace detail

// Gets, and when set is true first stores, the field of type F (std::int32_t,
// std::uint64_t or double) that starts at word wordIndex of header; returns
// the field's value after the optional store. 64-bit fields take two words in
// the machine's byte order and need no alignment. A field outside the
// header's first getCount() words is not touched and reads as 0.
template <typename F>
F headerField(const std::shared_ptr<Message>& header, int wordIndex, F value, bool set) {
    static_assert(
        std::is_same<F, std::int32_t>::value || std::is_same<F, std::uint64_t>::value || std::is_same<F, double>::value,
        "header fields are int32, uint64 or double");
    void* address = header ? detail::headerFieldAddress(*header, wordIndex, int(sizeof(F) / 4)) : nullptr;
    if (address == nullptr) {
        return F(0);
    }
    if (set) {
        std::memcpy(address, &value, sizeof(F));
    }
    F result;
    std::memcpy(&result, address, sizeof(F));
    return result;
}

// The array form: n 64-bit values from word wordIndex on. When set is true,
// copies n * 8 bytes from values in. Returns the address of the field, or null
// when it does not lie within the header's first getCount() words (nothing is
// copied then). In a header from newHeaderMessage, word 16 on is 8-byte aligned.
const std::uint64_t* headerField(const std::shared_ptr<Message>& header, int wordIndex, const std::uint64_t* values,
                                 std::size_t n, bool set);

}  // namespace QvMPI
}  // namespace Tavrix

#endif
