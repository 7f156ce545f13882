// Measured figures: one Record per (operation, method, labs, size), written by
// each suite run as a part file, merged by the report into results.json and
// the printed table.
#ifndef QVMPI_BENCH_RECORDS_HPP
#define QVMPI_BENCH_RECORDS_HPP

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace qvbench {

struct Record {
    std::string op;      // "pingpong-double", "broadcast", "deadlock-2lab-cycle", ...
    std::string method;  // "blocking", "polling" or "raw"
    int labs = 0;
    std::uint64_t bytes = 0;
    double usec = 0;              // median of the repetitions
    std::optional<double> value;  // a figure that is not a time (messages/s, bytes)
    std::string unit;             // unit of value
    std::string note;             // free text, no tabs or line breaks
    // The median over the rounds of usec over the raw contender's time in the
    // same round, for a contender measured beside raw MPI (see measureInterleaved).
    std::optional<double> pairedRatio;
    // Filled by the report.
    std::optional<double> gbps;        // bytes / usec / 1000, when bytes > 0
    // pairedRatio, or else usec / usec of the raw row of the same op, labs and bytes
    std::optional<double> ratioVsRaw;
};

double median(std::vector<double> values);

// Part files: one record per line, tab-separated, so a suite run can add its
// figures without parsing what other runs wrote.
void appendPart(const std::string& path, const std::vector<Record>& records);
std::vector<Record> readParts(const std::vector<std::string>& paths);

// Fills gbps and ratioVsRaw.
void deriveFigures(std::vector<Record>& records);

void writeJson(const std::string& path, const std::vector<Record>& records);
// The human-readable table: one line per op, labs and size, the raw figure
// next to the gateway's figures and their ratios.
std::string formatTable(const std::vector<Record>& records);

std::string formatBytes(std::uint64_t bytes);

}  // namespace qvbench

#endif
