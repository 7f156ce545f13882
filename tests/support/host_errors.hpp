// Catching the host errors a call raises, for every test of the project.
#ifndef QVMPI_TESTS_SUPPORT_HOST_ERRORS_HPP
#define QVMPI_TESTS_SUPPORT_HOST_ERRORS_HPP

#include <gtest/gtest.h>

#include <string>
#include <utility>

#include "qvmpi/refhost.hpp"

namespace qvtest {

// The error f raises; a test failure, and an empty error, when it raises none.
template <class F>
qvhost::HostError errorOf(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const qvhost::HostError& error) {
        return error;
    }
    ADD_FAILURE() << "no host error raised";
    return qvhost::HostError("", "");
}

// The identifier of the error f raises, or "(no error)" when it returns
// normally (for tables in which some cases succeed).
template <class F>
std::string errorIdOf(F&& f) {
    try {
        std::forward<F>(f)();
    } catch (const qvhost::HostError& error) {
        return error.identifier();
    }
    return "(no error)";
}

// Expects f to raise the error with this identifier and message.
template <class F>
void expectHostError(F&& f, const std::string& identifier, const std::string& message) {
    const qvhost::HostError error = errorOf(std::forward<F>(f));
    EXPECT_EQ(error.identifier(), identifier);
    EXPECT_EQ(error.message(), message);
}

// The reference host's texts of the standard argument-count errors.
template <class F>
void expectTooManyInputs(F&& f) {
    expectHostError(std::forward<F>(f), "kelmor:maxrhs", "Too many input arguments.");
}
template <class F>
void expectNotEnoughInputs(F&& f) {
    expectHostError(std::forward<F>(f), "kelmor:minrhs", "Not enough input arguments.");
}
template <class F>
void expectTooManyOutputs(F&& f) {
    expectHostError(std::forward<F>(f), "kelmor:maxlhs", "Too many output arguments.");
}

}  // namespace qvtest

#endif
