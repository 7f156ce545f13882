/*
 * Polls cancelled requests for a limited time and takes over those that stay pending.
 * completeOrAbandon tests the caller's requests in rounds, hands the leftovers to abandon, then
 * lets progress retest the whole list. An entry holds a share in its buffers, so they outlive the
 * caller for as long as MPI may use them.
 */
#include "comms/abandoned_requests.hpp"

#include <chrono>

#include "comms/world_errors_returned.hpp"
#include "gateway/base/platform.hpp"

namespace Tavrix {
namespace QvMPI {

std::size_t AbandonedRequests::completeOrAbandon(const std::vector<RequestToComplete>& requests,
                                                 double timeoutSeconds) {
    if (requests.empty()) return 0;
    // A request's failure (a receive truncated by a longer message) would
    // otherwise go to MPI_COMM_WORLD's handler and end the job.
    WorldErrorsReturned errorsReturned;
    typedef std::chrono::steady_clock Clock;
    // The deadline is looked at after a round of tests, so even a timeout of 0 tests each request
    // once.
    const Clock::time_point deadline =
        Clock::now() + std::chrono::duration_cast<Clock::duration>(std::chrono::duration<double>(timeoutSeconds));
    std::vector<bool> settled(requests.size(), false);
    for (;;) {
        bool allSettled = true;
        for (std::size_t i = 0; i < requests.size(); ++i) {
            if (settled[i]) continue;
            MPI_Request* request = requests[i].request;
            if (*request == MPI_REQUEST_NULL) {
                settled[i] = true;
                continue;
            }
            int flag = 0;
            // A failing test ends the attempt for that request; if MPI left it
            // pending it is abandoned below.
            if (MPI_Test(request, &flag, MPI_STATUS_IGNORE) != MPI_SUCCESS || flag) {
                settled[i] = true;
            } else {
                allSettled = false;
            }
        }
        if (allSettled || Clock::now() >= deadline) break;
        platform::sleepMillis(kTestIntervalMillis);
    }
    std::size_t abandoned = 0;
    for (const RequestToComplete& entry : requests) {
        // MPI_Test sets a completed nonblocking request to MPI_REQUEST_NULL, so this check, not
        // settled, tells what is still pending; a request whose test failed is settled but may not
        // be null.
        if (*entry.request == MPI_REQUEST_NULL) continue;
        abandon(entry.request, entry.keepAlive);
        ++abandoned;
    }
    // This may already drop entries added just above; the returned count still includes them.
    progress();
    return abandoned;
}

bool AbandonedRequests::completeOrAbandon(MPI_Request* request, std::shared_ptr<const void> keepAlive,
                                          double timeoutSeconds) {
    return completeOrAbandon({RequestToComplete{request, std::move(keepAlive)}}, timeoutSeconds) == 0;
}

void AbandonedRequests::abandon(MPI_Request* request, std::shared_ptr<const void> keepAlive) {
    if (*request == MPI_REQUEST_NULL) return;
    entries_.push_back(Entry{*request, std::move(keepAlive)});
    *request = MPI_REQUEST_NULL;
}

// Survivors move down over finished entries, which releases the buffers of those. With A, B and C
// listed and B complete, C moves to the second place, the last place is erased and 2 is returned.
std::size_t AbandonedRequests::progress() {
    if (entries_.empty()) return 0;
    WorldErrorsReturned errorsReturned;
    std::size_t kept = 0;
    for (std::size_t i = 0; i < entries_.size(); ++i) {
        int flag = 0;
        const int code = MPI_Test(&entries_[i].request, &flag, MPI_STATUS_IGNORE);
        if (code == MPI_SUCCESS && !flag) {
            if (kept != i) entries_[kept] = std::move(entries_[i]);
            ++kept;
        }
    }
    entries_.erase(entries_.begin() + static_cast<std::ptrdiff_t>(kept), entries_.end());
    return kept;
}

// Nothing destroys the list at exit, so buffers of requests still pending are not released by
// static destruction.
AbandonedRequests& getAbandonedRequests() {
    static AbandonedRequests* list = new AbandonedRequests();
    return *list;
}

}  // namespace QvMPI
}  // namespace Tavrix
