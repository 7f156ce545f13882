// The board of every wait: what each lab is in, asked for by labs waiting in
// a collective, and the verdicts they reach (see checking.hpp).
//
// Messages (MPI_INT words) travel on the wait communicator of the checker
// whose set spans the most labs, with one tag, the first word giving the
// type:
//   request  {0, round}                         "what are you in?"
//   answer   {1, round, serial, activity, position, partner, n, n members}
//   verdict  {2, serial, n, n pairs (lab, activity)}: the wait numbered
//            serial can never complete; the pairs are the labs it waits for
//            and what they are in
// Ranks are those of the board's communicator. A lab answers while it waits
// (from the wait loop's checks); a lab that computes does not, and counts as
// free. A verdict needs two rounds in a row that find the same labs blocked
// in the same waits: every lab then stayed in its wait from its first answer
// to its second, so at the moment between the rounds they all waited at
// once, for one another.
#include <algorithm>
#include <string>
#include <utility>
#include <vector>

#include "checking/checking.hpp"
#include "checking/detail/error_checking_impl.hpp"
#include "checking/detail/idle_checking.hpp"
#include "checking/detail/wait_graph.hpp"
#include "gateway/base/mpi_check.hpp"

namespace Tavrix {
namespace QvMPI {

namespace {

constexpr const char* kBoardError = "kelmor:labFcns:distdeadlock";
// The tag of every board message (on the board's own communicator).
constexpr int kBoardTag = 30011;
// A round ends once every other lab has answered, or after this long (a
// lab that computes never answers); rounds begin at least this far apart,
// so that two rounds in a row span a tenth of a second of every wait.
constexpr double kRoundWindowSeconds = 0.4;
constexpr double kRoundSpacingSeconds = 0.1;
// The fixed words of an answer before its member list.
constexpr int kAnswerWords = 7;

enum BoardMessage : std::int32_t {
    BoardRequest = 0,
    BoardAnswer = 1,
    BoardVerdict = 2,
};

void check(int code) { mpiCheck(code, kBoardError); }

struct DeclaredActivity {
    ErrorCheckingImpl* checker = nullptr;
    WaitActivity activity = WaitActivity::None;
    LabRank root = kNoLab;
    std::int32_t position = 0;
};

struct WaitBoard {
    DeclaredActivity declared;

    // The current wait.
    bool isWaiting = false;
    ErrorChecking* checker = nullptr;
    LabRank peer = kNoLab;
    int kind = SendWait;
    std::uint32_t serial = 0;
    std::uint32_t serialCounter = 0;
    bool isWatched = false;  // the first check of the wait has set up what follows
    MPI_Comm comm = MPI_COMM_NULL;
    LabRank boardRank = kNoLab;
    int boardSize = 0;
    LabWait mine;
    std::vector<std::int32_t> ranksOfSet;  // the wait's set, as board ranks

    // This lab's rounds (only while it waits in a collective).
    std::int32_t round = 0;
    bool isRoundOpen = false;
    double roundOpenedAt = 0.0;
    double nextRoundAt = 0.0;
    int answered = 0;
    std::vector<LabWait> answers;
    bool hasCandidate = false;
    std::vector<std::pair<std::int32_t, std::uint32_t>> candidate;

    std::string verdictText;
    std::vector<std::int32_t> words;
};

WaitBoard& board() {
    static WaitBoard* instance = new WaitBoard();
    return *instance;
}

bool isDeclaredFor(const WaitBoard& b) { return b.declared.checker != nullptr; }

// What this lab is in, as the board sees it; activity None when it cannot
// take part (its set reaches outside the board's communicator).
void describeMine(WaitBoard& b, ErrorCheckingImpl& checker) {
    LabWait& mine = b.mine;
    mine = LabWait();
    mine.isKnown = true;
    mine.serial = b.serial;
    ErrorCheckingImpl& setChecker = isDeclaredFor(b) ? *b.declared.checker : checker;
    b.ranksOfSet = setChecker.ranksOn(b.comm);
    if (std::find(b.ranksOfSet.begin(), b.ranksOfSet.end(), kNoLab) != b.ranksOfSet.end()) return;
    mine.members = b.ranksOfSet;
    if (isDeclaredFor(b)) {
        mine.activity = b.declared.activity;
        mine.position = b.declared.position;
        mine.partner = isCollectiveActivity(mine.activity) ? b.declared.root : kNoLab;
        // A send-receive, or a send or receive declared as such, is judged by
        // its wait below.
        if (isCollectiveActivity(mine.activity) || mine.activity == WaitActivity::SendReceive) return;
    }
    if (b.peer == kAllLabs || b.peer == kNoLab) {
        mine.activity = WaitActivity::None;
        return;
    }
    mine.activity = b.kind == SendWait ? WaitActivity::Send : WaitActivity::Receive;
    if (b.peer == kAnyLab) {
        mine.partner = kAnyLab;
    } else if (b.peer >= 0 && std::size_t(b.peer) < b.ranksOfSet.size()) {
        mine.partner = b.ranksOfSet[std::size_t(b.peer)];
    } else {
        mine.activity = WaitActivity::None;
    }
}

void sendWords(WaitBoard& b, LabRank destination) {
    check(MPI_Send(b.words.data(), int(b.words.size()), MPI_INT, destination, kBoardTag, b.comm));
}

void answer(WaitBoard& b, LabRank destination, std::int32_t round) {
    const LabWait& mine = b.mine;
    b.words.assign({BoardAnswer, round, std::int32_t(mine.serial), std::int32_t(mine.activity), mine.position,
                    mine.partner, std::int32_t(mine.members.size())});
    b.words.insert(b.words.end(), mine.members.begin(), mine.members.end());
    sendWords(b, destination);
}

bool decodeAnswer(const std::vector<std::int32_t>& words, LabWait& wait) {
    if (words.size() < std::size_t(kAnswerWords)) return false;
    const std::int32_t count = words[6];
    if (count < 0 || words.size() != std::size_t(kAnswerWords) + std::size_t(count)) return false;
    wait = LabWait();
    wait.isKnown = true;
    wait.serial = std::uint32_t(words[2]);
    wait.activity = WaitActivity(words[3]);
    wait.position = words[4];
    wait.partner = words[5];
    wait.members.assign(words.begin() + kAnswerWords, words.end());
    return true;
}

// "labAllReduce: lab 3 is in labBarrier", the labs numbered in this wait's set.
std::string describeVerdict(const WaitBoard& b, const std::vector<std::pair<std::int32_t, WaitActivity>>& obstacles) {
    std::string text = activityName(b.mine.activity);
    std::string partners;
    for (const auto& obstacle : obstacles) {
        const auto at = std::find(b.ranksOfSet.begin(), b.ranksOfSet.end(), obstacle.first);
        if (at == b.ranksOfSet.end()) continue;
        if (!partners.empty()) partners += ", ";
        partners += "lab " + std::to_string(int(at - b.ranksOfSet.begin()) + 1) + " is in " +
                    activityName(obstacle.second);
    }
    if (!partners.empty()) text += ": " + partners;
    return text;
}

// Handles one message; true when it is a verdict on the current wait.
bool handle(WaitBoard& b, LabRank source, const std::vector<std::int32_t>& words) {
    if (words.empty() || source < 0 || source >= b.boardSize) return false;
    switch (words[0]) {
        case BoardRequest:
            if (words.size() >= 2) answer(b, source, words[1]);
            return false;
        case BoardAnswer: {
            LabWait wait;
            if (!b.isRoundOpen || words.size() < 2 || words[1] != b.round || !decodeAnswer(words, wait)) return false;
            if (source != b.boardRank && !b.answers[std::size_t(source)].isKnown) ++b.answered;
            b.answers[std::size_t(source)] = wait;
            return false;
        }
        case BoardVerdict: {
            if (words.size() < 3 || std::uint32_t(words[1]) != b.serial) return false;
            const std::int32_t count = words[2];
            if (count < 0 || words.size() != 3 + 2 * std::size_t(count)) return false;
            std::vector<std::pair<std::int32_t, WaitActivity>> obstacles;
            for (std::int32_t k = 0; k < count; ++k) {
                obstacles.emplace_back(words[3 + 2 * std::size_t(k)], WaitActivity(words[4 + 2 * std::size_t(k)]));
            }
            b.verdictText = describeVerdict(b, obstacles);
            return true;
        }
        default:
            return false;
    }
}

void openRound(WaitBoard& b) {
    ++b.round;
    b.answers.assign(std::size_t(b.boardSize), LabWait());
    b.answers[std::size_t(b.boardRank)] = b.mine;
    b.words.assign({BoardRequest, b.round});
    for (LabRank lab = 0; lab < b.boardSize; ++lab) {
        if (lab != b.boardRank) sendWords(b, lab);
    }
    b.isRoundOpen = true;
    b.answered = 0;
    b.roundOpenedAt = MPI_Wtime();
    b.nextRoundAt = b.roundOpenedAt + kRoundSpacingSeconds;
}

std::vector<std::pair<std::int32_t, WaitActivity>> obstaclePairs(const WaitBoard& b, std::int32_t lab,
                                                                 const std::vector<bool>& blocked) {
    std::vector<std::pair<std::int32_t, WaitActivity>> pairs;
    for (std::int32_t other : obstaclesOf(lab, b.answers, blocked)) {
        pairs.emplace_back(other, b.answers[std::size_t(other)].activity);
    }
    return pairs;
}

// Judges the round just closed; true when this lab's wait is to end.
bool closeRound(WaitBoard& b) {
    b.isRoundOpen = false;
    const std::vector<bool> blocked = findBlocked(b.answers);
    if (!blocked[std::size_t(b.boardRank)]) {
        b.hasCandidate = false;
        return false;
    }
    std::vector<std::pair<std::int32_t, std::uint32_t>> candidate;
    for (std::size_t k = 0; k < blocked.size(); ++k) {
        if (blocked[k]) candidate.emplace_back(std::int32_t(k), b.answers[k].serial);
    }
    if (!b.hasCandidate || candidate != b.candidate) {
        b.candidate = candidate;
        b.hasCandidate = true;
        return false;
    }
    for (std::int32_t lab : verdictLabs(b.answers, blocked)) {
        if (lab == b.boardRank) continue;
        const std::vector<std::pair<std::int32_t, WaitActivity>> pairs = obstaclePairs(b, lab, blocked);
        b.words.assign({BoardVerdict, std::int32_t(b.answers[std::size_t(lab)].serial), std::int32_t(pairs.size())});
        for (const auto& pair : pairs) {
            b.words.push_back(pair.first);
            b.words.push_back(std::int32_t(pair.second));
        }
        sendWords(b, lab);
    }
    b.verdictText = describeVerdict(b, obstaclePairs(b, b.boardRank, blocked));
    return true;
}

// The first check of a wait: finds the board and what this lab is in.
void watch(WaitBoard& b) {
    b.isWatched = true;
    b.comm = MPI_COMM_NULL;
    ErrorCheckingImpl* checker = dynamic_cast<ErrorCheckingImpl*>(b.checker);
    ErrorCheckingImpl* widest = jobWideChecker();
    if (checker == nullptr || widest == nullptr || !checker->isEnabled()) return;
    b.comm = widest->waitComm();
    b.boardRank = widest->rank();
    b.boardSize = widest->size();
    describeMine(b, *checker);
    if (b.mine.activity == WaitActivity::None) b.comm = MPI_COMM_NULL;
}

}  // namespace

WaitActivityScope::WaitActivityScope(ErrorChecking* checker, WaitActivity activity, LabRank root) {
    if (isDeadlockDetectionDisabled() || checker == nullptr) return;
    WaitBoard& b = board();
    if (isDeclaredFor(b)) return;
    ErrorCheckingImpl* impl = dynamic_cast<ErrorCheckingImpl*>(checker);
    if (impl == nullptr || !impl->isEnabled()) return;
    b.declared.checker = impl;
    b.declared.activity = activity;
    b.declared.root = root;
    b.declared.position = isCollectiveActivity(activity) ? impl->nextCollectivePosition() : 0;
    isActive_ = true;
}

WaitActivityScope::~WaitActivityScope() {
    if (isActive_) board().declared = DeclaredActivity();
}

void boardWaitBegins(ErrorChecking* checker, LabRank peer, int kind) {
    if (isDeadlockDetectionDisabled()) return;
    WaitBoard& b = board();
    b.isWaiting = true;
    b.checker = checker;
    b.peer = peer;
    b.kind = kind;
    b.serial = ++b.serialCounter;
    b.isWatched = false;
    b.isRoundOpen = false;
    b.nextRoundAt = 0.0;
    b.hasCandidate = false;
    if (!b.verdictText.empty()) b.verdictText.clear();
}

void boardWaitEnds() {
    WaitBoard& b = board();
    b.isWaiting = false;
    b.isRoundOpen = false;
    b.hasCandidate = false;
}

FailReason boardCheckWait() {
    WaitBoard& b = board();
    if (!b.isWaiting) return None;
    if (!b.isWatched) watch(b);
    if (b.comm == MPI_COMM_NULL) return None;

    // Every message waiting now, at most a few per lab.
    MPI_Status status;
    for (int handled = 0; handled < 4 * b.boardSize; ++handled) {
        if (!probeTwiceOrRaise(MPI_ANY_SOURCE, kBoardTag, b.comm, &status, kBoardError)) break;
        int count = 0;
        check(MPI_Get_count(&status, MPI_INT, &count));
        std::vector<std::int32_t> words(std::size_t(count < 0 ? 0 : count));
        check(MPI_Recv(words.data(), count, MPI_INT, status.MPI_SOURCE, kBoardTag, b.comm, MPI_STATUS_IGNORE));
        if (handle(b, status.MPI_SOURCE, words)) return Deadlock;
    }

    if (!isCollectiveActivity(b.mine.activity) || b.boardSize < 2) return None;
    const double now = MPI_Wtime();
    if (b.isRoundOpen && (b.answered == b.boardSize - 1 || now - b.roundOpenedAt >= kRoundWindowSeconds)) {
        if (closeRound(b)) return Deadlock;
    }
    if (!b.isRoundOpen && now >= b.nextRoundAt) openRound(b);
    return None;
}

const std::string& boardVerdictText() { return board().verdictText; }

void boardForgetChecker(const ErrorCheckingImpl* checker) noexcept {
    WaitBoard& b = board();
    if (b.declared.checker == checker) b.declared = DeclaredActivity();
    if (b.checker == checker) {
        b.checker = nullptr;
        b.isWaiting = false;
    }
}

void drainBoard(MPI_Comm comm) noexcept {
    MPI_Status status;
    for (;;) {
        int flag = 0;
        if (MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm, &flag, &status) != 0) return;
        if (MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, comm, &flag, &status) != 0 || !flag) return;
        int count = 0;
        if (MPI_Get_count(&status, MPI_INT, &count) != 0 || count < 0) return;
        std::vector<std::int32_t> words(static_cast<std::size_t>(count));
        if (MPI_Recv(words.data(), count, MPI_INT, status.MPI_SOURCE, status.MPI_TAG, comm, MPI_STATUS_IGNORE) != 0) {
            return;
        }
    }
}

}  // namespace QvMPI
}  // namespace Tavrix
