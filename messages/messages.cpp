// Header messages and their field accessors.
#include "messages/messages.hpp"

#include <algorithm>
#include <cstring>

#include "messages/detail/message_impl.hpp"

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
    // A scalar's header lies within the first 8 words, those of arrays of up
    // to 4 dimensions within the first 24: a fixed-size clear of those, made
    // without a call, rewrites zeros at most.
    constexpr int kScalarWords = 8;
    constexpr int kShortWords = 24;
    if (written_ <= kScalarWords) {
        std::memset(words_, 0, kScalarWords * sizeof(unsigned int));
    } else if (written_ <= kShortWords) {
        std::memset(words_, 0, kShortWords * sizeof(unsigned int));
    } else {
        std::memset(words_, 0, std::size_t(written_) * sizeof(unsigned int));
    }
    written_ = 0;
    DefaultMessageImpl<unsigned int>::setCount(kHeaderWords);
}

namespace {

// The header the last transfer used, kept for the next one, and whether a
// lease has it: a transfer takes it when that one is over, so receiving (or
// sending a scalar) allocates no header. Made on first use by the host's
// thread (the only one that transfers) and never destroyed.
struct KeptHeader {
    std::shared_ptr<Message> owner;
    HeaderMessageImpl* header = nullptr;
    bool isLent = false;
};

KeptHeader& keptHeader() {
    static KeptHeader* kept = new KeptHeader();
    return *kept;
}

// The kept header, cleared, when nothing holds or borrows it.
HeaderMessageImpl* takeKeptHeader(KeptHeader& kept) {
    if (kept.isLent || !kept.owner || kept.owner.use_count() != 1) return nullptr;
    kept.header->clear();
    return kept.header;
}

// A new header, kept in place of the one there (which whoever still holds
// it keeps alive) unless that one is lent.
std::shared_ptr<HeaderMessageImpl> newHeader(KeptHeader& kept) {
    std::shared_ptr<HeaderMessageImpl> header = makeHostShared<HeaderMessageImpl>();
    if (!kept.isLent) {
        kept.owner = header;
        kept.header = header.get();
    }
    return header;
}

}  // namespace

std::shared_ptr<HeaderMessageImpl> takeHeaderMessage() {
    KeptHeader& kept = keptHeader();
    if (HeaderMessageImpl* header = takeKeptHeader(kept)) {
        return std::shared_ptr<HeaderMessageImpl>(kept.owner, header);
    }
    return newHeader(kept);
}

HeaderLease::HeaderLease() {
    KeptHeader& kept = keptHeader();
    header_ = takeKeptHeader(kept);
    if (header_ == nullptr) {
        std::shared_ptr<HeaderMessageImpl> header = newHeader(kept);
        header_ = header.get();
        if (kept.isLent) own_ = std::move(header);
    }
    if (own_) {
        owner_ = &own_;
    } else {
        owner_ = &kept.owner;
        kept.isLent = true;
    }
}

HeaderLease::~HeaderLease() {
    if (!own_) keptHeader().isLent = false;
}

std::shared_ptr<Message> newHeaderMessage() { return takeHeaderMessage(); }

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
