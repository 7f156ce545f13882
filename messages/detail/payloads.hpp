// The payload classes: the data messages of a transfer and the memory and
// array behind them.
#ifndef QVMPI_MESSAGES_DETAIL_PAYLOADS_HPP
#define QVMPI_MESSAGES_DETAIL_PAYLOADS_HPP

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "common/mpi_base_object.hpp"
#include "host/ky.hpp"
#include "messages/detail/message_impl.hpp"
#include "messages/messages.hpp"

namespace Tavrix {
namespace QvMPI {

// Largest data message in bytes; a chunk of T is the most elements of T that fit.
constexpr std::uint64_t kMaxDataMessageBytes = (std::uint64_t(1) << 30) - 1;

template <typename T>
constexpr std::uint64_t chunkElements() {
    return kMaxDataMessageBytes / sizeof(T);
}

// Frees host-allocated memory with utFree.
struct UtFreeDeleter {
    void operator()(void* pointer) const;
};

// The message list shared by every payload. Copying is deleted (by Payload).
class DefaultPayload : public Payload, public MpiBaseObject {
public:
    std::uint64_t getNumMessages() const override { return messages_.size(); }
    std::shared_ptr<Message> getMessage(std::uint64_t index) const override { return messages_.at(index); }
    Message& messageAt(std::uint64_t index) const override { return *messages_[index]; }
    void discard() override {}

protected:
    DefaultPayload() = default;

    // Appends the data messages for n elements of T from data on: full
    // messages of chunkElements<T>() elements, then one with the rest.
    // Only addresses are computed; the memory is not touched.
    template <typename T>
    void addMessages(T* data, std::uint64_t n) {
        const std::uint64_t chunk = chunkElements<T>();
        messages_.reserve(messages_.size() + n / chunk + (n % chunk != 0 ? 1 : 0));
        std::uint64_t position = 0;
        while (n - position > chunk) {
            messages_.push_back(makeHostShared<DefaultMessageImpl<T>>(data + position, int(chunk)));
            position += chunk;
        }
        if (n > position) {
            messages_.push_back(makeHostShared<DefaultMessageImpl<T>>(data + position, int(n - position)));
        }
    }

    // The data messages for n elements of T from data on, in place of those
    // listed. A lone message that nothing else holds is pointed at the new
    // data instead of made anew, so a kept payload taken again for a
    // transfer of one message allocates nothing.
    template <typename T>
    void replaceMessages(T* data, std::uint64_t n) {
        if (messages_.size() == 1 && n > 0 && n <= chunkElements<T>() && messages_[0].use_count() == 1) {
            static_cast<DefaultMessageImpl<T>&>(*messages_[0]).point(data, int(n));
            return;
        }
        messages_.clear();
        addMessages(data, n);
    }

private:
    std::vector<std::shared_ptr<Message>> messages_;
};

// A double scalar carried whole in the header; no data messages.
class ScalarPayload : public DefaultPayload {
public:
    explicit ScalarPayload(double value) : value_(value) {}
    // A new double scalar holding the value.
    kyArray* getArray() override;
    // Holds value instead (a kept payload taken for another transfer).
    void setValue(double value) { value_ = value; }

private:
    double value_;
};

// Send side of a serialised transfer: the array's byte stream, made once at
// construction (after the host's save behaviour for objects), and unsigned
// char messages over it.
class SendSerialisingPayload : public DefaultPayload {
public:
    explicit SendSerialisingPayload(const kyArray* array);
    // The send side never yields an array: a new double scalar -1.
    kyArray* getArray() override;
    // Length of the serialised stream in bytes.
    std::uint64_t getLength() const { return length_; }

private:
    OwnedKyArray serialised_;
    std::uint64_t length_ = 0;
};

// Receive side of a serialised transfer: a buffer of length bytes that the
// data messages fill; getArray deserialises it.
class ReceiveSerialisingPayload : public DefaultPayload {
public:
    explicit ReceiveSerialisingPayload(std::uint64_t length);
    // A new array deserialised from the buffer, after the host's load
    // behaviour and validation; the caller owns it. Each call deserialises afresh.
    kyArray* getArray() override;
    std::uint64_t getLength() const { return length_; }

private:
    std::uint64_t length_;
    std::unique_ptr<unsigned char, UtFreeDeleter> buffer_;
};

// Raw element data of a real full numeric array, T per element.
// Send side: messages over the caller's array, which is never owned.
// Receive side: creates the result array and lists its real data block; the
// payload owns the array until getArray hands it out or discard destroys it,
// and destroys it itself if neither happened (a transfer that failed midway).
// Elements no data message brought read as zeros.
template <typename T>
class KyDataPayload : public DefaultPayload {
public:
    explicit KyDataPayload(const kyArray* array);
    KyDataPayload(std::uint64_t numDims, const std::uint64_t* dims, int classId, int complexity);

    kyArray* getArray() override;
    void discard() override;

    // A kept payload taken again: left as the matching constructor would
    // make it. An array a failed transfer left owned is destroyed first.
    void reuse(const kyArray* array);
    void reuse(std::uint64_t numDims, const std::uint64_t* dims, int classId, int complexity);

private:
    // Receive side: zeroes what short data messages left unwritten.
    void clearUnreceivedTails();

    const kyArray* sent_ = nullptr;
    OwnedKyArray received_;
    // Receive side: the elements of received_'s real block.
    std::uint64_t receivedElements_ = 0;
};

extern template class KyDataPayload<signed char>;
extern template class KyDataPayload<unsigned char>;
extern template class KyDataPayload<short>;
extern template class KyDataPayload<unsigned short>;
extern template class KyDataPayload<int>;
extern template class KyDataPayload<unsigned int>;
extern template class KyDataPayload<float>;
extern template class KyDataPayload<double>;

}  // namespace QvMPI
}  // namespace Tavrix

#endif
