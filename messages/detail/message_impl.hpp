// The message classes: non-owning views for data messages and the owning
// buffer used for headers.
#ifndef QVMPI_MESSAGES_DETAIL_MESSAGE_IMPL_HPP
#define QVMPI_MESSAGES_DETAIL_MESSAGE_IMPL_HPP

#include <mpi.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <type_traits>

#include "common/mpi_base_object.hpp"
#include "messages/messages.hpp"

namespace Tavrix {
namespace QvMPI {

// MPI datatype of each element type that data messages carry. 8-bit signed
// data travel as MPI_SIGNED_CHAR, not MPI_CHAR.
template <typename T>
MPI_Datatype mpiDatatypeOf() {
    static_assert(std::is_same<T, signed char>::value || std::is_same<T, unsigned char>::value ||
                      std::is_same<T, short>::value || std::is_same<T, unsigned short>::value ||
                      std::is_same<T, int>::value || std::is_same<T, unsigned int>::value ||
                      std::is_same<T, float>::value || std::is_same<T, double>::value,
                  "no MPI datatype for this element type");
    if (std::is_same<T, signed char>::value) return MPI_SIGNED_CHAR;
    if (std::is_same<T, unsigned char>::value) return MPI_UNSIGNED_CHAR;
    if (std::is_same<T, short>::value) return MPI_SHORT;
    if (std::is_same<T, unsigned short>::value) return MPI_UNSIGNED_SHORT;
    if (std::is_same<T, int>::value) return MPI_INT;
    if (std::is_same<T, unsigned int>::value) return MPI_UNSIGNED;
    if (std::is_same<T, float>::value) return MPI_FLOAT;
    return MPI_DOUBLE;
}

// A message over memory owned elsewhere (the caller's array, a payload's
// array or buffer); the owner keeps the memory alive while the message lives.
// Copying is deleted (by Message): a message is shared by pointer.
template <typename T>
class DefaultMessageImpl : public Message, public MpiBaseObject {
public:
    DefaultMessageImpl(T* data, int count) : Message(data, count, mpiDatatypeOf<T>(), std::int32_t(sizeof(T))) {}

    // Views count elements from data on instead (a kept message taken again).
    void point(T* data, int count) { repoint(data, count); }
};

// The only owning message, used for headers: a zero-filled buffer of
// kHeaderWords words held inside the object, so that a header is one
// allocation. Zero filling keeps stale memory off the wire in the words no
// field uses (a broadcast moves all of them).
//
// A reused header is cleared back to zeros, but only as far as a write since
// the last clear can have reached: words below the count, below the highest
// store, and below any count the header had before setCount replaced it
// (whatever wrote through getData() did so within the count it then had).
class HeaderMessageImpl : public DefaultMessageImpl<unsigned int> {
public:
    HeaderMessageImpl();

    // The count never leaves 0 to the capacity: the buffer cannot hold more
    // words than it has, and MPI_Get_count's MPI_UNDEFINED (a message that is
    // not whole words) counts as nothing received. Every word below the count
    // it replaces counts as written.
    void setCount(int count) override;

    // setCount for a header whose words since its clear were written only by
    // store and by one receive of count words, as MPI_Get_count reports it:
    // MPI wrote those words alone, so the count replaced (the capacity the
    // receive was given) does not count as written. A count that is not
    // whole words (MPI_UNDEFINED) or beyond the capacity counts as every
    // word written.
    void setWrittenCount(int count);

    // Back to the state of a new header: every word zero, count kHeaderWords.
    void clear();

    // Stores value from word wordIndex on (64-bit values in two words, in
    // the machine's byte order), without the bounds test of headerField:
    // for a packer filling the fields of its kind, which all fit.
    template <typename F>
    void store(int wordIndex, const F& value) {
        static_assert(sizeof(F) % 4 == 0, "header fields are whole words");
        std::memcpy(words_ + wordIndex, &value, sizeof(F));
        noteWritten(wordIndex + int(sizeof(F) / 4));
    }
    void store(int wordIndex, const std::uint64_t* values, std::size_t n) {
        if (n == 0) return;
        std::memcpy(words_ + wordIndex, values, n * sizeof(std::uint64_t));
        noteWritten(wordIndex + int(n * 2));
    }

private:
    void noteWritten(int words) {
        if (words > written_) written_ = words;
    }

    // 8-byte aligned, so that the 64-bit fields from word 16 on are too.
    alignas(8) unsigned int words_[kHeaderWords];
    // Every word from here on is zero, but possibly those below the count.
    int written_ = 0;
};

// newHeaderMessage's header as its class: for a receive that sets its count
// with setWrittenCount, or a packer that fills it with store.
std::shared_ptr<HeaderMessageImpl> takeHeaderMessage();

// Fills header, cleared, as the header of array's transfer, for an array
// that isScalarTransfer accepts.
void packScalarHeader(const kyArray* array, HeaderMessageImpl& header);

// A header for one transfer that its caller runs from start to end (the
// lab functions' sends and receives): the kept header that takeHeaderMessage
// also hands out, cleared, when nothing else holds it, else a new one. The
// kept header is lent rather than shared, so a transfer counts no owners up
// and down; while it is lent, neither another lease nor takeHeaderMessage
// takes it. Only the host's thread takes leases.
class HeaderLease {
public:
    HeaderLease();
    ~HeaderLease();
    HeaderLease(const HeaderLease&) = delete;
    HeaderLease& operator=(const HeaderLease&) = delete;

    HeaderMessageImpl& get() const { return *header_; }
    // The header's owner, for an owner that must outlive the transfer (a
    // request abandoned with its buffers copies it, and the kept header is
    // then left to that copy).
    const std::shared_ptr<Message>& owner() const { return *owner_; }

private:
    HeaderMessageImpl* header_;
    const std::shared_ptr<Message>* owner_;
    // A header of this lease's own, when the kept one was lent already.
    std::shared_ptr<Message> own_;
};

}  // namespace QvMPI
}  // namespace Tavrix

#endif
