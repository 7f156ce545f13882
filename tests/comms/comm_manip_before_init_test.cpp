// mpiCommManip before MPI is initialised refuses every action.
#include <gtest/gtest.h>

#include <string>

#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"

namespace {

// Checks which refusal wins while MPI is not initialised: a text action gets the initialisation
// error, a numeric one the type error.
TEST(CommManipBeforeInit, EveryActionNeedsMpiInitialised) {
    // "nonsense" gets the same error as the real actions, so the MPI check precedes the lookup of
    // the action name.
    for (const char* action : {"queryState", "isValid", "debug", "nonsense"}) {
        const qvhost::Array text = qvhost::Array::string(action);
        qvtest::expectHostError([&] { qvhost::mpiCommManip({text}); }, "kelmor:comms:MpiNotInitialized",
                                "mpiCommManip called before mpiInit has been called");
    }
    // The argument checks come first.
    const qvhost::Array number = qvhost::Array::scalar(1);
    qvtest::expectHostError([&] { qvhost::mpiCommManip({number}); }, "kelmor:comms:badType",
                            "The first argument to mpiCommManip must be an action string");
}

}  // namespace
