// MPI failures at every checked call site and every failure outcome of a
// communication, on labs running on the test MPI layer: each raises its own
// identifier (with MPICH's text for the failing code where the failure is an
// MPI error), and afterwards the labs go on: a new session starts, transfers
// arrive intact, and no communicator is left behind.
//
// A case arms its fault on the labs it names just before the operation that
// must fail, so the k-th call counts from there. Faults in collective calls
// are armed on every lab (each lab then fails the same call, as MPI would
// leave them); faults of one lab's point-to-point calls are armed on that lab
// alone while the other labs keep out of its way.
#include <mpi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "qvmpi/refhost.hpp"
#include "tests/reliability/reliability_support.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using qvhost::Array;
using qvreliability::TestLayer;

constexpr int kTag = 5;

long baseline = -1;

int me() { return qvtest::labIndex(); }
int labs() { return qvtest::numLabs(); }

enum class Who { AllLabs, Lab1, Lab2 };

bool armedHere(Who who) {
    return who == Who::AllLabs || (who == Who::Lab1 && me() == 1) || (who == Who::Lab2 && me() == 2);
}

// What a case expects of the labs where its fault is armed.
enum class Text { MpichText, Contains };

struct FaultCase {
    const char* name;
    const char* function;  // nullptr: no injected fault (a failure outcome)
    long nth;
    int code;
    Who who;
    bool polling;  // run with deadlock detection on (the polling method set)
    // Runs on every lab; calls arm() where the fault must start counting.
    std::function<void(const std::function<void()>& arm)> operation;
    const char* identifier;
    Text text;
    const char* contains;
    // Which labs raise: the armed ones, or every lab.
    bool everyLabRaises;
    // Set for a case the labs cannot survive (see KnownFaults below).
    const char* knownFault = nullptr;
    // What the labs without the fault raise, when they must: nullptr for
    // nothing. They wait for a lab that failed, and see it go idle.
    const char* othersIdentifier = nullptr;
};

std::ostream& operator<<(std::ostream& out, const FaultCase& c) { return out << c.name; }

Array smallArray() { return qvreliability::withChecksum(Array::row({1, 2, 3, 4, 5, 6, 7})); }

// Small enough to travel eagerly, so that a blocking send completes before
// anybody receives; has one data message.
Array dataArray() {
    std::mt19937_64 random(42);
    std::vector<double> values(100);
    for (double& v : values) v = double(random() % 1000);
    return Array::doubles({1, 100}, values);
}

// Waits (boundedly) until a message from source with tag can be probed.
bool arrives(int source, int tag) {
    for (int i = 0; i < 500; ++i) {
        if (qvhost::labProbe(source, tag).isAvailable) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

void onLab(int lab, const std::function<void()>& f) {
    if (me() == lab) f();
}

// Receives from lab 1 with the fault armed. When that raises, the next
// receive from lab 1 with kTag must still get a whole transfer; then the
// error goes on to the case's checks.
void failingReceiveThenAWholeOne(const std::function<void()>& arm) {
    ASSERT_TRUE(arrives(1, kTag));
    arm();
    try {
        qvhost::labReceive(1, kTag);
    } catch (const qvhost::HostError&) {
        TestLayer::get().clearFaults();
        EXPECT_TRUE(qvreliability::checksumMatches(qvhost::labReceive(1, kTag).data))
            << "the transfer was damaged by the failed receive";
        throw;
    }
}

std::vector<FaultCase> allCases() {
    using Operation = std::function<void(const std::function<void()>&)>;
    const Operation startSession = [](const std::function<void()>& arm) {
        arm();
        qvhost::sessionStart();
    };
    const Operation endSession = [](const std::function<void()>& arm) {
        arm();
        qvhost::sessionEnd();
    };
    const Operation splitWorld = [](const std::function<void()>& arm) {
        arm();
        qvhost::mpiCommManip({Array::string("split"), Array::scalar(1), Array::scalar(0)});
    };
    std::vector<FaultCase> all;
    // --- communicators -------------------------------------------------------------
    for (long nth : {1L, 2L, 5L, 6L}) {
        all.push_back({"session start, duplicate", "MPI_Comm_dup", nth, MPI_ERR_COMM, Who::AllLabs, false, startSession,
                       "default:mpi:error", Text::MpichText, nullptr, false});
    }
    for (long nth : {1L, 3L}) {
        all.push_back({"session start, error handler", "MPI_Errhandler_set", nth, MPI_ERR_INTERN, Who::AllLabs, false,
                       startSession, "default:mpi:error", Text::MpichText, nullptr, false});
    }
    all.push_back({"split", "MPI_Comm_split", 1, MPI_ERR_COMM, Who::AllLabs, false, splitWorld, "default:mpi:error",
                   Text::MpichText, nullptr, false});
    all.push_back({"split, duplicate of the new set", "MPI_Comm_dup", 2, MPI_ERR_COMM, Who::AllLabs, false, splitWorld,
                   "default:mpi:error", Text::MpichText, nullptr, false});
    all.push_back({"barrier at release of a freed set", "MPI_Barrier", 1, MPI_ERR_OTHER, Who::AllLabs, false,
                   [](const std::function<void()>& arm) {
                       std::vector<Array> made =
                           qvhost::mpiCommManip({Array::string("split"), Array::scalar(1), Array::scalar(0)});
                       arm();
                       qvhost::mpiCommManip({Array::string("free"), made.at(0)}, 0);
                   },
                   "default:mpi:error", Text::MpichText, nullptr, false});
    all.push_back({"barrier at release at session end", "MPI_Barrier", 1, MPI_ERR_OTHER, Who::AllLabs, false,
                   endSession, "default:mpi:error", Text::MpichText, nullptr, false});
    all.push_back({"split, free of the split communicator", "MPI_Comm_free", 1, MPI_ERR_COMM, Who::AllLabs, false,
                   splitWorld, "default:mpi:error", Text::MpichText, nullptr, false});
    for (const char* query : {"MPI_Comm_size", "MPI_Comm_rank"}) {
        all.push_back({"session start, set queries", query, 1, MPI_ERR_COMM, Who::AllLabs, false, startSession,
                       "default:mpi:error", Text::MpichText, nullptr, false});
    }
    all.push_back({"session end, disconnect", "MPI_Comm_disconnect", 1, MPI_ERR_COMM, Who::AllLabs, false, endSession,
                   "default:mpi:error", Text::MpichText, nullptr, false});
    // Lab reordering (the identity order, so that a success changes nothing).
    const auto reorder = [](const std::function<void()>& arm) {
        std::vector<double> order;
        for (int lab = 1; lab <= labs(); ++lab) order.push_back(lab);
        const Array identity = Array::doubles({1, order.size()}, order);
        arm();
        qvhost::mpigateway("desiredlabordering", {identity});
    };
    for (const char* step : {"MPI_Comm_group", "MPI_Group_incl", "MPI_Comm_create"}) {
        all.push_back({"lab reordering", step, 1, MPI_ERR_GROUP, Who::AllLabs, false, reorder,
                       "kelmor:indexReassign:badarg", Text::MpichText, nullptr, false});
    }
    all.push_back({"lab reordering, group free", "MPI_Group_free", 1, MPI_ERR_GROUP, Who::AllLabs, false, reorder,
                   "default:mpi:error", Text::MpichText, nullptr, false});
    // --- argument checks that ask MPI -------------------------------------------------
    all.push_back({"tag upper bound", "MPI_Attr_get", 1, MPI_ERR_KEYVAL, Who::AllLabs, false,
                   [](const std::function<void()>& arm) {
                       qvhost::sessionStart();  // forgets the bound read before
                       arm();
                       qvhost::labSend(smallArray(), me() % labs() + 1, kTag);
                   },
                   "kelmor:labFcns:invalidtag", Text::Contains,
                   "Couldn't extract the MPI_TAG_UB property from the world communicator", false});
    // --- sends -------------------------------------------------------------------------
    for (bool polling : {false, true}) {
        const char* send = polling ? "MPI_Isend" : "MPI_Send";
        all.push_back({polling ? "header send, polling" : "header send, blocking", send, 1, MPI_ERR_RANK, Who::Lab1,
                       polling,
                       [](const std::function<void()>& arm) {
                           onLab(1, [&] {
                               arm();
                               qvhost::labSend(smallArray(), 2, kTag);
                           });
                       },
                       "default:mpi:error", Text::MpichText, nullptr, false});
        all.push_back({polling ? "data send, polling" : "data send, blocking", send, 2, MPI_ERR_OTHER, Who::Lab1,
                       polling,
                       [](const std::function<void()>& arm) {
                           onLab(1, [&] {
                               arm();
                               qvhost::labSend(dataArray(), 2, kTag);
                           });
                       },
                       "default:mpi:error", Text::MpichText, nullptr, false});
    }
    // The header travels eagerly (its first test completes it); the data
    // message of a megabyte waits for a receive that lab 2 never starts: its
    // first test comes before the wait loop, the next ones in it.
    for (long nth : {2L, 3L}) {
        all.push_back({nth == 2 ? "first test of a send" : "wait for a send", "MPI_Test", nth, MPI_ERR_OTHER, Who::Lab1,
                       true,
                       [](const std::function<void()>& arm) {
                           onLab(1, [&] {
                               arm();
                               qvhost::labSend(Array::numeric(kyDOUBLE_CLASS, {1, 1 << 17}), 2, kTag);
                           });
                       },
                       "default:mpi:error", Text::MpichText, nullptr, false});
    }
    // --- receives ------------------------------------------------------------------------
    // The sender's transfer is complete (eager) before lab 2 fails to take it;
    // after the failure lab 2 must still get it, whole, by receiving again.
    for (bool polling : {false, true}) {
        all.push_back({polling ? "header receive, polling" : "header receive, blocking",
                       polling ? "MPI_Irecv" : "MPI_Recv", 1, MPI_ERR_TRUNCATE, Who::Lab2, polling,
                       [](const std::function<void()>& arm) {
                           onLab(1, [] { qvhost::labSend(smallArray(), 2, kTag); });
                           onLab(2, [&] { failingReceiveThenAWholeOne(arm); });
                       },
                       "default:mpi:error", Text::MpichText, nullptr, false});
    }
    for (long nth : {1L, 2L})
        all.push_back({nth == 1 ? "first test of a receive" : "wait for a receive", "MPI_Test", nth, MPI_ERR_OTHER,
                       Who::Lab2, true,
                       [](const std::function<void()>& arm) {
                           // Nothing is sent until lab 2 has failed: the receive it
                           // broke off must not take the transfer sent afterwards.
                           onLab(2, [&] {
                               arm();
                               try {
                                   qvhost::labReceive(1, kTag);
                               } catch (const qvhost::HostError&) {
                                   qvtest::worldBarrier();
                                   ASSERT_TRUE(arrives(1, kTag)) << "the broken-off receive took the transfer";
                                   EXPECT_TRUE(qvreliability::checksumMatches(qvhost::labReceive(1, kTag).data));
                                   throw;
                               }
                               qvtest::worldBarrier();
                           });
                           onLab(1, [] {
                               qvtest::worldBarrier();
                               qvhost::labSend(smallArray(), 2, kTag);
                           });
                           if (me() > 2) qvtest::worldBarrier();
                       },
                       "default:mpi:error", Text::MpichText, nullptr, false});
    // A receive failing after its header takes the rest of the transfer
    // before it raises: the next transfer from lab 1 with that tag, received
    // before anything is reset, is its own. (The failed data receive matched
    // nothing: the layer does not forward it.)
    const auto failThenReceiveTheNext = [](const std::function<void()>& arm) {
        onLab(1, [] {
            qvhost::labSend(dataArray(), 2, kTag);
            qvhost::labSend(smallArray(), 2, kTag);
        });
        onLab(2, [&] { failingReceiveThenAWholeOne(arm); });
    };
    for (bool polling : {false, true}) {
        all.push_back({polling ? "data receive, polling" : "data receive, blocking", polling ? "MPI_Irecv" : "MPI_Recv",
                       2, MPI_ERR_OTHER, Who::Lab2, polling, failThenReceiveTheNext, "default:mpi:error",
                       Text::MpichText, nullptr, false});
    }
    all.push_back({"count of a received header", "MPI_Get_count", 1, MPI_ERR_TYPE, Who::Lab2, false,
                   failThenReceiveTheNext, "default:mpi:error", Text::MpichText, nullptr, false});
    // --- probes: the second of the two probes counts -------------------------------------
    all.push_back({"probe", "MPI_Iprobe", 2, MPI_ERR_COMM, Who::Lab2, false,
                   [](const std::function<void()>& arm) {
                       onLab(2, [&] {
                           arm();
                           qvhost::labProbe(1, kTag);
                       });
                   },
                   "default:mpi:error", Text::MpichText, nullptr, false});
    // --- collectives -----------------------------------------------------------------
    for (long nth : {1L, 2L}) {
        all.push_back({nth == 1 ? "broadcast header" : "broadcast data", "MPI_Bcast", nth, MPI_ERR_ROOT, Who::AllLabs,
                       false,
                       [](const std::function<void()>& arm) {
                           arm();
                           if (me() == 1) {
                               qvhost::labBroadcast(1, dataArray());
                           } else {
                               qvhost::labBroadcast(1);
                           }
                       },
                       "default:mpi:error", Text::MpichText, nullptr, false});
    }
    // Blocking labSendReceive: the send's requests are completed after the
    // receive; the partner has its transfer by then.
    all.push_back({"send-receive, completion of the send", "MPI_Waitall", 1, MPI_ERR_OTHER, Who::Lab1, false,
                   [](const std::function<void()>& arm) {
                       arm();
                       Array got = qvhost::labSendReceive(me() % labs() + 1, (me() + labs() - 2) % labs() + 1,
                                                          smallArray(), kTag);
                       EXPECT_TRUE(qvreliability::checksumMatches(got));
                   },
                   "default:mpi:error", Text::MpichText, nullptr, false});
    all.push_back({"barrier", "MPI_Barrier", 1, MPI_ERR_OTHER, Who::AllLabs, false,
                   [](const std::function<void()>& arm) {
                       arm();
                       qvhost::labBarrier();
                   },
                   "default:mpi:error", Text::MpichText, nullptr, false});
    // Lab 2 sends the first token (to lab 1) and fails; lab 1, and any lab
    // waiting for lab 1, are released when the failed lab goes idle.
    all.push_back({"barrier token, polling", "MPI_Issend", 1, MPI_ERR_OTHER, Who::Lab2, true,
                   [](const std::function<void()>& arm) {
                       arm();
                       qvhost::labBarrier();
                   },
                   "default:mpi:error", Text::MpichText, nullptr, false, nullptr, "kelmor:labFcns:comminterrupted"});
    all.push_back({"send-receive, start of the send", "MPI_Issend", 1, MPI_ERR_OTHER, Who::Lab1, false,
                   [](const std::function<void()>& arm) {
                       arm();
                       qvhost::labSendReceive(me() % labs() + 1, (me() + labs() - 2) % labs() + 1, smallArray(), kTag);
                   },
                   "default:mpi:error", Text::MpichText, nullptr, false,
                   "with detection off nothing can release the lab that waits for a send that never started: "
                   "the blocking method set has no idle notice, and reporting the failure before the receive "
                   "would leave the lab sending to this one waiting instead"});
    // --- idle protocol ------------------------------------------------------------------
    all.push_back({"idle reset at dddon", "MPI_Bcast", 1, MPI_ERR_OTHER, Who::AllLabs, false,
                   [](const std::function<void()>& arm) {
                       arm();
                       qvhost::mpigateway("dddon");
                   },
                   "kelmor:idleCheck", Text::MpichText, nullptr, false});
    all.push_back({"idle notification", "MPI_Send", 1, MPI_ERR_OTHER, Who::Lab1, true,
                   [](const std::function<void()>& arm) {
                       onLab(1, [&] {
                           arm();
                           qvhost::mpigateway("setidle");
                       });
                   },
                   "kelmor:idleCheck", Text::MpichText, nullptr, false});
    all.push_back({"idle reset at setrunning", "MPI_Barrier", 1, MPI_ERR_OTHER, Who::AllLabs, true,
                   [](const std::function<void()>& arm) {
                       qvhost::mpigateway("setidle");
                       arm();
                       qvhost::mpigateway("setrunning");
                   },
                   "kelmor:idleCheck", Text::MpichText, nullptr, false});
    // In a polling receive: two probes on the detection communicator when the
    // wait begins, then (after a tenth of a second without a message) two for
    // the board of every wait, two for the peer's idle notification, then two
    // for detection messages.
    for (long nth : {1L, 3L, 5L, 7L}) {
        const char* site = nth == 5 ? "idle probe in a wait" : nth == 3 ? "board probe in a wait" : "detection probe in a wait";
        all.push_back({site, "MPI_Iprobe", nth, MPI_ERR_COMM,
                       Who::Lab2, true,
                       [](const std::function<void()>& arm) {
                           onLab(2, [&] {
                               arm();
                               qvhost::labReceive(1, kTag);
                           });
                       },
                       nth == 5 ? "kelmor:idleCheck" : "kelmor:labFcns:distdeadlock", Text::MpichText, nullptr, false});
    }
    all.push_back({"detection query", "MPI_Send", 1, MPI_ERR_OTHER, Who::Lab2, true,
                   [](const std::function<void()>& arm) {
                       onLab(2, [&] {
                           arm();
                           qvhost::labReceive(1, kTag);
                       });
                   },
                   "kelmor:labFcns:distdeadlock", Text::MpichText, nullptr, false});
    // --- failure outcomes without an MPI fault ---------------------------------------------
    // A lab that detects the deadlock becomes idle, so the others may see
    // "The other lab became idle" instead of "Deadlock detected".
    all.push_back({"deadlock", nullptr, 0, 0, Who::AllLabs, true,
                   [](const std::function<void()>&) { qvhost::labReceive((me() % labs()) + 1, kTag); },
                   "kelmor:labFcns:comminterrupted", Text::Contains, "during receiving from lab", true});
    all.push_back({"idle peer", nullptr, 0, 0, Who::Lab2, true,
                   [](const std::function<void()>&) {
                       onLab(1, [] { qvhost::mpigateway("setidle"); });
                       onLab(2, [] { qvhost::labReceive(1, kTag); });
                   },
                   "kelmor:labFcns:comminterrupted", Text::Contains,
                   "The other lab became idle during receiving from lab 1", false});
    all.push_back({"idle self", nullptr, 0, 0, Who::Lab1, true,
                   [](const std::function<void()>&) {
                       onLab(1, [] {
                           qvhost::mpigateway("setidle");
                           qvhost::labSend(smallArray(), 2, kTag);
                       });
                   },
                   "kelmor:idleCheck", Text::Contains, "This lab is in the idle state", false});
    all.push_back({"user interrupt", nullptr, 0, 0, Who::Lab2, true,
                   [](const std::function<void()>&) {
                       onLab(2, [] {
                           qvhost::setInterruptPending();
                           qvhost::labReceive(1, kTag);
                       });
                   },
                   "kelmor:labFcns:comminterrupted", Text::Contains,
                   "User interrupt detected during receiving from lab 1", false});
    all.push_back({"for-drange", nullptr, 0, 0, Who::Lab1, false,
                   [](const std::function<void()>&) {
                       onLab(1, [] {
                           qvhost::setParforDepth(1);
                           qvhost::labSend(smallArray(), 2, kTag);
                       });
                   },
                   "kelmor:labFcns:commsinfordrange", Text::Contains,
                   "MPI communications cannot be performed within a for-drange loop", false});
    return all;
}

class FaultInjection : public ::testing::TestWithParam<FaultCase> {
protected:
    void SetUp() override {
        QVTEST_REQUIRE_LABS(2);
        ASSERT_TRUE(TestLayer::get().present()) << "the gateway does not run on the test MPI layer";
        if (baseline < 0) baseline = TestLayer::get().liveCommunicators();
    }
};

TEST_P(FaultInjection, RaisesItsErrorAndTheLabsGoOn) {
    const FaultCase& c = GetParam();
    if (c.polling) qvhost::mpigateway("dddon");
    qvtest::worldBarrier();
    const bool armed = armedHere(c.who);
    const auto arm = [&] {
        if (armed && c.function != nullptr) TestLayer::get().failCall(c.function, c.nth, c.code);
    };
    bool raised = false;
    qvhost::HostError error("none", "");
    try {
        c.operation(arm);
    } catch (const qvhost::HostError& e) {
        raised = true;
        error = e;
    }
    TestLayer::get().clearFaults();
    if (!armed && c.othersIdentifier != nullptr) {
        EXPECT_TRUE(raised);
        EXPECT_EQ(error.identifier(), c.othersIdentifier) << error.message();
        qvreliability::expectLabsGoOn(baseline, kTag, raised);
        return;
    }
    const bool mustRaise = c.everyLabRaises || armed;
    EXPECT_EQ(raised, mustRaise) << error.identifier() << ": " << error.message();
    if (raised && mustRaise) {
        EXPECT_EQ(error.identifier(), c.identifier) << error.message();
        if (c.text == Text::MpichText) {
            EXPECT_EQ(error.message(), qvreliability::mpiErrorMessage(c.code));
        } else {
            EXPECT_NE(error.message().find(c.contains), std::string::npos) << error.message();
        }
    }
    qvreliability::expectLabsGoOn(baseline, kTag, raised);
}

// The first of the two probes does not count: its failure changes nothing.
TEST(FaultInjectionProbe, AFailedFirstProbeIsIgnored) {
    QVTEST_REQUIRE_LABS(2);
    ASSERT_TRUE(TestLayer::get().present());
    if (baseline < 0) baseline = TestLayer::get().liveCommunicators();
    if (me() == 1) qvhost::labSend(smallArray(), 2, kTag);
    qvtest::worldBarrier();
    if (me() == 2) {
        ASSERT_TRUE(arrives(1, kTag));
        TestLayer::get().failCall("MPI_Iprobe", 1, MPI_ERR_COMM);
        const qvhost::Probed probed = qvhost::labProbe(1, kTag);
        EXPECT_TRUE(probed.isAvailable);
        EXPECT_EQ(probed.source, 1);
        EXPECT_TRUE(qvreliability::checksumMatches(qvhost::labReceive(1, kTag).data));
    }
    qvreliability::expectLabsGoOn(baseline);
}

// With detection off (as every session starts) nothing discards what a
// failed transfer left behind until the session ends; then the set throws it
// away, since MPICH gives the new session's communicators the old ones'
// context and the old header would be received in the new session.
TEST(FaultInjectionLeftovers, AFailedTransferDoesNotSurviveIntoTheNextSession) {
    QVTEST_REQUIRE_LABS(2);
    ASSERT_TRUE(TestLayer::get().present());
    if (baseline < 0) baseline = TestLayer::get().liveCommunicators();
    qvhost::mpigateway("dddoff");
    if (me() == 1) {
        TestLayer::get().failCall("MPI_Send", 2, MPI_ERR_OTHER);  // the data message, after the header
        EXPECT_THROW(qvhost::labSend(dataArray(), 2, kTag), qvhost::HostError);
        TestLayer::get().clearFaults();
    }
    qvtest::worldBarrier();
    qvhost::sessionEnd();
    qvhost::sessionStart();
    qvhost::labBarrier();
    EXPECT_FALSE(qvhost::labProbe().isAvailable) << "a header of the last session is waiting in this one";
    qvreliability::expectLabsGoOn(baseline, kTag);
}

std::string caseName(const ::testing::TestParamInfo<FaultCase>& info) {
    std::string name = std::to_string(info.index) + "_";
    for (const char* p = info.param.name; *p; ++p) name += std::isalnum(static_cast<unsigned char>(*p)) ? *p : '_';
    if (info.param.function) name += std::string("_") + info.param.function + "_" + std::to_string(info.param.nth);
    return name;
}

std::vector<FaultCase> cases(bool known) {
    std::vector<FaultCase> chosen;
    for (FaultCase& c : allCases())
        if ((c.knownFault != nullptr) == known) chosen.push_back(c);
    return chosen;
}

INSTANTIATE_TEST_SUITE_P(Sites, FaultInjection, ::testing::ValuesIn(cases(false)), caseName);
// Cases the labs cannot survive, each with its reason (knownFault); they
// run with --gtest_also_run_disabled_tests and may hang or fail.
INSTANTIATE_TEST_SUITE_P(DISABLED_KnownFaults, FaultInjection, ::testing::ValuesIn(cases(true)), caseName);

}  // namespace
