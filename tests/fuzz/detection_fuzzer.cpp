// Fuzz target: the error checker of one lab fed detection messages and idle
// notifications of arbitrary content (any source, tag and length, any words)
// between the checks of a wait, over the in-memory MPI of fake_mpi.cpp.
//
// Input: size, rank, peer, wait kind, then operations: deliver a detection
// message, run checks, deliver an idle notification, restart the wait, or go
// idle and back (with the other labs' notifications, as the protocol has it).
// Checked beyond "no crash, no leak": the checker never sends to, receives
// from or probes a rank outside its communicator, never blocks in a receive
// nothing can match, and frees every communicator it made.
#include <mpi.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <memory>

#include "checking/checking.hpp"
#include "checking/detail/error_checking_impl.hpp"
#include "gateway/binding/mpi_binding.hpp"
#include "host/ut.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/fuzz/fuzz_support.hpp"

namespace {

using namespace Tavrix::QvMPI;

struct FakeMpi {
    void (*reset)(int size, int rank);
    void (*deliver)(MPI_Comm comm, int source, int tag, const int* words, int count);
    long (*violations)();
    int (*openCommunicators)();
};

template <typename F>
F lookUp(utLibraryHandle library, const char* name) {
    void* address = utFindSymbolInLibrary(library, name);
    if (!address) {
        std::fprintf(stderr, "detection fuzzer: the fake MPI lacks %s\n", name);
        std::abort();
    }
    return reinterpret_cast<F>(address);
}

// Binds the gateway's MPI entry points to the fake MPI once per process.
const FakeMpi& fakeMpi() {
    static const FakeMpi fake = [] {
        int failed = 0;
        utLibraryHandle library = utLoadLibrary(QVMPI_FAKE_MPI_LIBRARY, &failed);
        if (failed) {
            std::fprintf(stderr, "detection fuzzer: %s\n", utLastLibraryError());
            std::abort();
        }
        bindMpiEntryPoints(library);
        return FakeMpi{lookUp<void (*)(int, int)>(library, "qvFakeMpiReset"),
                       lookUp<void (*)(MPI_Comm, int, int, const int*, int)>(library, "qvFakeMpiDeliver"),
                       lookUp<long (*)()>(library, "qvFakeMpiViolations"),
                       lookUp<int (*)()>(library, "qvFakeMpiOpenCommunicators")};
    }();
    return fake;
}

class Input {
public:
    Input(const std::uint8_t* data, std::size_t size) : data_(data), size_(size) {}
    bool empty() const { return position_ >= size_; }
    std::uint8_t byte() { return position_ < size_ ? data_[position_++] : 0; }
    std::int32_t word() {
        std::uint32_t value = 0;
        for (int i = 0; i < 4; ++i) value |= std::uint32_t(byte()) << (8 * i);
        return std::int32_t(value);
    }

private:
    const std::uint8_t* data_;
    std::size_t size_;
    std::size_t position_ = 0;
};

struct Scenario {
    int size;
    LabRank rank;
    ErrorCheckingImpl* checker;
    LabRank peer = kAnyLab;
    int kind = SendWait;
};

LabRank choosePeer(Input& input, int size, LabRank rank) {
    const int choice = input.byte() % (size + 1);
    if (choice == size) return kAnyLab;
    return choice == rank ? (rank + 1) % size : choice;
}

void restartWait(Scenario& s, Input& input) {
    s.checker->endWait();
    s.peer = choosePeer(input, s.size, s.rank);
    s.kind = input.byte() % 2 ? ReceiveWait : SendWait;
    s.checker->beginWait(s.peer, s.kind);
}

void deliverDetectionMessage(Scenario& s, Input& input) {
    const int source = input.byte() % s.size;
    int tag = s.kind;
    switch (input.byte() % 4) {
        case 1:
            tag = s.kind == SendWait ? ReceiveWait : SendWait;
            break;
        case 3:
            tag = input.word() & 0xffff;
            break;
        default:
            break;
    }
    // Up to three words more than a detection message has.
    const int count = input.byte() % (DetectionWords + 4);
    int words[DetectionWords + 3] = {};
    for (int i = 0; i < count; ++i) {
        // Small values mostly, so that ranks and sequence numbers match.
        const std::uint8_t shape = input.byte();
        words[i] = shape & 0x80 ? input.word() : (shape & 0x7f) - 8;
    }
    fakeMpi().deliver(s.checker->detectionComm(), source, tag, words, count);
}

void deliverIdleNotification(Scenario& s, Input& input) {
    const int source = input.byte() % s.size;
    const int tag = input.byte() % 2 ? s.checker->idle().epochTag() : input.word() & 0x3fff;
    const int notice = 0;
    fakeMpi().deliver(s.checker->idleComm(), source, tag, &notice, 1);
}

void runChecks(Scenario& s, Input& input) {
    const int skip = input.byte() & 1;
    const int checks = 1 + input.byte() * 8;
    for (int i = 0; i < checks; ++i) {
        const FailReason reason = s.checker->checkWait(skip);
        QV_FUZZ_CHECK(reason == None || reason == Deadlock || reason == PeerIdle || reason == SelfIdle);
        if (reason != None) return;
    }
}

// Idle and back: the other labs go idle too (their notifications arrive), and
// the collective reset takes one notification from each.
void idleRoundTrip(Scenario& s) {
    s.checker->setIdle();
    QV_FUZZ_CHECK(s.checker->checkCanCommunicate() == SelfIdle);
    const int notice = 0;
    for (int lab = 0; lab < s.size; ++lab) {
        if (lab != s.rank) fakeMpi().deliver(s.checker->idleComm(), lab, s.checker->idle().epochTag(), &notice, 1);
    }
    s.checker->setRunning();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const FakeMpi& fake = fakeMpi();
    Input input(data, size);
    Scenario s{2 + input.byte() % 7, 0, nullptr};
    s.rank = input.byte() % s.size;
    fake.reset(s.size, s.rank);

    {
        std::unique_ptr<ErrorCheckingImpl> checker(new ErrorCheckingImpl(MPI_COMM_WORLD, s.rank, s.size));
        s.checker = checker.get();
        setDeadlockDetectionDisabled(0);
        QV_FUZZ_CHECK(checker->isEnabled());
        s.peer = choosePeer(input, s.size, s.rank);
        s.kind = input.byte() % 2 ? ReceiveWait : SendWait;
        checker->beginWait(s.peer, s.kind);

        int operations = 0;
        while (!input.empty() && operations++ < 256) {
            try {
                switch (input.byte() % 6) {
                    case 0:
                    case 1:
                        deliverDetectionMessage(s, input);
                        break;
                    case 2:
                        runChecks(s, input);
                        break;
                    case 3:
                        deliverIdleNotification(s, input);
                        break;
                    case 4:
                        restartWait(s, input);
                        break;
                    default:
                        idleRoundTrip(s);
                        break;
                }
            } catch (const qvhost::HostError&) {
                // A refused message (a truncated receive, say) breaks the wait
                // off; the next one starts afresh.
                try {
                    restartWait(s, input);
                } catch (const qvhost::HostError&) {}
            }
            QV_FUZZ_CHECK(fake.violations() == 0);
        }
        try {
            checker->endWait();
        } catch (const qvhost::HostError&) {}
        try {
            setDeadlockDetectionDisabled(1);
        } catch (const qvhost::HostError&) {}
    }
    QV_FUZZ_CHECK(fake.violations() == 0);
    QV_FUZZ_CHECK(fake.openCommunicators() == 0);
    return 0;
}
