// A lab that ends its session while a partner waits for it with deadlock
// detection on: it leaves idle, so the partner's wait ends with "The other
// lab became idle", and its own session end completes once the partner
// comes, sleeping meanwhile.
#include <gtest/gtest.h>

#include <time.h>

#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "checking/checking.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

const std::string kHead = "A communication mismatch error was encountered:\nThe other lab became idle during ";

double processSeconds() {
    timespec t{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
    return double(t.tv_sec) + double(t.tv_nsec) * 1e-9;
}

double wallSeconds() {
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

struct LeftCase {
    std::string name;
    // What lab 1 waits in, lab 2 having gone.
    std::function<void()> wait;
    std::string during;
};

// Lab 2 skips its part and ends its session; lab 1 (and, with three labs,
// lab 3, which only ends its session) follow once lab 1's wait has ended.
TEST(PartnerLeft, AWaitForALabThatEndedItsSessionEnds) {
    QVTEST_REQUIRE_LABS(2);
    std::vector<LeftCase> cases = {
        {"receive", [] { qvhost::labReceive(2); }, "receiving from lab 2 (tag: 'any')"},
        {"send",
         [] {
             qvhost::labSend(Array::numeric(kyDOUBLE_CLASS, {1, 300000}), 2, 4);
         },
         "sending to lab 2 (tag: 4)"},
    };
    if (qvtest::numLabs() == 2) {
        cases.push_back({"any-source receive", [] { qvhost::labReceive(); }, "receiving from any source (tag: 'any')"});
    }
    const int me = qvtest::labIndex();
    for (const LeftCase& c : cases) {
        SCOPED_TRACE(c.name);
        setDeadlockDetectionDisabled(0);
        qvtest::worldBarrier();
        if (me == 1) {
            try {
                c.wait();
                ADD_FAILURE() << "no error raised";
            } catch (const qvhost::HostError& error) {
                EXPECT_EQ(error.identifier(), "kelmor:labFcns:comminterrupted");
                EXPECT_EQ(error.message(), kHead + c.during);
            }
            // Lab 2 waits at its session end meanwhile.
            std::this_thread::sleep_for(std::chrono::milliseconds(1500));
            qvhost::sessionEnd();
        } else if (me == 2) {
            const double wall = wallSeconds();
            const double cpu = processSeconds();
            qvhost::sessionEnd();
            const double waited = wallSeconds() - wall;
            // It slept while it waited; a busy barrier burns all of it.
            EXPECT_GT(waited, 1.0);
            EXPECT_LT(processSeconds() - cpu, waited / 2) << "waited " << waited << " s";
        } else {
            qvhost::sessionEnd();
        }
        qvhost::sessionStart();
        // The new session works.
        EXPECT_EQ(qvhost::labSendReceive(me % qvtest::numLabs() + 1,
                                         (me + qvtest::numLabs() - 2) % qvtest::numLabs() + 1, Array::scalar(me)),
                  Array::scalar((me + qvtest::numLabs() - 2) % qvtest::numLabs() + 1));
    }
}

}  // namespace
