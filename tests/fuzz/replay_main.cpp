// Runs a fuzz target once on each of its seeds and on every file in the
// folders named on the command line (the committed regression inputs), the
// way the regular test suite checks that earlier findings stay fixed. A
// failing input aborts the run; the last "input:" line names it.
#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "tests/fuzz/seeds.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size);

namespace {

void replay(const std::string& name, const std::string& bytes) {
    std::fprintf(stderr, "input: %s (%zu bytes)\n", name.c_str(), bytes.size());
    std::fflush(stderr);
    LLVMFuzzerTestOneInput(reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size());
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 2) {
        std::fprintf(stderr, "usage: %s TARGET [FOLDER...]\n", argv[0]);
        return 2;
    }
    int count = 0;
    int index = 0;
    for (const std::string& seed : qvfuzz::seedsFor(argv[1])) {
        replay("seed " + std::to_string(index++), seed);
        ++count;
    }
    for (int i = 2; i < argc; ++i) {
        if (!std::filesystem::is_directory(argv[i])) continue;
        std::vector<std::filesystem::path> files;
        for (const auto& entry : std::filesystem::directory_iterator(argv[i]))
            if (entry.is_regular_file()) files.push_back(entry.path());
        std::sort(files.begin(), files.end());
        for (const auto& file : files) {
            std::ifstream in(file, std::ios::binary);
            replay(file.string(), std::string(std::istreambuf_iterator<char>(in), {}));
            ++count;
        }
    }
    std::printf("%d inputs replayed\n", count);
    return 0;
}
