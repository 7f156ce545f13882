// Which waits of a snapshot can never complete. Internal to the
// error-checking subsystem (and its tests).
//
// A snapshot holds, per lab of the job, the wait it was found in (or none:
// the lab did not answer, so it may be computing and free to do anything).
// A lab in a collective needs every lab of the collective's set to join the
// same call; a receive or a send needs its partner to come to a matching
// send or receive; a receive from any lab needs any lab of its set to. The
// labs found blocked for ever are the greatest set in which every lab's
// need can only be met by labs of the set that are themselves blocked: no
// lab outside it can untie it.
#ifndef QVMPI_CHECKING_DETAIL_WAIT_GRAPH_HPP
#define QVMPI_CHECKING_DETAIL_WAIT_GRAPH_HPP

#include <cstdint>
#include <string>
#include <vector>

#include "checking/checking.hpp"

namespace Tavrix {
namespace QvMPI {

// One lab's wait as another lab learns it. Labs are numbered by their rank
// on the job-wide communicator of the detection (the board rank).
struct LabWait {
    bool isKnown = false;
    std::uint32_t serial = 0;  // the lab's count of waits: the same wait keeps it
    WaitActivity activity = WaitActivity::None;
    std::int32_t position = 0;  // a collective's number on its set
    // A collective's root (a rank of its set, kNoLab without one); a send's
    // destination or a receive's source as a board rank (kAnyLab: any lab).
    std::int32_t partner = kNoLab;
    std::vector<std::int32_t> members;  // the board ranks of the set, in set order
};

bool isCollectiveActivity(WaitActivity activity);
// The lab function a user sees for the activity ("labAllReduce").
const char* activityName(WaitActivity activity);

// For each lab: blocked for ever.
std::vector<bool> findBlocked(const std::vector<LabWait>& labs);

// The labs that keep lab from completing: for a collective, the blocked labs
// of its set that are in another call; for a send or a receive, its
// partner (every other lab of the set for a receive from any lab).
std::vector<std::int32_t> obstaclesOf(std::int32_t lab, const std::vector<LabWait>& labs,
                                      const std::vector<bool>& blocked);

// The blocked labs a verdict goes to: those in a collective and those whose
// wait depends, through blocked labs, on one that is. A knot of sends and
// receives alone is left to the point-to-point detector.
std::vector<std::int32_t> verdictLabs(const std::vector<LabWait>& labs, const std::vector<bool>& blocked);

}  // namespace QvMPI
}  // namespace Tavrix

#endif
