// The group of outstanding requests of one non-blocking send.
#include "comms/abandoned_requests.hpp"
#include "host/ut.hpp"
#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {

// Holds the requests of one non-blocking send, with the header, payload and communicators they
// depend on, until they complete or are given up. DefaultLabISender::isend puts the header's
// request in slot 0 and that of data message j in slot j + 1, then calls registerRequests, which
// the unregisterRequests on each ending path undoes. While active_ is set the requests may still
// be running. The waits, cancelAll and the destructor clear it once they have dealt with them, so
// a second wait or cancel returns a default outcome.
RequestHandles::RequestHandles(int count, std::shared_ptr<Message> header, std::shared_ptr<Payload> payload,
                               LabCommunicatorsPtr set, const kyArray* array)
    : requests_(static_cast<MPI_Request*>(utMallocWithCheck(sizeof(MPI_Request) * (count > 0 ? count : 1)))),
      count_(count),
      header_(std::move(header)),
      payload_(std::move(payload)),
      set_(std::move(set)) {
    // Slots whose start failed or never happened stay null, so MPI_Waitall and cancelAndComplete
    // can be given the whole array and pass over them.
    for (int i = 0; i < count_; ++i) requests_[i] = MPI_REQUEST_NULL;
    try {
        keepAlive_ = TransferBuffers(&header_, &payload_, array).keepAlive();
    } catch (...) {
        // The destructor does not run for a constructor that throws, so the block is freed here.
        utFree(requests_);
        throw;
    }
}

RequestHandles::~RequestHandles() {
    if (active_) {
        cancelAndComplete(requests_, count_, keepAlive_);
        active_ = false;
        unregisterRequests();
    }
    utFree(requests_);
    set_.reset();
    payload_.reset();
    header_.reset();
}

void RequestHandles::registerRequests() {
    for (int i = 0; i < count_; ++i) set_->addRequest(&requests_[i], keepAlive_);
}

void RequestHandles::unregisterRequests() {
    for (int i = 0; i < count_; ++i) set_->removeRequest(&requests_[i]);
}

void RequestHandles::setStartError(int code) {
    // The first failure is kept; a later code does not replace it.
    if (startError_ == 0) startError_ = code;
}

CommOutcome RequestHandles::waitAll() {
    if (!active_) return CommOutcome{};
    if (startError_ != 0) {
        cancelAll();
        return CommOutcome{startError_, None};
    }
    const int code = MPI_Waitall(count_, requests_, MPI_STATUSES_IGNORE);
    // After a failure the requests that did not complete are still posted
    // over the group's buffers.
    if (code != 0) cancelAndComplete(requests_, count_, keepAlive_);
    active_ = false;
    unregisterRequests();
    AbandonedRequests& abandoned = getAbandonedRequests();
    if (abandoned.size() != 0) abandoned.progress();
    return CommOutcome{code, None};
}

CommOutcome RequestHandles::waitAllPolling(LabRank peer, int kind, int skipDeadlockCheck) {
    if (!active_) return CommOutcome{};
    if (startError_ != 0) {
        cancelAll();
        return CommOutcome{startError_, None};
    }
    CommOutcome outcome;
    ErrorChecking* checker = set_->getErrorChecking();
    // A host error from the checker leaves the group active; its destructor
    // cancels what is left.
    int i = 0;
    for (; i < count_ && outcome.ok(); ++i) {
        outcome = waitForRequest(&requests_[i], MPI_STATUS_IGNORE, peer, kind, skipDeadlockCheck, checker, keepAlive_);
    }
    // The loop has already stepped past the failed request, which waitForRequest gave up itself.
    // With 4 requests and a failure at index 1, i is 2, and indexes 2 and 3 are cancelled here.
    if (!outcome.ok()) cancelAndComplete(requests_ + i, count_ - i, keepAlive_);
    active_ = false;
    unregisterRequests();
    return outcome;
}

CommOutcome RequestHandles::cancelAll() {
    if (!active_) return CommOutcome{};
    const int code = cancelAndComplete(requests_, count_, keepAlive_);
    active_ = false;
    unregisterRequests();
    return CommOutcome{code, None};
}

}  // namespace QvMPI
}  // namespace Tavrix
