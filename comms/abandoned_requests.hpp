// Completing cancelled requests without ever blocking, and keeping the ones
// that will not complete.
//
// MPI_Wait after MPI_Cancel may block for ever: cancelling an unmatched send
// does nothing under MPICH's UCX transport, so the send stays pending until a
// receiver takes it. Code that cancels a request therefore completes it with
// completeOrAbandon, a bounded loop of MPI_Test. A request still pending when
// the time is up is moved to the process-wide AbandonedRequests list together
// with whatever owns its buffers, and the caller's variable is set to
// MPI_REQUEST_NULL. The list is tested again by progress() (each call of
// completeOrAbandon runs it too) and its entries dropped, buffers and all,
// once MPI has completed them.
#ifndef QVMPI_COMMS_ABANDONED_REQUESTS_HPP
#define QVMPI_COMMS_ABANDONED_REQUESTS_HPP

#include <mpi.h>

#include <cstddef>
#include <memory>
#include <vector>

namespace Tavrix {
namespace QvMPI {

// A request to complete, and the object (may be empty) that keeps its buffers
// alive.
struct RequestToComplete {
    MPI_Request* request;
    std::shared_ptr<const void> keepAlive;
};

class AbandonedRequests {
public:
    static constexpr double kCompletionTimeoutSeconds = 1.0;
    static constexpr unsigned kTestIntervalMillis = 1;

    AbandonedRequests() = default;
    ~AbandonedRequests() = default;
    // One list per process; not copied or moved.
    AbandonedRequests(const AbandonedRequests&) = delete;
    AbandonedRequests& operator=(const AbandonedRequests&) = delete;

    // Tests every request (usually just cancelled) until it completes, its
    // test fails, or timeoutSeconds have passed, sleeping kTestIntervalMillis
    // between rounds. Requests that are MPI_REQUEST_NULL count as complete.
    // Whatever is still pending then is abandoned (see abandon). Returns the
    // number abandoned. Never raises and never blocks for longer than the
    // timeout.
    std::size_t completeOrAbandon(const std::vector<RequestToComplete>& requests,
                                  double timeoutSeconds = kCompletionTimeoutSeconds);
    // The same for one request; true when it completed.
    bool completeOrAbandon(MPI_Request* request, std::shared_ptr<const void> keepAlive = {},
                           double timeoutSeconds = kCompletionTimeoutSeconds);

    // Moves *request into the list with keepAlive and sets *request to
    // MPI_REQUEST_NULL. A null request is ignored.
    void abandon(MPI_Request* request, std::shared_ptr<const void> keepAlive);

    // Tests every abandoned request once and drops the completed ones (and
    // those whose test fails). Returns how many remain.
    std::size_t progress();

    std::size_t size() const { return entries_.size(); }

    // Forgets every entry without any MPI call, releasing the buffers; for
    // use once MPI has been finalised.
    void forgetAll() { entries_.clear(); }

private:
    struct Entry {
        MPI_Request request;
        std::shared_ptr<const void> keepAlive;
    };
    std::vector<Entry> entries_;
};

// The process-wide list, created on first use and never destroyed.
AbandonedRequests& getAbandonedRequests();

}  // namespace QvMPI
}  // namespace Tavrix

#endif
