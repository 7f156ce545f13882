// The error checker of one lab communicator set: for-drange ban, idle
// state and deadlock detection. Internal to the error-checking subsystem
// (and its tests); the rest of the library uses checking.hpp.
//
// Deadlock detection is a probe-and-echo query over the wait-for graph
// (after Chandy, Misra and Haas). A waiting lab sends a numbered query to
// the lab it waits for (to every lab not known to be idle, for a receive
// from any lab). A lab that is itself waiting, with the same kind of wait,
// passes a new query on along its own wait-for edges and remembers who sent
// it; a query that reaches a lab already engaged in it is answered at once;
// a lab answers its parent once every query it sent on has been answered.
// Labs that are running, or waiting with the other kind, never answer (their
// detection communicator is drained when a wait begins and ends), so a query
// comes back complete only if every lab reachable from the initiator along
// wait-for edges is blocked on labs that are blocked too: a knot, which no
// message from outside can untie.
//
// The verdict rule, at least 2 x targets complete rounds and more than 1000
// further checks after the first one (about a second of waiting), guards
// against a snapshot: one round can come back while a partner's matching
// message is already on its way and about to end its wait. Each round is a
// new query (a higher sequence number, so answers to older rounds no longer
// count), and asking for repeated complete rounds spread over a second means
// every lab waited for stayed blocked across many independent snapshots.
// The price is latency: a real deadlock is reported about 1.1 seconds into
// the wait at the earliest.
#ifndef QVMPI_CHECKING_DETAIL_ERROR_CHECKING_IMPL_HPP
#define QVMPI_CHECKING_DETAIL_ERROR_CHECKING_IMPL_HPP

#include <mpi.h>

#include <cstdint>
#include <memory>
#include <vector>

#include "checking/checking.hpp"
#include "checking/detail/idle_checking.hpp"

namespace Tavrix {
namespace QvMPI {

// Words of a detection message (7 MPI_INT). Words 4 to 6 are spare and sent
// as zeros.
enum DetectionWord {
    DetectionType = 0,       // DetectionQuery or DetectionReply
    DetectionInitiator = 1,  // rank of the lab whose query this is
    DetectionSequence = 2,   // that query's sequence number
    DetectionSender = 3,     // rank of the lab sending this message
    DetectionWords = 7,
};
enum DetectionType : std::int32_t {
    DetectionQuery = 0,
    DetectionReply = 1,
};

class ErrorCheckingImpl : public ErrorChecking {
public:
    // A verdict needs more than this many checkWait calls after the first
    // own query was fully answered.
    static constexpr std::int32_t kChecksBeforeVerdict = 1000;
    // Countdown before the second own query, its growth per query, its cap.
    static constexpr std::int32_t kFirstInterval = 10;
    static constexpr std::int32_t kIntervalGrowth = 1000;
    static constexpr std::int32_t kMaxInterval = 100000;

    // Makes two private duplicates of comm (detection messages, idle
    // notifications), the idle-state object, and registers the checker,
    // switching it on when detection is on (collective over comm).
    ErrorCheckingImpl(MPI_Comm comm, LabRank rank, int size);
    ~ErrorCheckingImpl() override;
    ErrorCheckingImpl(const ErrorCheckingImpl&) = delete;
    ErrorCheckingImpl& operator=(const ErrorCheckingImpl&) = delete;

    void beginWait(LabRank peer, int kind) override;
    FailReason checkWait(int skipDeadlockCheck) override;
    void endWait() override;
    FailReason checkCanCommunicate() override;
    void setRunning() override;
    void setIdle() override;
    void setDisabled(int disabled) override;

    // State for tests and diagnostics.
    bool isEnabled() const { return enabled_; }
    std::int32_t completedRounds() const { return completedRounds_; }
    IdleCheckingImpl& idle() { return *idle_; }
    MPI_Comm detectionComm() const { return detectionComm_; }
    MPI_Comm idleComm() const { return idleComm_; }

    // For the board of every wait: the private duplicate its messages travel
    // on (made when the checker is first switched on), the number of the
    // next collective on the set, and this set's labs as ranks of the board's
    // communicator (kNoLab for a lab outside it).
    MPI_Comm waitComm() const { return waitComm_; }
    int size() const { return size_; }
    LabRank rank() const { return rank_; }
    std::int32_t nextCollectivePosition() { return ++collectivesEntered_; }
    const std::vector<std::int32_t>& ranksOn(MPI_Comm boardComm);

private:
    // Receives and drops every detection message waiting, of any tag.
    void drain();
    // Zeroes the four per-lab vectors, which beginWait leaves stale.
    void zeroLabState();
    // Sends query {initiator, sequence} on to peer, or to every other lab
    // not known to be idle when peer is any lab; counts the replies awaited.
    void sendQuery(LabRank initiator, std::int32_t sequence);
    void startOwnQuery();
    void send(std::int32_t type, LabRank initiator, std::int32_t sequence, LabRank destination);
    void handleMessage();
    void handleQuery(LabRank initiator, std::int32_t sequence, LabRank from);
    void handleReply(LabRank initiator, std::int32_t sequence);
    bool isRank(std::int32_t value) const { return value >= 0 && value < size_; }
    // Undoes what the constructor made; used by a failed construction and by
    // the destructor. Never raises.
    void releaseResources() noexcept;

    MPI_Comm detectionComm_ = MPI_COMM_NULL;
    MPI_Comm idleComm_ = MPI_COMM_NULL;
    MPI_Comm waitComm_ = MPI_COMM_NULL;
    std::int32_t collectivesEntered_ = 0;
    MPI_Comm ranksOnComm_ = MPI_COMM_NULL;
    std::vector<std::int32_t> ranksOn_;
    LabRank rank_;
    int size_;
    LabRank peer_ = kAnyLab;
    std::int32_t kind_ = SendWait;
    std::vector<std::int32_t> highestSeq_;
    std::vector<std::int32_t> pendingReplies_;
    std::vector<std::int32_t> engaged_;
    std::vector<std::int32_t> parent_;
    std::int32_t completedRounds_ = 0;
    std::int32_t checksSinceCompletion_ = 0;
    std::int32_t countdown_ = 0;
    std::int32_t interval_ = kFirstInterval;
    bool isLabStateStale_ = false;
    std::unique_ptr<IdleCheckingImpl> idle_;
    bool enabled_ = false;
};

// The enabled checker whose set spans the most labs (the first made among
// equals): the one whose wait communicator carries the board. Null when no
// checker is on.
ErrorCheckingImpl* jobWideChecker();

// The board forgets a checker about to be destroyed.
void boardForgetChecker(const ErrorCheckingImpl* checker) noexcept;
// Receives and drops what the board left on comm.
void drainBoard(MPI_Comm comm) noexcept;

}  // namespace QvMPI
}  // namespace Tavrix

#endif
