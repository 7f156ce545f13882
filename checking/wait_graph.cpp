/*
 * Works out which labs are stuck waiting for one another, from one wait record per lab, indexed by
 * rank. findBlocked first assumes that every wait it can judge is stuck, then clears those that
 * needOf finds able to proceed; needOf sends collectives to one rule and sends and receives to
 * another. obstaclesOf runs the same rules again to list whom a lab waits for, and verdictLabs
 * follows those lists back from the stuck collectives. Nothing is kept between calls, so the later
 * two need the same labs and the vector findBlocked returned for them.
 */
#include "checking/detail/wait_graph.hpp"

#include <algorithm>

namespace Tavrix {
namespace QvMPI {

// An activity left out here is not judged as a collective by needOf and does not start a chain in
// verdictLabs.
bool isCollectiveActivity(WaitActivity activity) {
    switch (activity) {
        case WaitActivity::Barrier:
        case WaitActivity::Broadcast:
        case WaitActivity::Reduce:
        case WaitActivity::AllReduce:
        case WaitActivity::Gather:
        case WaitActivity::AllGather:
        case WaitActivity::Scatter:
            return true;
        default:
            return false;
    }
}

// Returns string literals, so the caller must not free them. Values without a case, None among
// them, get the generic phrase.
const char* activityName(WaitActivity activity) {
    switch (activity) {
        case WaitActivity::Send:
            return "labSend";
        case WaitActivity::Receive:
            return "labReceive";
        case WaitActivity::SendReceive:
            return "labSendReceive";
        case WaitActivity::Barrier:
            return "labBarrier";
        case WaitActivity::Broadcast:
            return "labBroadcast";
        case WaitActivity::Reduce:
            return "labReduce";
        case WaitActivity::AllReduce:
            return "labAllReduce";
        case WaitActivity::Gather:
            return "labGather";
        case WaitActivity::AllGather:
            return "labAllGather";
        case WaitActivity::Scatter:
            return "labScatter";
        default:
            return "a wait";
    }
}

namespace {

// Guards every index into labs and blocked taken from a wait record; it rejects negative special
// values such as kAnyLab (-2).
bool isRank(std::int32_t lab, const std::vector<LabWait>& labs) {
    return lab >= 0 && std::size_t(lab) < labs.size();
}

bool isMember(std::int32_t lab, const LabWait& wait) {
    return std::find(wait.members.begin(), wait.members.end(), lab) != wait.members.end();
}

// Point-to-point partners on one set whose waits meet: MPI completes both.
bool meets(std::int32_t lab, const LabWait& wait, std::int32_t other, const LabWait& otherWait) {
    // The vectors are compared element by element, so the same labs listed in another order count
    // as a different set.
    if (wait.members != otherWait.members) return false;
    if (wait.activity == WaitActivity::Receive && otherWait.activity == WaitActivity::Send) {
        return otherWait.partner == lab && (wait.partner == other || wait.partner == kAnyLab);
    }
    if (wait.activity == WaitActivity::Send && otherWait.activity == WaitActivity::Receive) {
        return wait.partner == other && (otherWait.partner == lab || otherWait.partner == kAnyLab);
    }
    return false;
}

// The position separates repeated calls: a barrier at position 3 and one at position 4 are not the
// same call.
bool sameCall(const LabWait& a, const LabWait& b) {
    return a.activity == b.activity && a.partner == b.partner && a.position == b.position && a.members == b.members;
}

enum class Need {
    Free,     // nothing keeps the wait from completing
    Blocked,  // a blocked lab keeps it from completing
};

// What a collective's set holds for it, given the labs still thought blocked.
Need collectiveNeed(std::int32_t lab, const std::vector<LabWait>& labs, const std::vector<bool>& blocked,
                    std::vector<std::int32_t>* obstacles) {
    const LabWait& wait = labs[std::size_t(lab)];
    bool isHeld = false;
    for (std::int32_t member : wait.members) {
        if (member == lab || !isRank(member, labs)) continue;
        const LabWait& other = labs[std::size_t(member)];
        if (!blocked[std::size_t(member)]) continue;  // it may still join
        if (isCollectiveActivity(other.activity) && other.members == wait.members) {
            // Labs already in this very call hold nobody up, so a set whose members are all in it
            // comes out Free.
            if (sameCall(wait, other)) continue;
            // A lab at another position of the same set is past this call or
            // not yet done with an earlier one: every call begins by meeting
            // all the labs, so its data are on their way.
            if (other.position != wait.position) return Need::Free;
        }
        // Reached by a lab stuck outside this set's collectives, or in a different call at the
        // same position. With lab 0 in a barrier and lab 1 in a broadcast, both at position 4,
        // each becomes the other's obstacle.
        isHeld = true;
        if (obstacles != nullptr) obstacles->push_back(member);
    }
    return isHeld ? Need::Blocked : Need::Free;
}

Need pointToPointNeed(std::int32_t lab, const std::vector<LabWait>& labs, const std::vector<bool>& blocked,
                      std::vector<std::int32_t>* obstacles) {
    const LabWait& wait = labs[std::size_t(lab)];
    // A receive from any lab is stuck only if every other member is stuck and none is sending to
    // it, so a single member that may still act frees it.
    if (wait.partner == kAnyLab) {
        if (wait.activity != WaitActivity::Receive) return Need::Free;
        std::vector<std::int32_t> others;
        for (std::int32_t member : wait.members) {
            if (member == lab) continue;
            if (!isRank(member, labs) || !blocked[std::size_t(member)]) return Need::Free;
            if (meets(lab, wait, member, labs[std::size_t(member)])) return Need::Free;
            // Gathered locally and handed over only on Blocked, so a Free result leaves the
            // caller's list untouched.
            others.push_back(member);
        }
        if (others.empty()) return Need::Free;
        if (obstacles != nullptr) obstacles->insert(obstacles->end(), others.begin(), others.end());
        return Need::Blocked;
    }
    const std::int32_t partner = wait.partner;
    // Partners that are no rank (kNoLab is -1), the lab itself or a lab outside the set form no
    // edge to follow, so the wait counts as free.
    if (!isRank(partner, labs) || partner == lab || !isMember(partner, wait)) return Need::Free;
    if (!blocked[std::size_t(partner)]) return Need::Free;
    if (meets(lab, wait, partner, labs[std::size_t(partner)])) return Need::Free;
    if (obstacles != nullptr) obstacles->push_back(partner);
    return Need::Blocked;
}

Need needOf(std::int32_t lab, const std::vector<LabWait>& labs, const std::vector<bool>& blocked,
            std::vector<std::int32_t>* obstacles) {
    const LabWait& wait = labs[std::size_t(lab)];
    if (isCollectiveActivity(wait.activity)) return collectiveNeed(lab, labs, blocked, obstacles);
    if (wait.activity == WaitActivity::Send || wait.activity == WaitActivity::Receive) {
        return pointToPointNeed(lab, labs, blocked, obstacles);
    }
    // A send-receive waits on two labs at once: never judged.
    return Need::Free;
}

}  // namespace

std::vector<bool> findBlocked(const std::vector<LabWait>& labs) {
    std::vector<bool> blocked(labs.size(), false);
    for (std::size_t k = 0; k < labs.size(); ++k) {
        // Labs with an unknown state or no wait start unblocked, and so can free the labs that
        // depend on them.
        blocked[k] = labs[k].isKnown && labs[k].activity != WaitActivity::None &&
                     labs[k].activity != WaitActivity::SendReceive;
    }
    // Free one lab at a time until nothing changes: what remains is the
    // greatest set whose labs only wait for one another.
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t k = 0; k < labs.size(); ++k) {
            if (!blocked[k]) continue;
            // Suppose lab 0 receives from 1, 1 from 2, and 2 is not waiting. The first pass keeps
            // 0, as 1 is still marked, then frees 1; the second frees 0; the third changes nothing
            // and ends the loop. Marks are only ever cleared, so the loop must end.
            if (needOf(std::int32_t(k), labs, blocked, nullptr) == Need::Free) {
                blocked[k] = false;
                changed = true;
            }
        }
    }
    return blocked;
}

std::vector<std::int32_t> obstaclesOf(std::int32_t lab, const std::vector<LabWait>& labs,
                                      const std::vector<bool>& blocked) {
    std::vector<std::int32_t> obstacles;
    // The returned Need is ignored: after findBlocked's last pass, each lab still marked is known
    // to be Blocked.
    if (isRank(lab, labs) && blocked[std::size_t(lab)]) needOf(lab, labs, blocked, &obstacles);
    return obstacles;
}

// Picks the blocked labs that are in a collective or wait, directly or through others, for one
// that is. If lab 0 receives from lab 1 while lab 1 is in a barrier with lab 0, the result is 0
// and 1; two labs that only receive from each other give an empty result. Ranks come out in
// ascending order.
std::vector<std::int32_t> verdictLabs(const std::vector<LabWait>& labs, const std::vector<bool>& blocked) {
    std::vector<bool> reaches(labs.size(), false);
    for (std::size_t k = 0; k < labs.size(); ++k) reaches[k] = blocked[k] && isCollectiveActivity(labs[k].activity);
    for (bool changed = true; changed;) {
        changed = false;
        for (std::size_t k = 0; k < labs.size(); ++k) {
            if (reaches[k] || !blocked[k]) continue;
            for (std::int32_t other : obstaclesOf(std::int32_t(k), labs, blocked)) {
                // Obstacles have passed isRank, so this index is in range.
                if (reaches[std::size_t(other)]) {
                    reaches[k] = true;
                    changed = true;
                    break;
                }
            }
        }
    }
    std::vector<std::int32_t> result;
    for (std::size_t k = 0; k < labs.size(); ++k) {
        if (reaches[k]) result.push_back(std::int32_t(k));
    }
    return result;
}

}  // namespace QvMPI
}  // namespace Tavrix
