#include "checking/detail/idle_checking.hpp"

#include "gateway/base/mpi_check.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {
constexpr const char* kIdleCheckError = "kelmor:idleCheck";

void check(int code) { mpiCheck(code, kIdleCheckError); }
}  // namespace

IdleCheckingImpl::IdleCheckingImpl(MPI_Comm comm) : comm_(comm) {
    check(MPI_Comm_size(comm_, &size_));
    int rank = kNoLab;
    check(MPI_Comm_rank(comm_, &rank));
    rank_ = rank;
}

bool probeTwiceOrRaise(int source, int tag, MPI_Comm comm, MPI_Status* status, const char* errorId) {
    int flag = 0;
    mpiCheck(MPI_Iprobe(source, tag, comm, &flag, status), errorId);
    mpiCheck(MPI_Iprobe(source, tag, comm, &flag, status), errorId);
    return flag != 0;
}

void IdleCheckingImpl::becomeIdle() {
    if (state_ != Running) return;
    const std::int32_t notice = 0;
    for (int lab = 0; lab < size_; ++lab) {
        if (lab == rank_) continue;
        check(MPI_Send(&notice, 1, MPI_INT, lab, epochTag_, comm_));
    }
    state_ = Idle;
}

void IdleCheckingImpl::reset() {
    if (state_ == Running) return;
    if (state_ == Idle) {
        // Every lab has sent its notifications once the barrier completes;
        // take one from each other lab so none is left for a later epoch.
        check(MPI_Barrier(comm_));
        for (int i = 0; i < size_ - 1; ++i) {
            std::int32_t notice = 0;
            check(MPI_Recv(&notice, 1, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, comm_, MPI_STATUS_IGNORE));
        }
        check(MPI_Barrier(comm_));
    }
    epochTag_ = (epochTag_ + 1) % kEpochCount;
    state_ = Off;
    check(MPI_Bcast(&epochTag_, 1, MPI_INT, 0, comm_));
    state_ = Running;
}

bool IdleCheckingImpl::notificationWaiting(LabRank source) {
    return probeTwiceOrRaise(source, epochTag_, comm_, MPI_STATUS_IGNORE, kIdleCheckError);
}

bool IdleCheckingImpl::otherLabIdle(LabRank peer) {
    if (state_ == Off) return false;
    if (peer == kAllLabs) {
        // A collective cannot complete once any lab has gone idle.
        for (int lab = 0; lab < size_; ++lab) {
            if (lab != rank_ && notificationWaiting(lab)) return true;
        }
        return false;
    }
    if (peer != kAnyLab) return notificationWaiting(peer);
    // Every other lab is probed, even after one was found running.
    bool allIdle = true;
    for (int lab = 0; lab < size_; ++lab) {
        if (lab == rank_) continue;
        if (!notificationWaiting(lab)) allIdle = false;
    }
    return allIdle;
}

}  // namespace QvMPI
}  // namespace Tavrix
