// Objects of a transfer kept for the next transfer instead of allocated anew.
#ifndef QVMPI_MESSAGES_DETAIL_RECYCLING_HPP
#define QVMPI_MESSAGES_DETAIL_RECYCLING_HPP

#include <memory>
#include <utility>

namespace Tavrix {
namespace QvMPI {

// kept, its object readied by reuse when nothing but kept holds it any more
// (the transfer that used it is over), otherwise replaced by a new one from
// make. An object still held elsewhere (by a request abandoned with its
// buffers, or by a caller) is left to its holders untouched. reuse must
// leave the object as make would have: no state of the transfer before may
// be left in it. The caller takes no share: it copies what it needs of kept
// before anything else can recycle it. Only the host's thread calls this.
template <typename T, typename Reuse, typename Make>
const std::shared_ptr<T>& readyRecycled(std::shared_ptr<T>& kept, Reuse&& reuse, Make&& make) {
    if (kept && kept.use_count() == 1) {
        reuse(*kept);
        return kept;
    }
    kept = make();
    return kept;
}

// readyRecycled, with a share of the object for the caller.
template <typename T, typename Reuse, typename Make>
std::shared_ptr<T> takeRecycled(std::shared_ptr<T>& kept, Reuse&& reuse, Make&& make) {
    return readyRecycled(kept, std::forward<Reuse>(reuse), std::forward<Make>(make));
}

// A slot that lives as long as the library (never destroyed, so nothing
// runs at exit); what it holds stays reachable.
template <typename T>
std::shared_ptr<T>& recyclingSlot() {
    static std::shared_ptr<T>* slot = new std::shared_ptr<T>();
    return *slot;
}

}  // namespace QvMPI
}  // namespace Tavrix

#endif
