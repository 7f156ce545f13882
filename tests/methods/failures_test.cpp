// Communications that cannot complete, with deadlock detection on: deadlocks
// and missing partners are broken off with the mismatch error, labs become
// idle and refuse to communicate, and when every lab returns to running the
// leftover transfers are discarded with a warning. Ctrl-C ends a polling wait.
#include <mpi.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "checking/checking.hpp"
#include "comms/abandoned_requests.hpp"
#include "comms/lab_communicators.hpp"
#include "messages/messages.hpp"
#include "methods/methods.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

const std::string kMismatchId = "kelmor:labFcns:comminterrupted";
const std::string kHead = "A communication mismatch error was encountered:\n";
// A lab of a deadlock sees it detected, or sees its partner go idle first.
const std::vector<std::string> kDetected = {"Deadlock detected", "The other lab became idle"};
const std::vector<std::string> kDiscarded = {"Warning: An incoming message was discarded from lab ",
                                             "Warning: An incomplete message was discarded from lab "};

// The texts head + alternative + tail, one per alternative.
std::vector<std::string> eachOf(const std::string& head, const std::vector<std::string>& alternatives,
                                const std::string& tail) {
    std::vector<std::string> texts;
    for (const std::string& alternative : alternatives) texts.push_back(head + alternative + tail);
    return texts;
}

bool isOneOf(const std::string& text, const std::vector<std::string>& texts) {
    return std::find(texts.begin(), texts.end(), text) != texts.end();
}

Array num(double value) { return Array::scalar(value); }

Array bigArray() {
    std::vector<double> values(300000);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = double(i);
    return Array::doubles({1, values.size()}, values);
}

using qvtest::errorOf;

// A mismatch error whose cause is either of kDetected.
void expectMismatch(const qvhost::HostError& error, const std::string& tail) {
    EXPECT_EQ(error.identifier(), kMismatchId);
    EXPECT_TRUE(isOneOf(error.message(), eachOf(kHead, kDetected, tail))) << error.message();
}

void expectIdleRefusal(const qvhost::HostError& error) { EXPECT_EQ(error.identifier(), "kelmor:idleCheck"); }

// Every lab becomes idle, then all return to running together; returns what
// this lab printed meanwhile (the discard warnings).
std::string everyLabIdleThenRunning() {
    ErrorChecking* checker = getCurrentLabCommunicators()->getErrorChecking();
    checker->setIdle();
    qvtest::worldBarrier();
    qvhost::CommandWindowCapture capture;
    returnToRunning();
    return capture.finish();
}

// Raises SIGINT in this process after a delay, from its own thread.
class DelayedInterrupt {
public:
    explicit DelayedInterrupt(int millis)
        : thread_([millis] {
              std::this_thread::sleep_for(std::chrono::milliseconds(millis));
              std::raise(SIGINT);
          }) {}
    ~DelayedInterrupt() { thread_.join(); }

private:
    std::thread thread_;
};

class Failures : public ::testing::Test {
protected:
    void SetUp() override {
        qvhost::installInterruptHandler();
        setDeadlockDetectionDisabled(0);
        qvtest::worldBarrier();
    }
    void TearDown() override {
        qvhost::clearInterruptPending();
        everyLabIdleThenRunning();
        setDeadlockDetectionDisabled(1);
        qvtest::worldBarrier();
        qvhost::uninstallInterruptHandler();
    }
    int me() const { return qvtest::labIndex(); }
};

TEST_F(Failures, MutualReceiveIsADeadlockAndLeftoversAreDiscarded) {
    if (me() <= 2) {
        const int other = 3 - me();
        // A transfer nobody will receive (small, so the send completes).
        if (me() == 1) qvhost::labSend(num(5), 2, 5);
        expectMismatch(errorOf([&] { qvhost::labReceive(other, 6); }),
                       " during receiving from lab " + std::to_string(other) + " (tag: 6)");
        // Now idle: every further communication is refused.
        expectIdleRefusal(errorOf([&] { qvhost::labSend(num(1), other); }));
        expectIdleRefusal(errorOf([&] { qvhost::labReceive(other); }));
        expectIdleRefusal(errorOf([&] { qvhost::labProbe(); }));
        expectIdleRefusal(errorOf([&] { qvhost::labBarrier(); }));
        expectIdleRefusal(errorOf([&] { qvhost::labSendReceive(other, other, num(1)); }));
    }
    const std::string printed = everyLabIdleThenRunning();
    if (me() == 2) {
        EXPECT_TRUE(isOneOf(printed, eachOf("", kDiscarded, "1 (tag: 5)\n"))) << printed;
    } else {
        EXPECT_EQ(printed, "");
    }
    // Running again: communication works.
    if (me() == 1) qvhost::labSend(num(7), 2, 8);
    if (me() == 2) {
        EXPECT_EQ(qvhost::labReceive(1, 8).data, num(7));
    }
}

// The labs in the barrier wait for the last lab, which receives from lab 1:
// every lab learns what the others are in.
TEST_F(Failures, BarrierWithOneLabMissing) {
    const int n = qvtest::numLabs();
    if (me() == n) {
        const qvhost::HostError error = errorOf([] { qvhost::labReceive(1); });
        EXPECT_EQ(error.identifier(), kMismatchId);
        EXPECT_EQ(error.message(), kHead + "Deadlock detected during labReceive: lab 1 is in labBarrier");
    } else {
        const qvhost::HostError error = errorOf([] { qvhost::labBarrier(); });
        EXPECT_EQ(error.identifier(), kMismatchId);
        EXPECT_EQ(error.message(),
                  kHead + "Deadlock detected during labBarrier: lab " + std::to_string(n) + " is in labReceive");
    }
}

TEST_F(Failures, InterruptEndsAnAnySourceReceive) {
    if (me() == 1) {
        DelayedInterrupt interrupt(300);
        const qvhost::HostError error = errorOf([] { qvhost::labReceive(); });
        EXPECT_EQ(error.identifier(), kMismatchId);
        EXPECT_EQ(error.message(), kHead + "User interrupt detected during receiving from any source (tag: 'any')");
        // The error has handled the interrupt: the host has cleared it.
        EXPECT_FALSE(qvhost::isInterruptPending());
    }
    qvtest::worldBarrier();
}

// Ctrl-C, recovery, a transfer that has to wait, and Ctrl-C again: each
// interrupt ends one wait only, and the waits between run normally.
TEST_F(Failures, InterruptTwiceWithRecoveryBetween) {
    for (int round = 1; round <= 2; ++round) {
        SCOPED_TRACE(round);
        if (me() == 1) {
            DelayedInterrupt interrupt(300);
            const qvhost::HostError error = errorOf([] { qvhost::labReceive(2, 4); });
            EXPECT_EQ(error.message(), kHead + "User interrupt detected during receiving from lab 2 (tag: 4)");
        }
        qvtest::worldBarrier();
        everyLabIdleThenRunning();
        if (me() == 2) {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            qvhost::labSend(num(round), 1, 5);
        } else if (me() == 1) {
            EXPECT_EQ(qvhost::labReceive(2, 5).data, num(round));
        }
        qvtest::worldBarrier();
    }
}

// The partner never receives: a synchronous send cannot be cancelled on this
// MPI, so the interrupted send is abandoned with its buffers, and completes
// once the partner discards the transfer.
TEST_F(Failures, InterruptEndsASendReceiveWhosePartnerNeverReceives) {
    if (me() == 1) {
        Array data = Array::doubles({1, 3}, {1, 2, 3});
        DelayedInterrupt interrupt(300);
        const qvhost::HostError error = errorOf([&] { qvhost::labSendReceive(2, 0, data); });
        EXPECT_EQ(error.identifier(), kMismatchId);
        EXPECT_EQ(error.message(), kHead + "User interrupt detected during a call to labSendReceive");
    }
    qvtest::worldBarrier();
    qvhost::clearInterruptPending();
    const std::string printed = everyLabIdleThenRunning();
    if (me() == 2) {
        // MPICH's ch3 device can cancel a send nobody has received yet (it
        // takes the message back from the receiver's queue); over UCX the
        // cancel fails and the receiver discards the message.
        const char* mpi = std::getenv("QVMPI_TEST_MPI");
        const bool sendsCancelled = mpi != nullptr && std::strstr(mpi, "ch3") != nullptr;
        EXPECT_EQ(printed, sendsCancelled ? "" : "Warning: An incoming message was discarded from lab 1 (tag: 0)\n");
    }
    // Released once MPI has completed every abandoned request.
    const double start = MPI_Wtime();
    while (getAbandonedRequests().progress() != 0 && MPI_Wtime() - start < 30) {}
    EXPECT_EQ(getAbandonedRequests().size(), 0u);
}

// A send interrupted while its data message waits for the receiver: the
// caller's array goes away at once, the abandoned send keeps its data.
TEST_F(Failures, InterruptEndsASendAndTheDataOutlivesTheCallersArray) {
    if (me() == 1) {
        {
            Array data = bigArray();
            DelayedInterrupt interrupt(300);
            const qvhost::HostError error = errorOf([&] { qvhost::labSend(data, 2, 3); });
            EXPECT_EQ(error.identifier(), kMismatchId);
            EXPECT_EQ(error.message(), kHead + "User interrupt detected during sending to lab 2 (tag: 3)");
        }
        // Reuse the freed memory, so stale reads would see other values.
        Array other = Array::numeric(kyDOUBLE_CLASS, {1, 300000});
        qvtest::worldBarrier();
        qvhost::clearInterruptPending();
        everyLabIdleThenRunning();
    } else {
        qvtest::worldBarrier();
        const std::string printed = everyLabIdleThenRunning();
        if (me() == 2) {
            EXPECT_TRUE(isOneOf(printed, eachOf("", kDiscarded, "1 (tag: 3)\n"))) << printed;
        }
    }
    const double start = MPI_Wtime();
    while (getAbandonedRequests().progress() != 0 && MPI_Wtime() - start < 30) {}
    EXPECT_EQ(getAbandonedRequests().size(), 0u);
}

// Data messages without a header (what a transfer broken off midway leaves)
// are thrown away on the return to running; otherwise the next transfer
// from that lab with that tag would take them as its own data. One travels
// eagerly, the other is large enough to wait for its receiver.
TEST_F(Failures, HeaderlessDataIsDiscardedOnTheReturnToRunning) {
    const int tag = 5;
    const int lastTag = 6;
    MPI_Comm payloadComm = getCurrentLabCommunicators()->getPayloadComm();
    std::vector<double> small(4, -1.0), large(1 << 19, -2.0);
    MPI_Request requests[2] = {MPI_REQUEST_NULL, MPI_REQUEST_NULL};
    if (me() == 1) {
        ASSERT_EQ(MPI_Isend(large.data(), int(large.size()), MPI_DOUBLE, 1, tag, payloadComm, &requests[0]), 0);
        ASSERT_EQ(MPI_Isend(small.data(), int(small.size()), MPI_DOUBLE, 1, lastTag, payloadComm, &requests[1]), 0);
    }
    qvtest::worldBarrier();
    if (me() == 2) {
        // Both have arrived (or announced themselves) before the discard: the
        // transport delivers one lab's messages in order, so once the one
        // sent last shows, the large one sent before it has come too.
        for (int flag = 0; !flag;) MPI_Iprobe(0, lastTag, payloadComm, &flag, MPI_STATUS_IGNORE);
    }
    qvtest::worldBarrier();
    EXPECT_EQ(everyLabIdleThenRunning(), "");
    if (me() == 1) {
        EXPECT_EQ(MPI_Waitall(2, requests, MPI_STATUSES_IGNORE), 0);
        qvhost::labSend(Array::doubles({1, 3}, {7, 8, 9}), 2, tag);
    } else if (me() == 2) {
        int flag = 1;
        MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, payloadComm, &flag, MPI_STATUS_IGNORE);
        EXPECT_FALSE(flag);
        const Array got = qvhost::labReceive(1, tag).data;
        EXPECT_EQ(got.values<double>(), (std::vector<double>{7, 8, 9}));
    }
}

// Mismatches the deadlock detector does not describe (a receive and a send
// with different tags, or send-receives, which take no part in detection)
// end at the wait time limit. Lab 1 has a limit and lab 2 none: lab 1's wait
// runs out, and lab 1 becoming idle releases lab 2. A collective against a
// receive, or a barrier against a broadcast, is diagnosed well before the
// limit, on both labs.
TEST_F(Failures, WaitsTheDetectorCannotSeeEndAtTheTimeLimit) {
    struct HangCase {
        const char* name;
        std::function<void()> lab1;
        std::function<void()> lab2;
        std::string lab1Tail;
        std::string lab2Tail;
        bool isDiagnosed = false;  // the tails are then what follows "Deadlock detected during "
    };
    const std::vector<HangCase> cases = {
        // Lab 2's barrier sends its token to lab 1: a send against a receive.
        {"receive against barrier", [] { qvhost::labReceive(2, 1); }, [] { qvhost::labBarrier(); },
         "labReceive: lab 2 is in labBarrier", "labBarrier: lab 1 is in labReceive", true},
        {"receive with tag 1 against a large send with tag 2", [] { qvhost::labReceive(2, 1); },
         [] { qvhost::labSend(bigArray(), 1, 2); }, " during receiving from lab 2 (tag: 1)",
         " during sending to lab 1 (tag: 2)"},
        {"receive against broadcast", [] { qvhost::labReceive(2, 1); }, [] { qvhost::labBroadcast(2, num(5)); },
         "labReceive: lab 2 is in labBroadcast", "labBroadcast: lab 1 is in labReceive", true},
        {"broadcast against barrier", [] { qvhost::labBroadcast(1, bigArray()); }, [] { qvhost::labBarrier(); },
         "labBroadcast: lab 2 is in labBarrier", "labBarrier: lab 1 is in labBroadcast", true},
        {"send-receives with crossed tags", [] { qvhost::labSendReceive(2, 2, num(1), 1); },
         [] { qvhost::labSendReceive(1, 1, num(2), 2); }, " during a call to labSendReceive",
         " during a call to labSendReceive"},
    };
    const int limitSeconds = 2;
    for (const HangCase& c : cases) {
        SCOPED_TRACE(c.name);
        if (me() == 1) qvhost::setFeature("MpiWaitTimeoutInSeconds", limitSeconds);
        qvtest::worldBarrier();
        if (c.isDiagnosed && me() <= 2) {
            const double start = MPI_Wtime();
            const qvhost::HostError error = errorOf(me() == 1 ? c.lab1 : c.lab2);
            EXPECT_LT(MPI_Wtime() - start, limitSeconds - 0.01) << "ended at the limit";
            EXPECT_EQ(error.identifier(), kMismatchId);
            EXPECT_EQ(error.message(), kHead + "Deadlock detected during " + (me() == 1 ? c.lab1Tail : c.lab2Tail));
            if (me() == 1) qvhost::setFeature("MpiWaitTimeoutInSeconds", 0);
        } else if (me() == 1) {
            const double start = MPI_Wtime();
            const qvhost::HostError error = errorOf(c.lab1);
            EXPECT_GE(MPI_Wtime() - start, limitSeconds - 0.01) << "ended before the limit";
            EXPECT_EQ(error.identifier(), kMismatchId);
            EXPECT_EQ(error.message(), kHead + "No communication completed within 2 seconds" + c.lab1Tail);
            qvhost::setFeature("MpiWaitTimeoutInSeconds", 0);
        } else if (me() == 2) {
            const qvhost::HostError error = errorOf(c.lab2);
            EXPECT_EQ(error.identifier(), kMismatchId);
            EXPECT_EQ(error.message(), kHead + "The other lab became idle" + c.lab2Tail);
        }
        // Further labs stay out of the way, running, until both are done.
        qvtest::worldBarrier();
        qvhost::CommandWindowCapture discardWarnings;
        everyLabIdleThenRunning();
    }
}

// Every lab broadcasts from itself: each raises the mismatch naming its own
// root, nothing is sent (every input stays as it was) and the labs stay
// running, so the next broadcast works.
TEST_F(Failures, BroadcastRootsThatDisagreeAreRefusedOnEveryLab) {
    for (const Array& data : {num(me()), bigArray()}) {
        const Array before = data.clone();
        const qvhost::HostError error = errorOf([&] { qvhost::labBroadcast(me(), data); });
        EXPECT_EQ(error.identifier(), "kelmor:labFcns:rootmismatch");
        EXPECT_EQ(error.message(),
                  "The labs called labBroadcast with different roots; this lab's root is lab " + std::to_string(me()));
        EXPECT_EQ(data, before);
    }
    const Array got = me() == 2 ? qvhost::labBroadcast(2, num(42)) : qvhost::labBroadcast(2);
    EXPECT_EQ(got, num(42));
}

// The labs waiting in a broadcast are released by Ctrl-C on one of them or
// by an idle root, whichever lab that is; after recovery (which gives every
// lab a fresh collective communicator, since the broken-off broadcasts are
// still pending on some labs only) broadcasting works again.
TEST_F(Failures, ABroadcastEndsOnInterruptOrAnIdleRootAndWorksAfterRecovery) {
    const std::string interrupted = kHead + "User interrupt detected during a call to labBroadcast";
    const std::string released = kHead + "The other lab became idle during a call to labBroadcast";
    for (const bool byInterrupt : {true, false}) {
        SCOPED_TRACE(byInterrupt ? "interrupt" : "idle root");
        if (me() == 1) {
            // The root does not come: in the second round it is idle.
            if (!byInterrupt) getCurrentLabCommunicators()->getErrorChecking()->setIdle();
        } else {
            std::string expected = released;
            std::unique_ptr<DelayedInterrupt> interrupt;
            if (byInterrupt && me() == 2) {
                interrupt.reset(new DelayedInterrupt(300));
                expected = interrupted;
            }
            const qvhost::HostError error = errorOf([] { qvhost::labBroadcast(1); });
            EXPECT_EQ(error.identifier(), kMismatchId);
            if (byInterrupt && me() != 2) {
                EXPECT_TRUE(error.message() == released || error.message() == interrupted) << error.message();
            } else {
                EXPECT_EQ(error.message(), expected);
            }
        }
        qvtest::worldBarrier();
        qvhost::clearInterruptPending();
        everyLabIdleThenRunning();
        for (int root = 1; root <= qvtest::numLabs(); ++root) {
            const Array got = me() == root ? qvhost::labBroadcast(root, num(root)) : qvhost::labBroadcast(root);
            EXPECT_EQ(got, num(root));
        }
    }
}

// A partner that has become idle ends the send-receive waiting for it.
TEST_F(Failures, SendReceiveWithAnIdlePartner) {
    if (me() == 2) {
        getCurrentLabCommunicators()->getErrorChecking()->setIdle();
    } else if (me() == 1) {
        const qvhost::HostError error = errorOf([] { qvhost::labSendReceive(0, 2, num(1)); });
        EXPECT_EQ(error.identifier(), kMismatchId);
        EXPECT_EQ(error.message(), kHead + "The other lab became idle during a call to labSendReceive");
    }
    qvtest::worldBarrier();
}

// A receive takes back the header and the payload the transfer before it
// used, once that transfer is over. A transfer that failed leaves them
// holding what it brought (a header's words, a payload's array); the next
// transfer, of whatever kind, must arrive whole all the same: none of a
// transfer's words, counts, values or memory may carry over to the next.
// The failures: a header no packer accepts (one of an unknown kind, and a
// scalar's too short to hold its value), and a numeric transfer whose
// data message is longer than its header announced (a small array, and one
// whose block the host keeps for reuse when it is freed). The last pass
// sends the transfers without failures between them, so that a scalar's
// short header is followed by longer ones. Two medium arrays of one size
// follow each other, so the second lands in the block the first left dirty.
TEST_F(Failures, ATransferAfterAFailedOneArrivesWhole) {
    const int tag = 11;
    enum Failure { None, UnknownHeader, ShortScalarHeader, LongData, LongMediumData };
    // Words all ones but word 0, which no packer accepts.
    std::vector<unsigned> unknownHeader(kHeaderWords, 0xffffffffu);
    unknownHeader[0] = 0;
    // A scalar's header (type 15) of 3 words, short of the value's end.
    const std::vector<unsigned> shortScalarHeader = {15, 0, 0x40140000u};
    // A 1-by-n double array (header type 7, 2 dimensions, class 6), whose
    // data message then brings 3 doubles more.
    auto shortHeader = [](unsigned columns) {
        std::vector<unsigned> words(20, 0);
        words[0] = 7;
        words[4] = 2;
        words[8] = kyDOUBLE_CLASS;
        words[16] = 1;
        words[18] = columns;
        return words;
    };
    const unsigned kMediumColumns = 24 * 1024;  // 192 KiB
    auto longData = [](unsigned columns) {
        std::vector<double> values(columns + 3);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = -1.0 - double(i);
        return values;
    };
    auto mediumRow = [&](double first) {
        std::vector<double> values(kMediumColumns);
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = first + double(i);
        return Array::doubles({1, kMediumColumns}, values);
    };
    std::vector<Array> transfers;
    transfers.push_back(num(5));
    transfers.push_back(Array::doubles({2, 3}, {1, 2, 3, 4, 5, 6}));
    transfers.push_back(num(-0.25));
    transfers.push_back(Array::doubles({1, 2}, {8, 9}));
    transfers.push_back(Array::of<std::int16_t>(kyINT16_CLASS, {3, 1}, {-7, 0, 7}));
    transfers.push_back(Array::string("serialised"));
    transfers.push_back(num(0));
    transfers.push_back(mediumRow(0.5));
    transfers.push_back(mediumRow(7.25));
    const LabCommunicatorsPtr set = getCurrentLabCommunicators();
    for (int isBlocking : {0, 1}) {
        setDeadlockDetectionDisabled(isBlocking);
        for (Failure failure : {UnknownHeader, ShortScalarHeader, LongData, LongMediumData, None}) {
            for (const Array& next : transfers) {
                if (me() == 1) {
                    if (failure == UnknownHeader || failure == ShortScalarHeader) {
                        const std::vector<unsigned>& header =
                            failure == UnknownHeader ? unknownHeader : shortScalarHeader;
                        ASSERT_EQ(
                            MPI_Send(header.data(), int(header.size()), MPI_UNSIGNED, 1, tag, set->getHeaderComm()),
                            0);
                    } else if (failure == LongData || failure == LongMediumData) {
                        const unsigned columns = failure == LongData ? 2 : kMediumColumns;
                        const std::vector<unsigned> header = shortHeader(columns);
                        const std::vector<double> data = longData(columns);
                        ASSERT_EQ(
                            MPI_Send(header.data(), int(header.size()), MPI_UNSIGNED, 1, tag, set->getHeaderComm()),
                            0);
                        ASSERT_EQ(MPI_Send(data.data(), int(data.size()), MPI_DOUBLE, 1, tag, set->getPayloadComm()),
                                  0);
                    }
                    qvhost::labSend(next, 2, tag);
                } else if (me() == 2) {
                    // The world's handler, shared with other host code, is as
                    // it was after every call, failed or not.
                    MPI_Errhandler before = MPI_ERRHANDLER_NULL;
                    ASSERT_EQ(MPI_Comm_get_errhandler(MPI_COMM_WORLD, &before), 0);
                    auto expectWorldHandlerAsBefore = [&] {
                        MPI_Errhandler after = MPI_ERRHANDLER_NULL;
                        ASSERT_EQ(MPI_Comm_get_errhandler(MPI_COMM_WORLD, &after), 0);
                        EXPECT_EQ(after, before);
                    };
                    if (failure != None) {
                        const qvhost::HostError error = errorOf([&] { qvhost::labReceive(1, tag); });
                        const bool isUnaccepted = failure == UnknownHeader || failure == ShortScalarHeader;
                        EXPECT_EQ(error.identifier(), isUnaccepted ? "kelmor:mpi:internalerror" : "default:mpi:error");
                        if (isUnaccepted) {
                            EXPECT_EQ(error.message(),
                                      "An internal error occurred receiving a message: unhandled header type");
                        }
                        expectWorldHandlerAsBefore();
                    }
                    EXPECT_EQ(qvhost::labReceive(1, tag).data, next)
                        << (isBlocking ? "blocking" : "polling") << ", failure " << failure;
                    expectWorldHandlerAsBefore();
                }
            }
        }
        qvtest::worldBarrier();
    }
}

}  // namespace
