// The report: merges the part files into results.json, prints the machine,
// the table and every target with its measured figure.
#include <cmath>
#include <cstdio>
#include <fstream>
#include <functional>
#include <iostream>
#include <sstream>
#include <string>
#include <thread>

#include "bench/bench.hpp"

namespace qvbench {

namespace {

// Scans /proc/cpuinfo for the first "model name" entry and returns the text after its colon,
// without the leading spaces. The entry repeats for each logical CPU, so the first one is enough.
std::string cpuModel() {
    std::ifstream cpuinfo("/proc/cpuinfo");
    std::string line;
    while (std::getline(cpuinfo, line)) {
        // The key is matched as a 10-character prefix because padding stands between it and the
        // colon.
        if (line.compare(0, 10, "model name") == 0) {
            std::size_t colon = line.find(':');
            if (colon != std::string::npos) return line.substr(line.find_first_not_of(' ', colon + 1));
        }
    }
    // Reached when the file cannot be opened, since getline then fails at once, and also when no
    // line has the key, so the report still gets a machine line.
    return "unknown CPU";
}

// One line of the target list. Text and figure are ready to print, and runReport only turns state
// into a word.
struct Target {
    std::string text;    // what is required
    std::string figure;  // what was measured
    int state;           // 1 met, 0 missed, -1 not measured
};

using Filter = std::function<bool(const Record&)>;

// The worst value of figureOf over the matching records, as (value, record).
const Record* worst(const std::vector<Record>& records, const Filter& filter,
                    const std::function<double(const Record&)>& figureOf, bool isLowerWorse, double& value) {
    // The result points into records, so it is valid only while that vector is unchanged. When it
    // stays null, value has not been written and the caller must not use it.
    const Record* found = nullptr;
    for (const Record& r : records) {
        if (!filter(r)) continue;
        double v = figureOf(r);
        // A record without the wanted figure yields NaN. It has to be dropped here: if NaN were
        // taken first, every later comparison with it would be false and no real figure could
        // replace it.
        if (!std::isfinite(v)) continue;
        // The comparison is strict, so the earliest of several equal records is the one named in
        // the figure.
        if (found == nullptr || (isLowerWorse ? v < value : v > value)) {
            found = &r;
            value = v;
        }
    }
    return found;
}

// For equal sizes, bandwidth is the inverse of time, so a time ratio of 1.25 becomes a fraction of
// 0.8. NaN marks a record with no ratio, which worst() skips.
double bandwidthFraction(const Record& r) { return r.ratioVsRaw ? 1.0 / *r.ratioVsRaw : std::nan(""); }
double timeRatio(const Record& r) { return r.ratioVsRaw ? *r.ratioVsRaw : std::nan(""); }

// Judges a figure where larger is better by its lowest matching record, so one size below the
// limit is enough to miss the target.
Target atLeast(const std::vector<Record>& records, const std::string& text, const Filter& filter,
               const std::function<double(const Record&)>& figureOf, double limit, const char* unit) {
    double value = 0;
    const Record* r = worst(records, filter, figureOf, true, value);
    // With no usable record the target counts as not measured instead of missed, so a partial
    // suite run does not report false misses.
    if (r == nullptr) return {text, "not measured", -1};
    char figure[160];
    std::snprintf(figure, sizeof figure, "worst %.3g%s (%s, %s)", value, unit, formatBytes(r->bytes).c_str(),
                  r->method.c_str());
    // The unrounded value is compared while the figure shows three significant digits: 0.9496
    // prints as 0.95 and still misses a limit of 0.95.
    return {text, figure, value >= limit ? 1 : 0};
}

// The counterpart of atLeast for figures where smaller is better: the highest matching record
// decides. With isStrict, a value equal to the limit misses.
Target atMost(const std::vector<Record>& records, const std::string& text, const Filter& filter,
              const std::function<double(const Record&)>& figureOf, double limit, const char* unit,
              bool isStrict = false) {
    double value = 0;
    const Record* r = worst(records, filter, figureOf, false, value);
    if (r == nullptr) return {text, "not measured", -1};
    char figure[160];
    // A record without a size is identified by its lab count, as "0 B" would tell the reader
    // nothing.
    if (r->bytes > 0)
        std::snprintf(figure, sizeof figure, "%.3g%s (%s, %s)", value, unit, formatBytes(r->bytes).c_str(),
                      r->method.c_str());
    else
        std::snprintf(figure, sizeof figure, "%.3g%s (%d labs)", value, unit, r->labs);
    return {text, figure, (isStrict ? value < limit : value <= limit) ? 1 : 0};
}

// Both bounds are inclusive, so passing the same size twice selects exactly that size.
Filter opMethodBytes(const std::string& op, const std::string& method, std::uint64_t minBytes, std::uint64_t maxBytes) {
    // The captures are copies because the filter is used after this call's arguments are gone.
    return
        [=](const Record& r) { return r.op == op && r.method == method && r.bytes >= minBytes && r.bytes <= maxBytes; };
}

// What qvhost::call adds by finding the function by name: the labProbe
// rows by name against through the registered table, the larger gap of the
// two method sets.
Target callByNameTarget(const std::vector<Record>& records) {
    const std::string text = "qvhost::call by name <= 50 ns over the registered table";
    double gap = std::nan("");
    for (const char* method : {"blocking", "polling"}) {
        const Record* byName = nullptr;
        const Record* byTable = nullptr;
        for (const Record& r : records) {
            if (r.method != method) continue;
            // If several rows match, the last one in records is kept.
            if (r.op == "labProbe-by-name") byName = &r;
            if (r.op == "labProbe-by-table") byTable = &r;
        }
        // A gap needs both rows of the same method set; a set with only one of them is left out.
        if (byName == nullptr || byTable == nullptr) continue;
        // usec is in microseconds, so 0.43 by name against 0.40 by table gives 30 ns.
        const double nanoseconds = (byName->usec - byTable->usec) * 1000;
        // The negated test is also true while gap is NaN, so the first gap measured is always
        // taken; after that only a larger one replaces it. Writing it as gap < nanoseconds would
        // leave gap NaN for good.
        if (!(gap >= nanoseconds)) gap = nanoseconds;
    }
    if (!std::isfinite(gap)) return {text, "not measured", -1};
    char figure[160];
    std::snprintf(figure, sizeof figure, "%.0f ns (labProbe)", gap);
    return {text, figure, gap <= 50 ? 1 : 0};
}

// The order of the push_back calls is the order in which the targets are printed.
std::vector<Target> evaluateTargets(const std::vector<Record>& records) {
    const std::uint64_t kMiB = 1ull << 20;
    // The largest 64-bit value, used as an upper bound that excludes no size.
    const std::uint64_t kAll = ~0ull;
    std::vector<Target> targets;
    for (const char* method : {"blocking", "polling"}) {
        std::string set = std::string(" (") + method + ")";
        targets.push_back(atLeast(records, "double arrays >= 1 MiB: bandwidth >= 0.95 x raw MPI" + set,
                                  opMethodBytes("pingpong-double", method, kMiB, kAll), bandwidthFraction, 0.95,
                                  " x raw"));
    }
    for (const char* method : {"blocking", "polling"}) {
        std::string set = std::string(" (") + method + ")";
        const bool isBlocking = std::string(method) == "blocking";
        targets.push_back(atLeast(records, "double arrays >= 256 KiB: bandwidth >= 0.98 x raw MPI" + set,
                                  opMethodBytes("pingpong-double", method, 256 * 1024, kAll), bandwidthFraction, 0.98,
                                  " x raw"));
        // 8 bytes is a single double, so this range holds only the scalar ping-pong.
        targets.push_back(atMost(
            records, std::string("double scalar one-way <= ") + (isBlocking ? "1.3" : "1.5") + " x raw MPI" + set,
            opMethodBytes("pingpong-double", method, 8, 8), timeRatio, isBlocking ? 1.3 : 1.5, " x raw"));
        targets.push_back(atMost(
            records,
            std::string("double arrays of 16 B to 1 KiB <= ") + (isBlocking ? "1.5" : "1.8") + " x raw MPI" + set,
            opMethodBytes("pingpong-double", method, 16, 1024), timeRatio, isBlocking ? 1.5 : 1.8, " x raw"));
        targets.push_back(atMost(records, "double arrays of 4 KiB to 64 KiB <= 1.15 x raw MPI" + set,
                                 opMethodBytes("pingpong-double", method, 4096, 64 * 1024), timeRatio, 1.15, " x raw"));
    }
    targets.push_back(callByNameTarget(records));
    for (const char* method : {"blocking", "polling"}) {
        std::string set = std::string(" (") + method + ")";
        // A bandwidth fraction of 0.35 allows a time ratio of up to about 2.86.
        targets.push_back(atLeast(records, "serialised path (cell) >= 16 MiB: >= 0.35 x raw numeric bandwidth" + set,
                                  opMethodBytes("pingpong-cell", method, 16 * kMiB, kAll), bandwidthFraction, 0.35,
                                  " x raw"));
    }
    for (const char* method : {"blocking", "polling"}) {
        std::string set = std::string(" (") + method + ")";
        // Here value holds bytes; dividing by 2^30 gives GiB, the unit of the limit.
        targets.push_back(atMost(
            records, "receiving 1 GiB raises the peak resident size by <= 1.1 GiB" + set,
            opMethodBytes("peak-rss-receive", method, 1ull << 30, 1ull << 30),
            [](const Record& r) { return r.value ? *r.value / (1ull << 30) : std::nan(""); }, 1.1, " GiB"));
    }
    for (const char* method : {"blocking", "polling"}) {
        std::string set = std::string(" (") + method + ")";
        // The filter admits only 64 MiB records, so the division by r.bytes cannot be by zero.
        targets.push_back(atMost(
            records, "int8 sum of 64 MiB: peak extra memory per lab <= 1 x its data" + set,
            opMethodBytes("peak-extra-int8-sum", method, 64ull << 20, 64ull << 20),
            [](const Record& r) { return r.value ? *r.value / double(r.bytes) : std::nan(""); }, 1.0, " x data"));
    }
    for (const char* method : {"blocking", "polling"}) {
        std::string set = std::string(" (") + method + ")";
        // No lab count is filtered here, so the slowest one decides; the collective targets below
        // judge 2 and 4 labs separately.
        targets.push_back(atLeast(records, "allreduce sum of doubles >= 64 KiB: >= 0.9 x MPI_Allreduce's speed" + set,
                                  opMethodBytes("allreduce-sum", method, 64 * 1024, kAll), bandwidthFraction, 0.9,
                                  " x raw"));
        targets.push_back(atMost(records, "allreduce sum of one double <= 2 x MPI_Allreduce's time" + set,
                                 opMethodBytes("allreduce-sum", method, 8, 8), timeRatio, 2.0, " x raw"));
    }
    // Every collective against MPI's own, per set and lab count: from 64 KiB
    // up, and at 8 B (rooted collectives may take longer there).
    struct CollectiveTarget {
        const char* op;
        const char* name;
        bool isRooted;
    };
    // op selects the records, name appears in the target's text, and isRooted grants the wider
    // limit at 8 B.
    const CollectiveTarget collectives[] = {
        {"allreduce-sum", "allreduce", false}, {"reduce-sum", "reduce", true},   {"broadcast", "broadcast", false},
        {"gather", "gather", true},            {"allgather", "allgather", false}, {"scatter", "scatter", true}};
    for (const char* method : {"blocking", "polling"}) {
        const bool isBlocking = std::string(method) == "blocking";
        for (int labs : {2, 4}) {
            const std::string where = std::string(" (") + method + ", " + std::to_string(labs) + " labs)";
            for (const CollectiveTarget& c : collectives) {
                // The outer lambda borrows the loop variables and is called only within this
                // iteration. The filter it returns copies what it needs.
                auto at = [&](std::uint64_t low, std::uint64_t high) {
                    const Filter inRange = opMethodBytes(c.op, method, low, high);
                    return Filter([=](const Record& r) { return r.labs == labs && inRange(r); });
                };
                const double large = isBlocking ? 1.10 : 1.25;
                // Ranges from 2 (blocking, not rooted) to 4 (polling, rooted).
                const double small = (c.isRooted ? 3.0 : 2.0) + (isBlocking ? 0.0 : 1.0);
                char text[160];
                std::snprintf(text, sizeof text, "%s >= 64 KiB <= %.2f x MPI's time%s", c.name, large, where.c_str());
                targets.push_back(atMost(records, text, at(64 * 1024, kAll), timeRatio, large, " x raw"));
                // The buffer can be reused because the Target already holds its own copy of the
                // previous text.
                std::snprintf(text, sizeof text, "%s of 8 B <= %.0f x MPI's time%s", c.name, small, where.c_str());
                targets.push_back(atMost(records, text, at(8, 8), timeRatio, small, " x raw"));
            }
        }
    }
    targets.push_back(atMost(
        records, "2-lab deadlock reported within 1.5 s of the wait's start",
        [](const Record& r) { return r.op == "deadlock-2lab-first"; },
        [](const Record& r) { return r.value ? *r.value : std::nan(""); }, 1.5, " s"));
    // The last argument makes the limit strict, to agree with the "<" in the text: exactly 100
    // messages/s is a miss.
    targets.push_back(atMost(
        records, "non-deadlocked wait: < 100 detection messages/s after its first second",
        [](const Record& r) { return r.op == "detection-messages"; },
        [](const Record& r) { return r.value ? *r.value : std::nan(""); }, 100.0, " msg/s", true));
    return targets;
}

// Compares the two method sets at three sizes. A size lacking either row gets no line, and the
// result is empty if none has both, which makes runReport drop the heading too.
std::string polledCost(const std::vector<Record>& records) {
    std::ostringstream out;
    for (std::uint64_t bytes : {8ull, 1024ull, 1ull << 20}) {
        const Record* blocking = nullptr;
        const Record* polling = nullptr;
        for (const Record& r : records) {
            if (r.op != "pingpong-double" || r.bytes != bytes) continue;
            if (r.method == "blocking") blocking = &r;
            if (r.method == "polling") polling = &r;
        }
        if (blocking == nullptr || polling == nullptr) continue;
        char line[160];
        // The last figure is polling time over blocking time: 0.60 us against 0.40 us prints x
        // 1.50.
        std::snprintf(line, sizeof line, "  %s one-way: polling %.2f us vs blocking %.2f us (x %.2f)\n",
                      formatBytes(bytes).c_str(), polling->usec, blocking->usec, polling->usec / blocking->usec);
        out << line;
    }
    return out.str();
}

}  // namespace

int runReport(const std::string& directory, const std::vector<std::string>& partPaths, const std::string& skippedPath) {
    std::vector<Record> records = readParts(partPaths);
    // Must come before the JSON, the table and the targets: timeRatio and bandwidthFraction read
    // ratioVsRaw, and without it the ratio targets would come out as not measured.
    deriveFigures(records);
    const std::string jsonPath = directory + "/results.json";
    writeJson(jsonPath, records);

    // The whole report is collected here and written to standard output in one go at the end.
    std::ostringstream out;
    out << "\nMachine: " << cpuModel() << ", " << coreCount()
        << " cores (runs with more labs than cores are skipped: MPI busy-polls)\n";
    out << "Times are one-way (ping-pong: half the round trip) or per call, medians of interleaved rounds; x raw = the "
           "median over\n"
           "the rounds of the time over raw MPI's time in the same round (it may differ a little from the quotient of "
           "the medians).\n"
           "Each round runs its contenders in another order of a balanced Latin square (each in every place and after "
           "every other\n"
           "equally often). A double-array ping-pong's contenders, raw MPI included, move their bytes between the same "
           "host arrays'\n"
           "blocks: copies between other pages differ by up to tens of per cent for a whole run (raw-page-aligned shows "
           "raw MPI\n"
           "between buffers of its own). Batches up to 16 MiB begin with one untimed round; double arrays take 45 rounds "
           "below\n"
           "256 KiB and 13 to 150 from there (see bench/README.md).\n\n";
    out << formatTable(records);
    if (!skippedPath.empty()) {
        std::ifstream skipped(skippedPath);
        std::string line;
        // The heading waits for the first line read, so an empty or unreadable list leaves no bare
        // "Skipped:" behind.
        bool isFirst = true;
        while (std::getline(skipped, line)) {
            if (isFirst) out << "\nSkipped:\n";
            isFirst = false;
            out << "  " << line << "\n";
        }
    }
    std::string cost = polledCost(records);
    if (!cost.empty()) out << "\nLatency cost of the polling set (deadlock detection on):\n" << cost;
    out << "\nTargets:\n";
    for (const Target& t : evaluateTargets(records)) {
        const char* state = t.state == 1 ? "met" : t.state == 0 ? "MISSED" : "not measured";
        char line[400];
        // The widths are minimums: shorter texts are padded to align the columns, longer ones push
        // the rest of their line to the right.
        std::snprintf(line, sizeof line, "  %-86s %-34s %s\n", t.text.c_str(), t.figure.c_str(), state);
        out << line;
    }
    out << "\nAll figures: " << jsonPath << "\n";
    std::cout << out.str() << std::flush;
    // The result does not depend on the targets; a missed one shows only in the printed text.
    return 0;
}

}  // namespace qvbench
