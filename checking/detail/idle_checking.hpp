// The idle-state protocol of one lab communicator set. Internal to the
// error-checking subsystem (and its tests).
//
// A lab that becomes idle sends one integer to every other lab of the set on
// the protocol's own communicator, tagged with the current epoch. Other labs
// probe for these notifications without receiving them, so an announced idle
// state stays visible until the collective reset that ends the epoch takes
// them off the queue.
#ifndef QVMPI_CHECKING_DETAIL_IDLE_CHECKING_HPP
#define QVMPI_CHECKING_DETAIL_IDLE_CHECKING_HPP

#include <mpi.h>

#include <cstdint>

#include "common/mpi_base_object.hpp"
#include "common/mpi_tags.hpp"
#include "common/types.hpp"

namespace Tavrix {
namespace QvMPI {

class IdleCheckingImpl : public MpiBaseObject {
public:
    enum State : std::int32_t {
        Off = 7,      // switched off, or between the steps of a reset
        Running = 8,  // communicating normally, watching for notifications
        Idle = 9,     // notifications sent; communication is refused
    };
    // Epoch tags run from 0 to kEpochCount - 1 and then wrap.
    static constexpr std::int32_t kEpochCount = kIdleEpochTagCount;

    // comm carries nothing but idle notifications; it stays owned by the
    // caller and must outlive this object. Starts switched off.
    explicit IdleCheckingImpl(MPI_Comm comm);
    ~IdleCheckingImpl() override = default;
    IdleCheckingImpl(const IdleCheckingImpl&) = delete;
    IdleCheckingImpl& operator=(const IdleCheckingImpl&) = delete;

    // In the running state: notify every other lab, then become idle.
    // Otherwise nothing happens.
    void becomeIdle();
    // Collective over comm: ends the idle state of every lab (all labs must
    // be idle, or all off) and starts a new epoch taken from rank 0. In the
    // running state it returns at once.
    void reset();
    // Whether peer (for kAnyLab: every other lab; for kAllLabs: any other
    // lab) has announced idle in this epoch. Always false while switched off.
    bool otherLabIdle(LabRank peer);
    bool isIdle() const { return state_ == Idle; }
    void switchOff() { state_ = Off; }

    State state() const { return state_; }
    std::int32_t epochTag() const { return epochTag_; }
    LabRank rank() const { return rank_; }
    int size() const { return size_; }

private:
    // Whether source's notification of this epoch is queued (probeTwiceOrRaise).
    bool notificationWaiting(LabRank source);

    State state_ = Off;
    MPI_Comm comm_;
    std::int32_t epochTag_ = 0;
    int size_ = 0;
    LabRank rank_ = kNoLab;
};

// The doubled probe of the checker's own communicators (probeTwice in
// gateway/base/comm_helpers.hpp), except that either probe failing raises
// errorId: a detection or idle communicator that fails once is not to be
// trusted with the verdict. status may be MPI_STATUS_IGNORE.
bool probeTwiceOrRaise(int source, int tag, MPI_Comm comm, MPI_Status* status, const char* errorId);

}  // namespace QvMPI
}  // namespace Tavrix

#endif
