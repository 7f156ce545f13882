/*
 * Keeps the process-wide list of checkers and runs the query-and-reply search that tells a waiting
 * lab whether its wait can still end. A wait runs through beginWait, repeated checkWait calls and
 * endWait. A check asks idle_ about the peer first; unless deadlock checking is skipped, it then
 * takes in at most one detection message and sends a new query when the countdown has run out.
 * Queries spread through sendQuery and replies return through handleReply, both working on vectors
 * indexed by the initiator's rank. Switching on and returning to running are collective, so all
 * labs of a set must do them together.
 */
#include <algorithm>
#include <vector>

#include "checking/checking.hpp"
#include "checking/detail/error_checking_impl.hpp"
#include "gateway/base/comm_helpers.hpp"
#include "gateway/base/mpi_check.hpp"
#include "host/mpihost.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

constexpr const char* kDetectionError = "kelmor:labFcns:distdeadlock";

void check(int code) { mpiCheck(code, kDetectionError); }

// Every checker of the process and the switch they share. Created on first
// use, never destroyed; it does not own the checkers, which unregister
// themselves when destroyed.
struct ErrorCheckingRegistry {
    // While this is 1, a new checker's setDisabled returns at once, with no wait duplicate and no
    // idle reset.
    int disabled = 1;
    std::vector<ErrorChecking*> checkers;
};

ErrorCheckingRegistry& checkerRegistry() {
    static ErrorCheckingRegistry* registry = new ErrorCheckingRegistry();
    return *registry;
}

}  // namespace

bool isDeadlockDetectionDisabled() { return checkerRegistry().disabled != 0; }

// Labs that share several sets must hold those checkers in the same order: switching on is
// collective per set, and two labs starting with different sets could wait for each other. A
// checker already in the wanted state is left alone.
void setDeadlockDetectionDisabled(int disabled) {
    ErrorCheckingRegistry& registry = checkerRegistry();
    registry.disabled = disabled;
    for (std::size_t i = 0; i < registry.checkers.size(); ++i) registry.checkers[i]->setDisabled(disabled);
}

ErrorChecking* createErrorChecking(MPI_Comm comm) {
    int rank = kNoLab;
    int size = 0;
    mpiCheck(MPI_Comm_rank(comm, &rank));
    mpiCheck(MPI_Comm_size(comm, &size));
    return new ErrorCheckingImpl(comm, rank, size);
}

ErrorCheckingImpl::ErrorCheckingImpl(MPI_Comm comm, LabRank rank, int size)
    : rank_(rank), size_(size), highestSeq_(size, 0), pendingReplies_(size, 0), engaged_(size, 0), parent_(size, 0) {
    try {
        // The two kinds of traffic need separate communicators because drain takes messages of any
        // tag and would swallow idle notifications, which have to stay queued until the reset.
        dupCommunicator(comm, detectionComm_);
        dupCommunicator(comm, idleComm_);
        idle_.reset(new IdleCheckingImpl(idleComm_));
        // Switched on at once (a collective idle reset) when detection is on;
        // registered only once that has worked.
        ErrorCheckingRegistry& registry = checkerRegistry();
        setDisabled(registry.disabled);
        registry.checkers.push_back(this);
    } catch (...) {
        // C++ does not run the destructor of an object whose constructor throws, so the duplicates
        // made so far are given up here.
        releaseResources();
        throw;
    }
}

ErrorCheckingImpl::~ErrorCheckingImpl() { releaseResources(); }

ErrorCheckingImpl* jobWideChecker() {
    ErrorCheckingImpl* widest = nullptr;
    for (ErrorChecking* checker : checkerRegistry().checkers) {
        // Only ErrorCheckingImpl registers.
        ErrorCheckingImpl* impl = static_cast<ErrorCheckingImpl*>(checker);
        if (!impl->isEnabled() || impl->waitComm() == MPI_COMM_NULL) continue;
        // The strict comparison keeps the earlier checker on a tie: enabled sets of 4, 8 and 8
        // labs give the second.
        if (widest == nullptr || impl->size() > widest->size()) widest = impl;
    }
    return widest;
}

// Uses only local MPI calls, so one lab can ask from its wait loop without the others taking part.
// Entry k is the board rank of this set's lab k: a set made of board ranks 2 and 5 gives {2, 5}.
// The result is kept until another board communicator is asked for. waitComm_ must exist already.
const std::vector<std::int32_t>& ErrorCheckingImpl::ranksOn(MPI_Comm boardComm) {
    if (ranksOnComm_ == boardComm && ranksOn_.size() == std::size_t(size_)) return ranksOn_;
    ranksOn_.assign(std::size_t(size_), kNoLab);
    ranksOnComm_ = boardComm;
    MPI_Group mine = MPI_GROUP_NULL;
    MPI_Group board = MPI_GROUP_NULL;
    std::vector<int> ranks(static_cast<std::size_t>(size_));
    std::vector<int> translated(std::size_t(size_), MPI_UNDEFINED);
    for (int k = 0; k < size_; ++k) ranks[std::size_t(k)] = k;
    check(MPI_Comm_group(waitComm_, &mine));
    check(MPI_Comm_group(boardComm, &board));
    const int code = MPI_Group_translate_ranks(mine, size_, ranks.data(), board, translated.data());
    MPI_Group_free(&mine);
    MPI_Group_free(&board);
    // Checked only after both groups are freed, because check may raise.
    check(code);
    for (int k = 0; k < size_; ++k) {
        const int rank = translated[std::size_t(k)];
        ranksOn_[std::size_t(k)] = rank == MPI_UNDEFINED ? kNoLab : rank;
    }
    return ranksOn_;
}

void ErrorCheckingImpl::releaseResources() noexcept {
    // Comes first so that the board holds no pointer to this checker while it is being taken
    // apart.
    boardForgetChecker(this);
    if (waitComm_ != MPI_COMM_NULL) drainBoard(waitComm_);
    disconnectQuietly(waitComm_);
    disconnectQuietly(idleComm_);
    disconnectQuietly(detectionComm_);
    std::vector<ErrorChecking*>& checkers = checkerRegistry().checkers;
    // Finds nothing to erase when construction failed before the checker was registered.
    checkers.erase(std::remove(checkers.begin(), checkers.end(), this), checkers.end());
    idle_.reset();
}

void ErrorCheckingImpl::setDisabled(int disabled) {
    const bool enable = disabled == 0;
    if (enable == enabled_) return;
    // The board's duplicate is made the first time the checker is switched
    // on (collective like the reset), so that the blocking set pays nothing.
    if (enable && waitComm_ == MPI_COMM_NULL) dupCommunicator(detectionComm_, waitComm_);
    collectivesEntered_ = 0;
    // Switching on moves the idle state from Off to Running in a new epoch. Switching off from
    // Idle first collects the queued notifications, and from Running does nothing here. enabled_
    // changes last, so a reset that raises leaves the old value.
    idle_->reset();
    if (!enable) idle_->switchOff();
    enabled_ = enable;
}

FailReason ErrorCheckingImpl::checkCanCommunicate() {
    if (enabled_ && idle_->isIdle()) return SelfIdle;
    // The for-drange ban applies even while detection is off.
    return mpiGetParforDepth() > 0 ? InForDrange : None;
}

void ErrorCheckingImpl::beginWait(LabRank peer, int kind) {
    if (!enabled_) return;
    peer_ = peer;
    kind_ = kind;
    completedRounds_ = 0;
    checksSinceCompletion_ = 0;
    // Zero makes the first full check send a query at once.
    countdown_ = 0;
    interval_ = kFirstInterval;
    // Most waits end before their first check: the per-lab state is zeroed
    // when detection first needs it.
    isLabStateStale_ = true;
    // Queries dropped here are not lost for good: a lab that keeps waiting asks again with a
    // higher sequence number.
    drain();
}

void ErrorCheckingImpl::zeroLabState() {
    std::fill(highestSeq_.begin(), highestSeq_.end(), 0);
    std::fill(pendingReplies_.begin(), pendingReplies_.end(), 0);
    std::fill(engaged_.begin(), engaged_.end(), 0);
    std::fill(parent_.begin(), parent_.end(), 0);
    isLabStateStale_ = false;
}

void ErrorCheckingImpl::endWait() {
    if (!enabled_) return;
    drain();
}

void ErrorCheckingImpl::drain() {
    MPI_Status status;
    std::int32_t message[DetectionWords];
    while (probeTwiceOrRaise(MPI_ANY_SOURCE, MPI_ANY_TAG, detectionComm_, &status, kDetectionError)) {
        check(MPI_Recv(message, DetectionWords, MPI_INT, status.MPI_SOURCE, MPI_ANY_TAG, detectionComm_,
                       MPI_STATUS_IGNORE));
    }
}

FailReason ErrorCheckingImpl::checkWait(int skipDeadlockCheck) {
    if (!enabled_) return None;
    if (idle_->otherLabIdle(peer_)) return PeerIdle;
    if (idle_->isIdle()) return SelfIdle;
    // A collective's wait must leave here, since sendQuery would otherwise use kAllLabs as a
    // destination rank.
    if (skipDeadlockCheck == 1) return None;
    if (isLabStateStale_) zeroLabState();

    // A receive from any lab in a set of 4 has 3 targets and needs 6 complete rounds; a wait on
    // one lab needs 2.
    const std::int32_t targets = peer_ == kAnyLab ? size_ - 1 : 1;
    // Counted before handleMessage, so the check that completes the first round is not included
    // and the limit is passed 1001 checks later.
    if (completedRounds_ > 0) ++checksSinceCompletion_;
    handleMessage();
    if (countdown_ > 0) {
        --countdown_;
    } else {
        // Own queries go out at full checks 1, 12, 1023 and 3034: the countdown starts at 10, then
        // 1010, then 2010, and the check that finds it at zero sends the next query.
        countdown_ = interval_;
        interval_ = std::min(interval_ + kIntervalGrowth, kMaxInterval);
        startOwnQuery();
    }
    if (completedRounds_ >= 2 * targets && checksSinceCompletion_ > kChecksBeforeVerdict) return Deadlock;
    return None;
}

void ErrorCheckingImpl::send(std::int32_t type, LabRank initiator, std::int32_t sequence, LabRank destination) {
    std::int32_t words[DetectionWords] = {type, initiator, sequence, rank_, 0, 0, 0};
    // The kind of wait is the tag, and handleMessage probes for its own kind only, so a lab in the
    // other kind of wait leaves the message queued until it drains.
    check(MPI_Send(words, DetectionWords, MPI_INT, destination, kind_, detectionComm_));
}

void ErrorCheckingImpl::sendQuery(LabRank initiator, std::int32_t sequence) {
    if (peer_ != kAnyLab) {
        pendingReplies_[initiator] = 1;
        send(DetectionQuery, initiator, sequence, peer_);
        return;
    }
    pendingReplies_[initiator] = 0;
    for (LabRank lab = 0; lab < size_; ++lab) {
        // An idle lab would not answer, and counting it would keep the round from ever completing.
        if (lab == rank_ || idle_->otherLabIdle(lab)) continue;
        ++pendingReplies_[initiator];
        send(DetectionQuery, initiator, sequence, lab);
    }
}

void ErrorCheckingImpl::startOwnQuery() {
    highestSeq_[rank_] += 1;
    // Being engaged in its own query lets this lab answer at once when the query comes back around
    // a cycle.
    engaged_[rank_] = 1;
    sendQuery(rank_, highestSeq_[rank_]);
}

void ErrorCheckingImpl::handleMessage() {
    MPI_Status status;
    if (!probeTwiceOrRaise(MPI_ANY_SOURCE, kind_, detectionComm_, &status, kDetectionError)) return;
    // Zeroed, so the words a short message leaves out read as 0.
    std::int32_t message[DetectionWords] = {};
    check(MPI_Recv(message, DetectionWords, MPI_INT, status.MPI_SOURCE, kind_, detectionComm_, MPI_STATUS_IGNORE));
    const std::int32_t initiator = message[DetectionInitiator];
    const std::int32_t sequence = message[DetectionSequence];
    const std::int32_t from = message[DetectionSender];
    // Both are used as indices and as destinations: drop a message that
    // names a lab outside the communicator.
    if (!isRank(initiator) || !isRank(from)) return;
    if (message[DetectionType] == DetectionQuery) {
        handleQuery(initiator, sequence, from);
    } else if (message[DetectionType] == DetectionReply) {
        handleReply(initiator, sequence);
    }
}

// Say labs 0 and 1 wait for each other with the same kind. Lab 0 sends query 1; lab 1 records 0 as
// parent and passes it back to lab 0, which is engaged and replies. Lab 1's count falls from 1 to
// 0, it replies to its parent, and lab 0 has a complete round. A sequence below the highest seen
// is ignored.
void ErrorCheckingImpl::handleQuery(LabRank initiator, std::int32_t sequence, LabRank from) {
    if (sequence > highestSeq_[initiator]) {
        highestSeq_[initiator] = sequence;
        parent_[initiator] = from;
        engaged_[initiator] = 1;
        sendQuery(initiator, sequence);
    } else if (sequence == highestSeq_[initiator] && engaged_[initiator]) {
        // The query came back along another path: answer at once.
        send(DetectionReply, initiator, sequence, from);
    }
}

void ErrorCheckingImpl::handleReply(LabRank initiator, std::int32_t sequence) {
    if (sequence != highestSeq_[initiator] || !engaged_[initiator]) return;
    // Only the last reply goes further: with three queries out the count runs 3, 2, 1, 0.
    if (--pendingReplies_[initiator] != 0) return;
    if (initiator == rank_) {
        ++completedRounds_;
    } else {
        send(DetectionReply, initiator, sequence, parent_[initiator]);
    }
}

void ErrorCheckingImpl::setIdle() {
    // While detection is off the lab is not marked idle and nobody is notified.
    if (enabled_) idle_->becomeIdle();
}

void ErrorCheckingImpl::setRunning() {
    if (!enabled_) return;
    idle_->reset();
    // Every lab of the set starts counting its collectives afresh.
    collectivesEntered_ = 0;
}

}  // namespace QvMPI
}  // namespace Tavrix
