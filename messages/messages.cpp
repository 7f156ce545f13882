// Header messages and their field accessors.
#include "messages/messages.hpp"

#include <algorithm>
#include <cstring>

#include "messages/detail/message_impl.hpp"
#include "messages/detail/recycling.hpp"

namespace Tavrix {
namespace QvMPI {

HeaderMessageImpl::HeaderMessageImpl() : DefaultMessageImpl<unsigned int>(words_, kHeaderWords), words_{} {}

void HeaderMessageImpl::setCount(int count) {
    DefaultMessageImpl<unsigned int>::setCount(std::min(std::max(count, 0), kHeaderWords));
}

void HeaderMessageImpl::clear() {
    std::memset(words_, 0, sizeof words_);
    DefaultMessageImpl<unsigned int>::setCount(kHeaderWords);
}

// A receive takes the header the last transfer used when that transfer is
// over, so receiving allocates no header.
std::shared_ptr<Message> newHeaderMessage() {
    return takeRecycled(
        recyclingSlot<HeaderMessageImpl>(), [](HeaderMessageImpl& header) { header.clear(); },
        [] { return makeHostShared<HeaderMessageImpl>(); });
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

const std::uint64_t* headerField(const std::shared_ptr<Message>& header, int wordIndex, const std::uint64_t* values,
                                 std::size_t n, bool set) {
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
