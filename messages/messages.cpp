// Header messages and their field accessors.
#include "messages/messages.hpp"

#include <algorithm>
#include <cstring>

#include "host/ut.hpp"
#include "messages/detail/message_impl.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

unsigned int* allocateZeroedWords(int words) {
    // At least one word, so the allocation never asks for nothing.
    const std::size_t bytes = std::size_t(std::max(words, 1)) * sizeof(unsigned int);
    void* buffer = utMallocWithCheck(bytes);
    std::memset(buffer, 0, bytes);
    return static_cast<unsigned int*>(buffer);
}

}  // namespace

AllocDefaultMessageImpl<unsigned int>::AllocDefaultMessageImpl(int words)
    : DefaultMessageImpl<unsigned int>(allocateZeroedWords(words), std::max(words, 0)),
      capacity_(std::max(words, 0)) {}

AllocDefaultMessageImpl<unsigned int>::~AllocDefaultMessageImpl() { utFree(getData()); }

void AllocDefaultMessageImpl<unsigned int>::setCount(int count) {
    DefaultMessageImpl<unsigned int>::setCount(std::min(std::max(count, 0), capacity_));
}

std::shared_ptr<Message> newHeaderMessage() {
    return std::shared_ptr<Message>(new AllocDefaultMessageImpl<unsigned int>(kHeaderWords));
}

namespace detail {

void* headerFieldAddress(const Message& header, int wordIndex, std::int64_t words) {
    if (header.getDatatype() != MPI_UNSIGNED || wordIndex < 0 || words < 0) {
        return nullptr;
    }
    if (std::int64_t(wordIndex) + words > std::int64_t(header.getCount())) {
        return nullptr;
    }
    return static_cast<unsigned int*>(header.getData()) + wordIndex;
}

}  // namespace detail

const std::uint64_t* headerField(const std::shared_ptr<Message>& header, int wordIndex,
                                 const std::uint64_t* values, std::size_t n, bool set) {
    // n values take 2n words, so more values than words never fit.
    if (!header || n > std::size_t(std::max(header->getCount(), 0))) {
        return nullptr;
    }
    void* address = detail::headerFieldAddress(*header, wordIndex, std::int64_t(n) * 2);
    if (address == nullptr) {
        return nullptr;
    }
    if (set && n > 0) {
        std::memcpy(address, values, n * sizeof(std::uint64_t));
    }
    return static_cast<const std::uint64_t*>(address);
}

}  // namespace QvMPI
}  // namespace Tavrix
