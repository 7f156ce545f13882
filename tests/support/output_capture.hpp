// Capturing what a test writes to standard output, and reading files back.
#ifndef QVMPI_TESTS_SUPPORT_OUTPUT_CAPTURE_HPP
#define QVMPI_TESTS_SUPPORT_OUTPUT_CAPTURE_HPP

#include <unistd.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>

namespace qvtest {

// Everything written to standard output (file descriptor 1) while it lives.
class StdoutCapture {
public:
    StdoutCapture() {
        // Text the test buffered before the capture goes to the real output first; otherwise a
        // later flush would put it into the temporary file.
        std::fflush(stdout);
        saved_ = dup(1);
        file_ = std::tmpfile();
        dup2(fileno(file_), 1);
    }
    ~StdoutCapture() {
        // finish() sets saved_ to -1, so a capture already read is not restored and closed a
        // second time.
        if (saved_ >= 0) finish();
    }
    StdoutCapture(const StdoutCapture&) = delete;
    StdoutCapture& operator=(const StdoutCapture&) = delete;

    std::string finish() {
        // The flush comes while descriptor 1 still refers to the file; after the dup2 below, the
        // buffered tail would reach the real output and be missing from the result.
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
