// Helpers shared by the tests of the gateway commands, the log sinks and the
// communicator built-ins.
#ifndef QVMPI_TESTS_GATEWAY_COMMANDS_TEST_SUPPORT_HPP
#define QVMPI_TESTS_GATEWAY_COMMANDS_TEST_SUPPORT_HPP

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>

#include "qvmpi/refhost.hpp"

namespace qvtest {

// Runs action and expects a host error with this identifier and message.
template <class Action>
void expectHostError(Action action, const std::string& identifier, const std::string& message) {
    try {
        action();
        ADD_FAILURE() << "no error; expected " << identifier << ": " << message;
    } catch (const qvhost::HostError& error) {
        EXPECT_EQ(error.identifier(), identifier);
        EXPECT_EQ(error.message(), message);
    }
}

// The reference host's texts of the standard argument-count errors.
inline void expectTooManyInputs(const std::function<void()>& action) {
    expectHostError(action, "kelmor:maxrhs", "Too many input arguments.");
}
inline void expectNotEnoughInputs(const std::function<void()>& action) {
    expectHostError(action, "kelmor:minrhs", "Not enough input arguments.");
}
inline void expectTooManyOutputs(const std::function<void()>& action) {
    expectHostError(action, "kelmor:maxlhs", "Too many output arguments.");
}

// Everything written to standard output (file descriptor 1) while it lives.
class StdoutCapture {
public:
    StdoutCapture() {
        std::fflush(stdout);
        saved_ = dup(1);
        file_ = std::tmpfile();
        dup2(fileno(file_), 1);
    }
    ~StdoutCapture() {
        if (saved_ >= 0) finish();
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string finish() {
        std::fflush(stdout);
        dup2(saved_, 1);
        close(saved_);
        saved_ = -1;
        std::string text;
        std::rewind(file_);
        char buffer[4096];
        std::size_t got;
        while ((got = std::fread(buffer, 1, sizeof buffer, file_)) > 0) text.append(buffer, got);
        std::fclose(file_);
        return text;
    }

private:
    int saved_ = -1;
    std::FILE* file_ = nullptr;
};

inline std::string readFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream text;
    text << in.rdbuf();
    return text.str();
}

}  // namespace qvtest

#endif
