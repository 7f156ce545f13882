// Writes the seeds of one fuzz target into a folder, one file each, for a
// fuzzing run to start from.
#include <cstdio>
#include <fstream>
#include <string>

#include "tests/fuzz/seeds.hpp"

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s TARGET FOLDER\n", argv[0]);
        return 2;
    }
    int index = 0;
    for (const std::string& seed : qvfuzz::seedsFor(argv[1])) {
        std::ofstream out(std::string(argv[2]) + "/seed-" + std::to_string(index++), std::ios::binary);
        out.write(seed.data(), std::streamsize(seed.size()));
        if (!out) {
            std::fprintf(stderr, "cannot write into %s\n", argv[2]);
            return 1;
        }
    }
    return 0;
}
