// Part files, the JSON writer and the table.
#include "bench/records.hpp"

#include <algorithm>
#include <cinttypes>
#include <cmath>
#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>
#include <stdexcept>
#include <tuple>

namespace qvbench {

// Takes a copy, so that sorting leaves the caller's order alone. An even count averages the middle
// two: {1, 2, 3, 10} gives 2.5. No values give NaN, which the JSON shows as null and the table as
// "-".
double median(std::vector<double> values) {
    if (values.empty()) return std::nan("");
    std::sort(values.begin(), values.end());
    std::size_t middle = values.size() / 2;
    return values.size() % 2 == 1 ? values[middle] : 0.5 * (values[middle - 1] + values[middle]);
}

namespace {

// Tabs separate the fields of a part file and newlines its records, so either one inside a text
// would shift or split the fields that readParts sees.
std::string clean(std::string text) {
    for (char& c : text)
        if (c == '\t' || c == '\n' || c == '\r') c = ' ';
    return text;
}

// Empty fields are kept, also at the end of the line: "a\t\tb" gives three fields, the middle one
// empty. readParts depends on this, as it finds fields by position and an absent value or ratio is
// written as empty text.
std::vector<std::string> splitTabs(const std::string& line) {
    std::vector<std::string> fields;
    std::size_t start = 0;
    for (;;) {
        std::size_t tab = line.find('\t', start);
        fields.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
        if (tab == std::string::npos) return fields;
        start = tab + 1;
    }
}

std::string number(double value) {
    // JSON has no notation for NaN or infinity. readParts takes the same word, in the value and
    // ratio fields, as absent.
    if (!std::isfinite(value)) return "null";
    char text[64];
    std::snprintf(text, sizeof text, "%.6g", value);
    return text;
}

std::string optionalNumber(const std::optional<double>& value) { return value ? number(*value) : "null"; }

std::string jsonString(const std::string& text) {
    std::string out = "\"";
    // As unsigned char, bytes from 0x80 up are not negative, so they miss the control character
    // test below and UTF-8 text passes through unchanged.
    for (unsigned char c : text) {
        switch (c) {
            case '"':
                out += "\\\"";
                break;
            case '\\':
                out += "\\\\";
                break;
            case '\n':
                out += "\\n";
                break;
            case '\t':
                out += "\\t";
                break;
            default:
                if (c < 0x20) {
                    char escaped[8];
                    std::snprintf(escaped, sizeof escaped, "\\u%04x", c);
                    out += escaped;
                } else {
                    out += static_cast<char>(c);
                }
        }
    }
    return out + "\"";
}

using RowKey = std::tuple<std::string, int, std::uint64_t>;

// The method is left out on purpose: the raw, blocking and polling rows of one operation, lab
// count and size share a key, which is how they are compared and put on one table line.
RowKey keyOf(const Record& record) { return RowKey(record.op, record.labs, record.bytes); }

}  // namespace

// The field order is the format that readParts parses by position, so the two must change
// together. The time is written with 17 digits and reads back exactly; the value and the paired
// ratio keep six. Rates and ratios against raw are not stored, as deriveFigures works them out
// again.
void appendPart(const std::string& path, const std::vector<Record>& records) {
    std::FILE* file = std::fopen(path.c_str(), "a");
    if (file == nullptr) throw std::runtime_error("cannot write " + path);
    for (const Record& r : records) {
        std::fprintf(file, "%s\t%s\t%d\t%" PRIu64 "\t%.17g\t%s\t%s\t%s\t%s\n", clean(r.op).c_str(),
                     clean(r.method).c_str(), r.labs, r.bytes, r.usec, r.value ? number(*r.value).c_str() : "",
                     clean(r.unit).c_str(), clean(r.note).c_str(), r.pairedRatio ? number(*r.pairedRatio).c_str() : "");
    }
    std::fclose(file);
}

std::vector<Record> readParts(const std::vector<std::string>& paths) {
    std::vector<Record> records;
    for (const std::string& path : paths) {
        std::ifstream in(path);
        std::string line;
        while (std::getline(in, line)) {
            if (line.empty()) continue;
            std::vector<std::string> f = splitTabs(line);
            // Parts written before the paired ratio have 8 fields.
            if (f.size() != 8 && f.size() != 9) throw std::runtime_error("malformed line in " + path + ": " + line);
            Record r;
            r.op = f[0];
            r.method = f[1];
            // The conversions throw on text that is not a number, which ends the reading like a
            // malformed line does. A time of NaN survives the round trip, since stod accepts the
            // "nan" that printf writes.
            r.labs = std::stoi(f[2]);
            r.bytes = std::stoull(f[3]);
            r.usec = std::stod(f[4]);
            if (!f[5].empty() && f[5] != "null") r.value = std::stod(f[5]);
            r.unit = f[6];
            r.note = f[7];
            if (f.size() == 9 && !f[8].empty() && f[8] != "null") r.pairedRatio = std::stod(f[8]);
            records.push_back(std::move(r));
        }
    }
    return records;
}

// Takes two passes, so a raw row may stand before or after the rows compared with it. Both figures
// are reset first, so calling this again on the same records gives the same result.
void deriveFigures(std::vector<Record>& records) {
    std::map<RowKey, double> rawUsec;
    // If several raw rows share a key, the last finite one counts.
    for (const Record& r : records)
        if (r.method == "raw" && std::isfinite(r.usec)) rawUsec[keyOf(r)] = r.usec;
    for (Record& r : records) {
        r.gbps.reset();
        r.ratioVsRaw.reset();
        // Bytes per microsecond are MB/s, hence the division by 1000: 1048576 bytes in 100 us give
        // about 10.49 GB/s. Rows that carry a value of their own, such as a memory figure, get no
        // rate.
        if (r.bytes > 0 && r.usec > 0 && std::isfinite(r.usec) && !r.value) r.gbps = r.bytes / r.usec / 1000.0;
        if (r.method == "raw") continue;
        // A ratio that came with the record takes precedence over the quotient of the two times
        // below, and needs no raw row.
        if (r.pairedRatio) {
            r.ratioVsRaw = r.pairedRatio;
            continue;
        }
        auto raw = rawUsec.find(keyOf(r));
        // Above 1 means slower than raw: 12 us against 10 us gives 1.2. Without a usable raw time
        // the ratio stays empty.
        if (raw != rawUsec.end() && raw->second > 0 && std::isfinite(r.usec)) r.ratioVsRaw = r.usec / raw->second;
    }
}

void writeJson(const std::string& path, const std::vector<Record>& records) {
    std::ofstream out(path);
    if (!out) throw std::runtime_error("cannot write " + path);
    out << "[\n";
    for (std::size_t i = 0; i < records.size(); ++i) {
        const Record& r = records[i];
        out << "  {\"op\": " << jsonString(r.op) << ", \"method\": " << jsonString(r.method) << ", \"labs\": " << r.labs
            << ", \"bytes\": " << r.bytes << ", \"usec\": " << number(r.usec)
            << ", \"gbps\": " << optionalNumber(r.gbps) << ", \"ratio_vs_raw\": " << optionalNumber(r.ratioVsRaw);
        // Value and unit appear only in records that have a value, whereas the rate and ratio keys
        // are present in each record, as null when empty.
        if (r.value) out << ", \"value\": " << number(*r.value) << ", \"unit\": " << jsonString(r.unit);
        if (!r.note.empty()) out << ", \"note\": " << jsonString(r.note);
        // JSON allows no comma after the last element.
        out << "}" << (i + 1 < records.size() ? ",\n" : "\n");
    }
    out << "]\n";
    if (!out) throw std::runtime_error("cannot write " + path);
}

// A larger unit is used only when it divides the count exactly, so nothing is rounded: 1572864
// gives "1536 KiB" and 1536 gives "1536 B".
std::string formatBytes(std::uint64_t bytes) {
    char text[32];
    if (bytes >= (1ull << 30) && bytes % (1ull << 30) == 0)
        std::snprintf(text, sizeof text, "%" PRIu64 " GiB", bytes >> 30);
    else if (bytes >= (1ull << 20) && bytes % (1ull << 20) == 0)
        std::snprintf(text, sizeof text, "%" PRIu64 " MiB", bytes >> 20);
    else if (bytes >= 1024 && bytes % 1024 == 0)
        std::snprintf(text, sizeof text, "%" PRIu64 " KiB", bytes >> 10);
    else
        std::snprintf(text, sizeof text, "%" PRIu64 " B", bytes);
    return text;
}

namespace {

std::string fixed(double value, int width, int decimals) {
    char text[64];
    // The dash is padded to the same width as a number, so the columns stay aligned.
    if (!std::isfinite(value))
        std::snprintf(text, sizeof text, "%*s", width, "-");
    else
        std::snprintf(text, sizeof text, "%*.*f", width, decimals, value);
    return text;
}

// Microseconds with three significant-ish digits.
std::string usecText(double usec) {
    // For example 9.5 gives "9.50", 42.31 gives "42.3" and 512.4 gives "512". NaN fails both
    // comparisons and ends up as a dash.
    int decimals = usec < 10 ? 2 : usec < 100 ? 1 : 0;
    return fixed(usec, 10, decimals);
}

}  // namespace

// Builds two tables: timed rows with the methods side by side, then the records that carry a
// value. The maps and lists hold pointers into `records`, which must stay unchanged until the text
// is built.
std::string formatTable(const std::vector<Record>& records) {
    static const char* const kGatewayMethods[] = {"blocking", "polling"};
    std::vector<RowKey> order;
    std::map<RowKey, std::map<std::string, const Record*>> timed;
    std::vector<const Record*> others;
    for (const Record& r : records) {
        if (r.value) {
            others.push_back(&r);
            continue;
        }
        RowKey key = keyOf(r);
        // The map sorts by key, so the order of first appearance is kept separately. This test has
        // to come before the next line, which inserts the key.
        if (timed.find(key) == timed.end()) order.push_back(key);
        timed[key][r.method] = &r;
    }
    // Rows of one operation together, in the order operations first appear.
    std::map<std::string, std::size_t> opRank;
    // emplace leaves an existing entry alone, so each operation keeps the number from its first
    // appearance: 0, 1, 2 and so on. The stable sort then keeps the sizes within an operation in
    // their order.
    for (const RowKey& key : order) opRank.emplace(std::get<0>(key), opRank.size());
    std::stable_sort(order.begin(), order.end(),
                     [&](const RowKey& a, const RowKey& b) { return opRank[std::get<0>(a)] < opRank[std::get<0>(b)]; });

    std::ostringstream out;
    char line[512];
    std::snprintf(line, sizeof line, "%-22s %4s %9s %10s %10s %6s %10s %6s %7s %7s %7s\n", "operation", "labs", "size",
                  "raw us", "block us", "x raw", "poll us", "x raw", "raw GB/s", "blk GB/s", "pol GB/s");
    // The rule is as long as the heading without its newline.
    out << line << std::string(std::string(line).size() - 1, '-') << "\n";
    std::string previousOp;
    for (const RowKey& key : order) {
        auto& methods = timed[key];
        // Null stands for a method that was not measured for this key; the cells below turn it
        // into a dash.
        auto figure = [&](const char* method) -> const Record* {
            auto it = methods.find(method);
            return it == methods.end() ? nullptr : it->second;
        };
        const Record* raw = figure("raw");
        std::string cells;
        // The cells must follow the heading's order: time and ratio for blocking, then the same
        // for polling.
        for (const char* method : kGatewayMethods) {
            const Record* r = figure(method);
            cells += " " + usecText(r ? r->usec : std::nan(""));
            cells += " " + fixed(r && r->ratioVsRaw ? *r->ratioVsRaw : std::nan(""), 6, 2);
        }
        auto gbps = [&](const Record* r) { return fixed(r && r->gbps ? *r->gbps : std::nan(""), 8, 3); };
        const std::string& op = std::get<0>(key);
        if (!previousOp.empty() && op != previousOp) out << "\n";
        previousOp = op;
        // A size of 0 marks a measurement without a payload and is shown as a dash.
        std::snprintf(line, sizeof line, "%-22s %4d %9s %s%s %s %s %s\n", op.c_str(), std::get<1>(key),
                      std::get<2>(key) > 0 ? formatBytes(std::get<2>(key)).c_str() : "-",
                      usecText(raw ? raw->usec : std::nan("")).c_str(), cells.c_str(), gbps(raw).c_str(),
                      gbps(figure("blocking")).c_str(), gbps(figure("polling")).c_str());
        out << line;
    }
    if (!others.empty()) {
        out << "\n";
        std::snprintf(line, sizeof line, "%-26s %-9s %4s %12s %16s  %s\n", "measurement", "method", "labs", "time us",
                      "figure", "note");
        out << line << std::string(std::string(line).size() - 1, '-') << "\n";
        for (const Record* r : others) {
            char figure[64];
            // Four significant digits keep large figures short: 1073741824 bytes show as
            // "1.074e+09 bytes".
            std::snprintf(figure, sizeof figure, "%.4g %s", *r->value, r->unit.c_str());
            std::snprintf(line, sizeof line, "%-26s %-9s %4d %s %16s  %s\n", r->op.c_str(), r->method.c_str(), r->labs,
                          fixed(r->usec, 12, 0).c_str(), figure, r->note.c_str());
            out << line;
        }
    }
    return out.str();
}

}  // namespace qvbench
