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
    noteWritten(getCount());
    setWrittenCount(count);
}

void HeaderMessageImpl::setWrittenCount(int count) {
    const int kept = std::min(std::max(count, 0), kHeaderWords);
    noteWritten(kept == count ? kept : kHeaderWords);
    DefaultMessageImpl<unsigned int>::setCount(kept);
}

void HeaderMessageImpl::clear() {
    noteWritten(getCount());
    std::memset(words_, 0, std::size_t(written_) * sizeof(unsigned int));
    written_ = 0;
    DefaultMessageImpl<unsigned int>::setCount(kHeaderWords);
}

// A receive takes the header the last transfer used when that transfer is
// over, so receiving allocates no header.
std::shared_ptr<HeaderMessageImpl> newReceiveHeader() {
    return takeRecycled(
        recyclingSlot<HeaderMessageImpl>(), [](HeaderMessageImpl& header) { header.clear(); },
        [] { return makeHostShared<HeaderMessageImpl>(); });
}

std::shared_ptr<Message> newHeaderMessage() { return newReceiveHeader(); }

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
