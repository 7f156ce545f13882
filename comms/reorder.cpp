// Lab index reordering.
#include "comms/reorder.hpp"

#include <mpi.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <memory>
#include <type_traits>

#include "comms/communicators.hpp"
#include "comms/world_errors_returned.hpp"
#include "common/element_types.hpp"
#include "gateway/base/mpi_check.hpp"
#include "host/ut.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

constexpr const char* kBadArg = "kelmor:indexReassign:badarg";

std::int32_t saturate(double value) {
    if (std::isnan(value)) return std::numeric_limits<std::int32_t>::max();
    if (value >= 2147483647.0) return std::numeric_limits<std::int32_t>::max();
    if (value <= -2147483648.0) return std::numeric_limits<std::int32_t>::min();
    return static_cast<std::int32_t>(value);  // truncates toward zero
}

// Serves the integer classes; a double argument prefers the plain overload above. An int64 of
// 5000000000 becomes 2147483647.
template <typename T>
std::int32_t saturate(T value) {
    constexpr std::int32_t kMax = std::numeric_limits<std::int32_t>::max();
    constexpr std::int32_t kMin = std::numeric_limits<std::int32_t>::min();
    // Compared in the widest type of the same signedness.
    if constexpr (std::numeric_limits<T>::is_signed) {
        const std::int64_t wide = value;
        return wide > kMax ? kMax : wide < kMin ? kMin : static_cast<std::int32_t>(wide);
    } else {
        // Held unsigned because a uint64 above the int64 maximum would turn negative in a signed
        // variable and slip past the upper limit.
        const std::uint64_t wide = value;
        return wide > static_cast<std::uint64_t>(kMax) ? kMax : static_cast<std::int32_t>(wide);
    }
}

// Element index (0-based) of order, read as its own class and converted (a
// single through double, as a double would be). The class has been checked
// to be a full numeric one, whose real block holds one element per position.
std::int32_t convertedElement(const kyArray* order, const void* data, kySize index) {
    std::int32_t converted = std::numeric_limits<std::int32_t>::max();  // not kept: the class was checked
    withElementType(kyGetClassID(order), [&](auto* typed) {
        typedef std::remove_pointer_t<decltype(typed)> T;
        const T value = static_cast<const T*>(data)[index];
        if constexpr (std::is_floating_point_v<T>) {
            converted = saturate(static_cast<double>(value));
        } else {
            converted = saturate(value);
        }
    });
    return converted;
}

bool isFullNumeric(const kyArray* order) {
    const kyClassID id = kyGetClassID(order);
    // A sparse array is refused because its data block holds only the stored entries, so a
    // position in the vector would not be the same position in the block.
    return id >= kyDOUBLE_CLASS && id <= kyUINT64_CLASS && !kyIsSparse(order);
}

[[noreturn]] void refuseOrderClass() {
    kyErrMsgIdAndTxt(kBadArg, "Lab index rearrangement requires a full numeric vector of lab indices");
}

// Pairs utFree with utMallocWithCheck, so the rank array is released also when an error unwinds.
struct HostFree {
    void operator()(void* pointer) const { utFree(pointer); }
};

// Frees a group still held when an error unwinds.
struct GroupHolder {
    MPI_Group group = MPI_GROUP_NULL;
    GroupHolder() = default;
    ~GroupHolder() {
        if (group != MPI_GROUP_NULL) MPI_Group_free(&group);
    }
    // A copy would free the same group twice.
    GroupHolder(const GroupHolder&) = delete;
    GroupHolder& operator=(const GroupHolder&) = delete;
};

}  // namespace

// The whole vector is checked before any group or communicator is made. For n = 3, order [3 1 2]
// becomes ranks {2, 0, 1}: current lab 3 becomes lab 1, lab 1 becomes lab 2 and lab 2 becomes lab
// 3.
void reorderLabs(const kyArray* order) {
    MPI_Comm comm = getCommunicators()->getCommunicator();
    int n = 0;
    // Between sessions comm is MPI_COMM_NULL, whose errors would otherwise end the job.
    mpiCheck(callWithWorldErrorsReturned([&] { return MPI_Comm_size(comm, &n); }));

    if (!isFullNumeric(order)) refuseOrderClass();
    // Only the element count is compared, so the shape of the array does not matter.
    if (kyGetNumberOfElements(order) != static_cast<kySize>(n)) {
        kyErrMsgIdAndTxt(kBadArg, "Lab index rearrangement requires a vector of length %d", n);
    }

    std::unique_ptr<std::int32_t[], HostFree> ranks(
        static_cast<std::int32_t*>(utMallocWithCheck(sizeof(std::int32_t) * static_cast<std::size_t>(n))));
    const void* data = kyGetData(order);
    if (data == nullptr) refuseOrderClass();
    for (int i = 0; i < n; ++i) {
        // The converted value minus one, computed wide so the saturated
        // minimum does not overflow.
        const std::int64_t rank = static_cast<std::int64_t>(convertedElement(order, data, i)) - 1;
        // An element of 0.5 truncates to 0 and gives rank -1; NaN saturates and gives 2147483646,
        // which the upper limit catches.
        if (rank < 0 || rank >= n) {
            kyErrMsgIdAndTxt(kBadArg, "Found index out of range in labindex reassignment: %d (max is %d)",
                             static_cast<int>(rank + 1), n);
        }
        // In-range values without a repeat, n of them, must form a permutation. [2 1 2] is
        // reported as index 2 at 1 and 3.
        for (int j = 0; j < i; ++j) {
            if (ranks[j] == rank) {
                kyErrMsgIdAndTxt(kBadArg, "Found duplicated index %d at %d and %d in labindex reassignment",
                                 static_cast<int>(rank + 1), j + 1, i + 1);
            }
        }
        ranks[i] = static_cast<std::int32_t>(rank);
    }

    GroupHolder group;
    GroupHolder newGroup;
    mpiCheck(MPI_Comm_group(comm, &group.group), kBadArg);
    // Rank k of the new group is rank ranks[k] of the old one.
    mpiCheck(MPI_Group_incl(group.group, n, ranks.get(), &newGroup.group), kBadArg);
    ranks.reset();
    // Freeing sets the handle to MPI_GROUP_NULL, so the holder's destructor then has nothing left
    // to free.
    mpiCheck(MPI_Group_free(&group.group));
    MPI_Comm newComm = MPI_COMM_NULL;
    // Collective over comm. The group contains all of its ranks, so each lab gets a real
    // communicator and not MPI_COMM_NULL.
    mpiCheck(MPI_Comm_create(comm, newGroup.group, &newComm), kBadArg);
    mpiCheck(MPI_Group_free(&newGroup.group));

    getCommunicators()->setCommunicator(newComm);
    // The registry holds its own duplicate by now, so this handle is released here.
    disconnectCommunicator(newComm);
}

}  // namespace QvMPI
}  // namespace Tavrix
