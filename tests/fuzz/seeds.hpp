// Seed inputs for the fuzz targets, made from real arrays and real messages
// so that the fuzzers start from valid headers and streams.
#ifndef QVMPI_TESTS_FUZZ_SEEDS_HPP
#define QVMPI_TESTS_FUZZ_SEEDS_HPP

#include <string>
#include <vector>

namespace qvfuzz {

// The seeds of target "header_fuzzer", "deserialize_fuzzer" or
// "detection_fuzzer" (none for another name).
std::vector<std::string> seedsFor(const std::string& target);

}  // namespace qvfuzz

#endif
