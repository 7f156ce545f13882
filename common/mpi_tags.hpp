// The tags of the library's own MPI messages, each with the communicator it
// travels on. Users' tags travel only on a set's header and payload
// communicators, so a tag here never meets one of theirs; a value may repeat
// across communicators (and equal a LogKind, which is no tag), never within one.
// Every value is at most 32767, the least tag upper bound MPI allows.
#ifndef QVMPI_COMMON_MPI_TAGS_HPP
#define QVMPI_COMMON_MPI_TAGS_HPP

#include <cstdint>

#include "common/types.hpp"

namespace Tavrix {
namespace QvMPI {

// A set's barrier communicator: the polling barrier's tokens, and the arrival
// tokens of a release (the sleeping barrier behind a set's release).
constexpr int kBarrierTokenTag = 30004;
constexpr int kArrivalTokenTag = 30005;

// The array collectives' own communicators: values sent raw, values sent as
// transfers (header and data messages), and the notice a lab sends in place
// of a value once a lab has failed in the call.
constexpr int kCollectiveRawTag = 1;
constexpr int kCollectiveTransferTag = 2;
constexpr int kCollectiveFailedTag = 3;

// A checker's detection communicator: a deadlock-detection message is tagged
// with the kind of the wait it reports (SendWait or ReceiveWait).
constexpr int kDetectionSendWaitTag = SendWait;
constexpr int kDetectionReceiveWaitTag = ReceiveWait;

// A checker's idle communicator: an idle notice is tagged with the current
// epoch, 0 to kIdleEpochTagCount - 1, wrapping.
constexpr std::int32_t kIdleEpochTagCount = 10000;

static_assert(kBarrierTokenTag != kArrivalTokenTag, "the barrier communicator's tags must differ");
static_assert(kCollectiveRawTag != kCollectiveTransferTag && kCollectiveRawTag != kCollectiveFailedTag &&
                  kCollectiveTransferTag != kCollectiveFailedTag,
              "the collectives' tags must differ");
static_assert(kDetectionSendWaitTag != kDetectionReceiveWaitTag, "the detection tags must differ");
static_assert(kBarrierTokenTag <= 32767 && kArrivalTokenTag <= 32767 && kDetectionSendWaitTag <= 32767 &&
                  kDetectionReceiveWaitTag <= 32767 && kIdleEpochTagCount - 1 <= 32767,
              "every tag must fit the least tag upper bound MPI allows");

}  // namespace QvMPI
}  // namespace Tavrix

#endif
