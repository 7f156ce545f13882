#include "comms/lab_communicators.hpp"

#include <algorithm>
#include <deque>
#include <iterator>
#include <map>
#include <mutex>
#include <utility>

#include "comms/abandoned_requests.hpp"
#include "comms/communicators.hpp"
#include "common/mpi_tags.hpp"
#include "gateway/base/mpi_check.hpp"
#include "gateway/base/platform.hpp"
#include "host/ky.hpp"
#include "host/ut.hpp"
#include "qvmpi/gateway.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

// Frees a communicator of this file's own making on every exit, unless it
// is MPI_COMM_NULL or MPI_COMM_SELF (the start of a selection).
class ScopedCommunicator {
public:
    ScopedCommunicator() = default;
    ~ScopedCommunicator() {
        if (comm != MPI_COMM_NULL && comm != MPI_COMM_SELF) MPI_Comm_free(&comm);
    }
    ScopedCommunicator(const ScopedCommunicator&) = delete;
    ScopedCommunicator& operator=(const ScopedCommunicator&) = delete;

    MPI_Comm comm = MPI_COMM_NULL;
};

// The tokens' buffers. Process-wide: a request left behind by a failed
// start or test must not point into a stack frame that has gone.
int arrivalTokenSent = 0;
int arrivalTokenReceived = 0;

// Completes request, testing it once a millisecond and sleeping between the
// tests: a lab that waits here for the others costs no processor time.
void completeSleeping(MPI_Request& request) {
    for (;;) {
        int done = 0;
        mpiCheck(MPI_Test(&request, &done, MPI_STATUS_IGNORE));
        if (done) return;
        platform::sleepMillis(1);
    }
}

// Returns once every lab of comm has come here: each lab reports to rank 0,
// which then lets every one go. The release's MPI_Barrier that follows then
// completes at once instead of spinning while a lab is still busy.
void awaitEveryLab(MPI_Comm comm) {
    int size = 0;
    int rank = 0;
    mpiCheck(MPI_Comm_size(comm, &size));
    mpiCheck(MPI_Comm_rank(comm, &rank));
    if (size < 2) return;
    MPI_Request request = MPI_REQUEST_NULL;
    auto exchange = [&](bool send, int peer) {
        mpiCheck(send ? MPI_Isend(&arrivalTokenSent, 1, MPI_INT, peer, kArrivalTokenTag, comm, &request)
                      : MPI_Irecv(&arrivalTokenReceived, 1, MPI_INT, peer, kArrivalTokenTag, comm, &request));
        completeSleeping(request);
    };
    if (rank == 0) {
        for (int lab = 1; lab < size; ++lab) exchange(false, lab);
        for (int lab = 1; lab < size; ++lab) exchange(true, lab);
    } else {
        exchange(true, 0);
        exchange(false, 0);
    }
}

class LabCommunicatorsImpl : public LabCommunicators {
public:
    explicit LabCommunicatorsImpl(MPI_Comm comm);
    ~LabCommunicatorsImpl() override;
    // Owns MPI communicators: neither copied nor moved.
    LabCommunicatorsImpl(const LabCommunicatorsImpl&) = delete;
    LabCommunicatorsImpl& operator=(const LabCommunicatorsImpl&) = delete;

    MPI_Comm getHeaderComm() const override { return header_; }
    MPI_Comm getPayloadComm() const override { return payload_; }
    MPI_Comm getBarrierComm() const override { return barrier_; }
    MPI_Comm getExportComm() const override { return export_; }
    MPI_Comm getCollectiveComm() const override { return collective_; }
    void markCollectiveCommBroken() override { collectiveBroken_ = true; }
    bool isCollectiveCommBroken() const override { return collectiveBroken_; }
    void renewCollectiveComm() override;
    MPI_Comm getArrayCollectiveComm() const override { return arrayCollective_; }
    MPI_Comm getArrayCollectiveHeaderComm() const override { return arrayCollectiveHeader_; }
    MPI_Comm getArrayCollectivePayloadComm() const override { return arrayCollectivePayload_; }
    void recordCollective(const CollectiveStep& step) override {
        steps_.push_back(step);
        if (steps_.size() > kCollectiveStepsKept) steps_.pop_front();
        ++collectivesStarted_;
    }
    std::uint64_t getCollectivesStarted() const override { return collectivesStarted_; }
    bool getCollectiveStep(std::uint64_t number, CollectiveStep& step) const override {
        const std::uint64_t first = collectivesStarted_ - steps_.size();
        if (number < first || number >= collectivesStarted_) return false;
        step = steps_[number - first];
        return true;
    }
    LabRank getLabRank() const override { return labRank_; }
    int getNumLabs() const override { return numLabs_; }
    void addRequest(MPI_Request* request, std::shared_ptr<const void> keepAlive) override;
    int removeRequest(MPI_Request* request) override;
    ErrorChecking* getErrorChecking() const override { return errorChecking_.get(); }
    void release() override;
    bool isLive() const override { return live_; }

private:
    void cancelOutstandingRequests();
    // Disconnects the collective communicator, or frees it when broken: a
    // disconnect would wait for the collective left pending on it.
    void dropCollectiveComm() noexcept;
    // Local part of a release, without MPI calls that need the other labs.
    // Never raises.
    void dropResources() noexcept;

    MPI_Comm header_ = MPI_COMM_NULL;
    MPI_Comm payload_ = MPI_COMM_NULL;
    MPI_Comm barrier_ = MPI_COMM_NULL;
    MPI_Comm export_ = MPI_COMM_NULL;
    MPI_Comm collective_ = MPI_COMM_NULL;
    bool collectiveBroken_ = false;
    MPI_Comm arrayCollective_ = MPI_COMM_NULL;
    MPI_Comm arrayCollectiveHeader_ = MPI_COMM_NULL;
    MPI_Comm arrayCollectivePayload_ = MPI_COMM_NULL;
    std::uint64_t collectivesStarted_ = 0;
    std::deque<CollectiveStep> steps_;
    LabRank labRank_ = kNoLab;
    int numLabs_ = 0;
    // Ordered by address; the requests are not owned, their keep-alives are.
    std::map<MPI_Request*, std::shared_ptr<const void>> requests_;
    std::unique_ptr<ErrorChecking> errorChecking_;
    bool live_ = false;
};

LabCommunicatorsImpl::LabCommunicatorsImpl(MPI_Comm comm) {
    if (comm != MPI_COMM_NULL) errorChecking_.reset(createErrorChecking(comm));
    live_ = true;
    try {
        dupCommunicator(comm, header_);
        dupCommunicator(comm, payload_);
        dupCommunicator(comm, barrier_);
        dupCommunicator(comm, export_);
        dupCommunicator(comm, collective_);
        dupCommunicator(comm, arrayCollective_);
        dupCommunicator(comm, arrayCollectiveHeader_);
        dupCommunicator(comm, arrayCollectivePayload_);
        if (comm != MPI_COMM_NULL) {
            int size = 0;
            int rank = kNoLab;
            mpiCheck(MPI_Comm_size(header_, &size));
            mpiCheck(MPI_Comm_rank(header_, &rank));
            numLabs_ = size;
            labRank_ = rank;
        }
    } catch (...) {
        dropResources();
        throw;
    }
}

LabCommunicatorsImpl::~LabCommunicatorsImpl() {
    if (!live_) return;
    try {
        release();
    } catch (...) {
        // release() has already dropped what it could not release.
    }
}

void LabCommunicatorsImpl::addRequest(MPI_Request* request, std::shared_ptr<const void> keepAlive) {
    requests_[request] = std::move(keepAlive);
}

int LabCommunicatorsImpl::removeRequest(MPI_Request* request) { return static_cast<int>(requests_.erase(request)); }

void LabCommunicatorsImpl::renewCollectiveComm() {
    MPI_Comm fresh = MPI_COMM_NULL;
    dupCommunicator(header_, fresh);
    dropCollectiveComm();
    collective_ = fresh;
    collectivesStarted_ = 0;
    steps_.clear();
}

void LabCommunicatorsImpl::dropCollectiveComm() noexcept {
    if (collectiveBroken_) {
        if (collective_ != MPI_COMM_NULL) MPI_Comm_free(&collective_);
        collective_ = MPI_COMM_NULL;
        collectiveBroken_ = false;
    } else {
        disconnectQuietly(collective_);
    }
}

void LabCommunicatorsImpl::cancelOutstandingRequests() {
    // MPI_Wait after a cancel can block for ever (an unmatched send cannot be
    // cancelled under UCX), so the cancelled requests get a bounded time to
    // complete and are then abandoned with their buffers.
    int firstError = MPI_SUCCESS;
    std::vector<RequestToComplete> cancelled;
    for (auto& entry : requests_) {
        if (*entry.first == MPI_REQUEST_NULL) continue;
        const int code = MPI_Cancel(entry.first);
        if (firstError == MPI_SUCCESS) firstError = code;
        cancelled.push_back(RequestToComplete{entry.first, entry.second});
    }
    getAbandonedRequests().completeOrAbandon(cancelled);
    requests_.clear();
    mpiCheck(firstError);
    if (barrier_ != MPI_COMM_NULL) {
        awaitEveryLab(barrier_);
        mpiCheck(MPI_Barrier(barrier_));
    }
}

void LabCommunicatorsImpl::release() {
    try {
        // With detection on, this lab leaves the set idle: a partner still
        // waiting for it in the polling set (a receive this lab skipped)
        // stops with "The other lab became idle", ends its own wait and
        // comes here too, instead of both waiting for ever.
        if (errorChecking_) errorChecking_->setIdle();
        cancelOutstandingRequests();
        // Every lab is here and idle: switching the checker off takes every
        // idle notification off its communicator (a collective reset), so
        // that none is left for a later communicator given this one's
        // context.
        if (errorChecking_) errorChecking_->setDisabled(1);
        // What nobody received is thrown away with the set. MPI gives a later
        // communicator the context of a freed one, so a message left here
        // would be received there: in the next session, a transfer of this
        // one. (The export communicator carries the host's own MPI traffic
        // and is left alone.)
        discardWaitingMessages(header_);
        discardWaitingMessages(payload_);
        discardWaitingMessages(barrier_);
        discardWaitingMessages(arrayCollective_);
        discardWaitingMessages(arrayCollectiveHeader_);
        discardWaitingMessages(arrayCollectivePayload_);
        // MPI_Comm_disconnect waits until every request posted on the
        // communicator has completed; MPICH 4.2 does (4.0.2 did not), so an
        // abandoned request that never completes, a send nobody received,
        // would hold this lab there for ever. While any is left the
        // communicators are freed instead: MPI ends each once its requests
        // complete, and keeps its context from later communicators until
        // then.
        const bool requestsLeft = getAbandonedRequests().progress() != 0;
        void (*const end)(MPI_Comm&) = requestsLeft ? freeCommunicator : disconnectCommunicator;
        end(header_);
        end(payload_);
        end(barrier_);
        end(export_);
        dropCollectiveComm();
        end(arrayCollective_);
        end(arrayCollectiveHeader_);
        end(arrayCollectivePayload_);
    } catch (...) {
        dropResources();
        throw;
    }
    dropResources();
}

void LabCommunicatorsImpl::dropResources() noexcept {
    // Freed rather than disconnected while abandoned requests are left, as
    // in release().
    const bool requestsLeft = getAbandonedRequests().size() != 0;
    auto drop = [requestsLeft](MPI_Comm& comm) {
        if (!requestsLeft) {
            disconnectQuietly(comm);
        } else if (!isSpecialCommunicator(comm)) {
            MPI_Comm_free(&comm);
        }
    };
    drop(header_);
    drop(payload_);
    drop(barrier_);
    drop(export_);
    dropCollectiveComm();
    header_ = payload_ = barrier_ = export_ = collective_ = MPI_COMM_NULL;
    drop(arrayCollective_);
    drop(arrayCollectiveHeader_);
    drop(arrayCollectivePayload_);
    arrayCollective_ = arrayCollectiveHeader_ = arrayCollectivePayload_ = MPI_COMM_NULL;
    errorChecking_.reset();
    requests_.clear();
    labRank_ = kNoLab;
    numLabs_ = 0;
    live_ = false;
}

LabCommunicatorsPtr buildSet(MPI_Comm comm) { return LabCommunicatorsPtr(new LabCommunicatorsImpl(comm)); }

// Holds the registry's reference to one set. Disposing it releases the set
// at once, whoever else still holds copies of the set's pointer; they then
// see a released set.
class PtrHolder {
public:
    explicit PtrHolder(LabCommunicatorsPtr set) : set_(std::move(set)) {}
    ~PtrHolder() {
        if (!set_) return;
        try {
            dispose();
        } catch (...) {
            // The set has dropped what it could not release.
        }
    }
    PtrHolder(const PtrHolder&) = delete;
    PtrHolder& operator=(const PtrHolder&) = delete;

    const LabCommunicatorsPtr& get() const { return set_; }

    // Releases the set (collective over it) and drops the reference, also
    // when the release raises.
    void dispose() {
        const LabCommunicatorsPtr set = std::move(set_);
        set_.reset();
        if (set) set->release();
    }

private:
    LabCommunicatorsPtr set_;
};

class LabCommunicatorSetImpl : public LabCommunicatorSet, public CommunicatorOwner {
public:
    LabCommunicatorSetImpl();
    ~LabCommunicatorSetImpl() override;
    // The process-wide registry: neither copied nor moved.
    LabCommunicatorSetImpl(const LabCommunicatorSetImpl&) = delete;
    LabCommunicatorSetImpl& operator=(const LabCommunicatorSetImpl&) = delete;

    LabCommunicatorsPtr getSet(const SetHandle& handle) override;
    bool isValidHandle(const SetHandle& handle) override { return sets_.count(handle) != 0; }
    void selectLabs(const SetHandle& base, std::vector<LabRank> ranks, SetHandle& result) override;
    void split(const SetHandle& base, int color, int key, SetHandle& result) override;
    void deleteSet(const SetHandle& handle) override;
    LabCommunicatorsPtr getCurrent() override { return current_; }
    SetHandle getCurrentHandle() override { return currentHandle_; }
    void setCurrent(const SetHandle& handle) override;
    std::vector<SetHandle> getHandles() override;

    void communicatorReleased() override;
    void communicatorChanged(MPI_Comm comm) override;

private:
    typedef std::map<SetHandle, std::shared_ptr<PtrHolder>> SetMap;

    // Stores set under handle, releasing a set it replaces.
    void store(SetHandle handle, LabCommunicatorsPtr set);
    // Erases the entry, then releases its set (collective over the set).
    void erase(SetMap::iterator entry);

    SetMap sets_;
    SetHandle currentHandle_;
    LabCommunicatorsPtr current_;
    bool selfSetMade_ = false;
};

LabCommunicatorSetImpl::LabCommunicatorSetImpl() {
    // The first three handles drawn name the special sets: WORLD 1, SELF 2,
    // NULL 3.
    nextSetHandle();
    nextSetHandle();
    currentHandle_ = nextSetHandle();
    getCommunicators()->addOwner(this);
    // A set on MPI_COMM_NULL makes no MPI call, so this is safe before MPI
    // is initialised.
    store(kNullSet, buildSet(MPI_COMM_NULL));
    current_ = getSet(kNullSet);
}

LabCommunicatorSetImpl::~LabCommunicatorSetImpl() {
    getCommunicators()->removeOwner(this);
    current_.reset();
    sets_.clear();
}

LabCommunicatorsPtr LabCommunicatorSetImpl::getSet(const SetHandle& handle) {
    SetMap::const_iterator entry = sets_.find(handle);
    if (entry == sets_.end()) entry = sets_.find(kNullSet);
    if (entry == sets_.end()) return LabCommunicatorsPtr();
    return entry->second->get();
}

void LabCommunicatorSetImpl::store(SetHandle handle, LabCommunicatorsPtr set) {
    std::shared_ptr<PtrHolder> holder = std::make_shared<PtrHolder>(std::move(set));
    std::shared_ptr<PtrHolder>& slot = sets_[handle];
    std::shared_ptr<PtrHolder> replaced = std::move(slot);
    slot = std::move(holder);
    if (replaced) replaced->dispose();
}

void LabCommunicatorSetImpl::erase(SetMap::iterator entry) {
    const std::shared_ptr<PtrHolder> holder = std::move(entry->second);
    sets_.erase(entry);
    holder->dispose();
}

void LabCommunicatorSetImpl::setCurrent(const SetHandle& handle) {
    if (!isValidHandle(handle)) return;
    currentHandle_ = handle;
    current_ = getSet(handle);
}

std::vector<SetHandle> LabCommunicatorSetImpl::getHandles() {
    std::vector<SetHandle> handles;
    handles.reserve(sets_.size());
    for (const auto& entry : sets_) handles.push_back(entry.first);
    return handles;
}

void LabCommunicatorSetImpl::communicatorReleased() {
    for (SetMap::iterator entry = sets_.begin(); entry != sets_.end();) {
        if (entry->first == kNullSet) {
            ++entry;
            continue;
        }
        if (entry->first != kWorldSet && entry->first != kSelfSet) {
            utPrintf("%s", "Warning: non-default communicators being destroyed\n");
        }
        const SetMap::iterator next = std::next(entry);
        erase(entry);
        entry = next;
    }
    currentHandle_ = kNullSet;
    current_ = getSet(kNullSet);
    selfSetMade_ = false;
}

void LabCommunicatorSetImpl::communicatorChanged(MPI_Comm comm) {
    communicatorReleased();
    if (!selfSetMade_) {
        store(kSelfSet, buildSet(MPI_COMM_SELF));
        selfSetMade_ = true;
    }
    store(kWorldSet, buildSet(comm));
    currentHandle_ = kWorldSet;
    current_ = getSet(kWorldSet);
}

void LabCommunicatorSetImpl::split(const SetHandle& base, int color, int key, SetHandle& result) {
    const LabCommunicatorsPtr baseSet = getSet(base);
    // MPI_COMM_NULL would go to the world communicator's error handler, which
    // aborts the job; a set without communicators is refused as MPI would
    // refuse it with errors returned.
    if (baseSet->getHeaderComm() == MPI_COMM_NULL) mpiCheck(MPI_ERR_COMM);
    ScopedCommunicator newComm;
    mpiCheck(MPI_Comm_split(baseSet->getHeaderComm(), color < 0 ? MPI_UNDEFINED : color, key, &newComm.comm));
    if (newComm.comm == MPI_COMM_NULL) {
        result = kNullSet;
        return;
    }
    mpiCheck(MPI_Errhandler_set(newComm.comm, MPI_ERRORS_RETURN));
    LabCommunicatorsPtr set = buildSet(newComm.comm);
    mpiCheck(MPI_Comm_free(&newComm.comm));
    const SetHandle handle = nextSetHandle();
    store(handle, std::move(set));
    result = handle;
}

void LabCommunicatorSetImpl::selectLabs(const SetHandle& base, std::vector<LabRank> ranks, SetHandle& result) {
    const LabCommunicatorsPtr baseSet = getSet(base);
    std::sort(ranks.begin(), ranks.end());
    if (std::adjacent_find(ranks.begin(), ranks.end()) != ranks.end()) {
        kyErrMsgIdAndTxt("kelmor:comms:duplicateIndices", "%s", "A non-unique vector of labindices was passed");
    }
    if (!ranks.empty() && ranks.back() >= baseSet->getNumLabs()) {
        kyErrMsgIdAndTxt("kelmor:comms:badIndex", "The max labindex was invalid (%d / %d)",
                         static_cast<int>(static_cast<long long>(ranks.back()) + 1), baseSet->getNumLabs());
    }
    // A negative rank would become a leader rank of MPI_Intercomm_create.
    if (!ranks.empty() && ranks.front() < 0) {
        kyErrMsgIdAndTxt("kelmor:comms:badIndex", "The min labindex was invalid (%d)", ranks.front() + 1);
    }
    const LabRank own = baseSet->getLabRank();
    if (!std::binary_search(ranks.begin(), ranks.end(), own)) {
        result = kNullSet;
        return;
    }

    // The group grows one lab at a time in ascending rank order, each joining
    // lab merged in above the existing group. The results of these calls are
    // not checked: a failed step leaves a group the set is built on as it is.
    const MPI_Comm peerComm = baseSet->getHeaderComm();
    ScopedCommunicator group;
    group.comm = MPI_COMM_SELF;
    bool member = own == ranks[0];
    for (std::size_t i = 1; i < ranks.size(); ++i) {
        const LabRank joining = ranks[i];
        MPI_Comm inter = MPI_COMM_NULL;
        MPI_Comm merged = MPI_COMM_NULL;
        if (member) {
            MPI_Intercomm_create(group.comm, 0, peerComm, joining, joining + 77, &inter);
            MPI_Intercomm_merge(inter, 0, &merged);
            int comparison = MPI_UNEQUAL;
            MPI_Comm_compare(group.comm, MPI_COMM_SELF, &comparison);
            if (comparison != MPI_IDENT) MPI_Comm_free(&group.comm);
            MPI_Comm_free(&inter);
            group.comm = merged;
        } else if (own == joining) {
            MPI_Intercomm_create(MPI_COMM_SELF, 0, peerComm, ranks[0], own + 77, &inter);
            MPI_Intercomm_merge(inter, 1, &merged);
            MPI_Comm_free(&inter);
            group.comm = merged;
            member = true;
        }
    }
    LabCommunicatorsPtr set = buildSet(group.comm);
    const SetHandle handle = nextSetHandle();
    store(handle, std::move(set));
    result = handle;
    // The group itself is freed here: the set has made its own duplicates.
}

void LabCommunicatorSetImpl::deleteSet(const SetHandle& handle) {
    if (handle == currentHandle_) {
        kyErrMsgIdAndTxt("kelmor:comms:badDeletion", "%s", "Cannot delete the current default communicators set");
    }
    if (handle == kWorldSet || handle == kSelfSet || handle == kNullSet) {
        kyErrMsgIdAndTxt("kelmor:comms:badDeletion", "%s", "Cannot delete WORLD, SELF or NULL communicators set");
    }
    const SetMap::iterator entry = sets_.find(handle);
    if (entry != sets_.end()) erase(entry);
}

}  // namespace

LabCommunicatorSet* getLabCommunicatorSet() {
    static LabCommunicatorSetImpl* registry = new LabCommunicatorSetImpl();
    return registry;
}

LabCommunicatorsPtr getCurrentLabCommunicators() { return getLabCommunicatorSet()->getCurrent(); }

SetHandle nextSetHandle() {
    static std::mutex* counterMutex = new std::mutex();
    static SetHandle counter = 0;
    std::lock_guard<std::mutex> lock(*counterMutex);
    return ++counter;
}

int numlabs() { return getCurrentLabCommunicators()->getNumLabs(); }

int labindex() {
    const LabRank rank = getCurrentLabCommunicators()->getLabRank();
    return rank >= 0 ? rank + 1 : rank;
}

int getWorldNumLabs() {
    LabCommunicatorSet* registry = getLabCommunicatorSet();
    if (!registry->isValidHandle(kWorldSet)) return 0;
    return registry->getSet(kWorldSet)->getNumLabs();
}

}  // namespace QvMPI
}  // namespace Tavrix

extern "C" int getWorldComm(void) { return Tavrix::QvMPI::getCurrentLabCommunicators()->getExportComm(); }
