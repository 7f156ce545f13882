// labbench: measures the gateway's lab functions against raw MPI and the
// machine's limits. Each suite runs under mpiexec.mpich and appends its
// figures to a part file; `labbench report` merges the parts into
// results.json and prints the table and the targets.
//
//   mpiexec.mpich -n 2 labbench pt2pt --part DIR/pt2pt.part
//   mpiexec.mpich -n 4 labbench collectives --part DIR/collectives-4.part
//   mpiexec.mpich -n 2 labbench deadlock --mpi-layer libqvbench_detection_counter.so --part ...
//   labbench report --dir DIR [--skipped FILE] PART...
//   mpiexec.mpich -n 2 labbench smoke --report-dir DIR   (everything, small)
#include <mpi.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

#include "bench/bench.hpp"
#include "qvmpi/refhost.hpp"

namespace {

using namespace qvbench;

void usage() {
    std::fprintf(stderr,
                 "usage: labbench pt2pt|collectives|deadlock|deadlock-any|memory|smoke [--quick] [--part FILE]\n"
                 "                [--mpi-layer LIBRARY] [--op OP] [--method SET] [--op-suffix TEXT] [--min-bytes N] "
                 "[--max-bytes N] [--report-dir DIR]\n"
                 "       labbench report --dir DIR [--skipped FILE] PART...\n");
}

// A byte count of decimal digits only; false for anything else.
bool parseBytes(const char* text, std::uint64_t& bytes) {
    char* end = nullptr;
    // strtoull sets errno on overflow but does not clear it on success, so an ERANGE left by an
    // earlier call would otherwise reject a good number.
    errno = 0;
    const unsigned long long value = std::strtoull(text, &end, 10);
    // The test of the first character turns away what strtoull would accept or skip: leading
    // blanks, a sign ("-1" would wrap to a huge count) and empty text, which starts with its
    // terminator. The test of *end turns away trailing text such as "64k". On failure `bytes`
    // keeps its old value.
    if (*text < '0' || *text > '9' || *end != '\0' || errno == ERANGE) return false;
    bytes = value;
    return true;
}

int report(int argc, char** argv) {
    std::string directory, skipped;
    std::vector<std::string> parts;
    // argv[1] is the word "report" itself, so the arguments start at 2. Words that match no flag
    // are taken as part files, in the order given.
    for (int i = 2; i < argc; ++i) {
        std::string arg = argv[i];
        if (arg == "--dir" && i + 1 < argc)
            directory = argv[++i];
        else if (arg == "--skipped" && i + 1 < argc)
            skipped = argv[++i];
        else
            parts.push_back(arg);
    }
    if (directory.empty()) {
        usage();
        return 2;
    }
    return runReport(directory, parts, skipped);
}

// Runs on each lab of the job. Errors are not caught here: they reach main, which ends the whole
// job.
int runSuite(const std::string& suite, const Options& options, const std::string& partPath,
             const std::string& reportDirectory) {
    if (!options.mpiLayerPath.empty()) qvhost::mpiInit(options.mpiLayerPath);
    qvhost::sessionStart();
    MpiWorldRuntime runtime;
    std::vector<Record> records;
    // The clock starts once the session is up and is read after MPI is finalized, so the time
    // printed leaves out the start-up but includes the shutdown.
    const double start = nowSeconds();
    // "smoke" satisfies each of these five conditions, so it runs the suites one after another in
    // a single session, all adding to the same records.
    if (suite == "pt2pt" || suite == "smoke") runPointToPoint(runtime, options, records);
    if (suite == "collectives" || suite == "smoke") runCollectives(runtime, options, records);
    if (suite == "deadlock" || suite == "smoke") runDeadlockDetection(runtime, options, records);
    if (suite == "deadlock-any" || suite == "smoke") runAnySourceDeadlock(runtime, options, records);
    if (suite == "memory" || suite == "smoke") runMemory(runtime, options, records);
    runtime.barrier();
    // Rank and lab count are read now because they are still needed below, when the session and
    // MPI have ended.
    const int rank = runtime.rank();
    const int labs = runtime.labs();
    qvhost::sessionEnd();
    qvhost::mpiFinalize();
    // Only rank 0 goes on to write, so the labs do not compete for the same part file.
    if (rank != 0) return 0;
    std::fprintf(stderr, "labbench: %s on %d labs took %.1f s\n", suite.c_str(), labs, nowSeconds() - start);
    std::string path = partPath;
    // An explicit --part wins; otherwise the name comes from the suite, for example
    // DIR/smoke.part.
    if (path.empty() && !reportDirectory.empty()) path = reportDirectory + "/" + suite + ".part";
    if (!path.empty()) {
        // appendPart adds to an existing file, so the old part is removed first; without this a
        // second run would leave both runs' rows in it.
        std::remove(path.c_str());
        appendPart(path, records);
    } else {
        // Printing directly bypasses the report, so the rates and ratios the table shows have to
        // be worked out here.
        deriveFigures(records);
        std::printf("%s", formatTable(records).c_str());
    }
    // With a report directory the path cannot be empty, so the report reads back the part just
    // written.
    if (!reportDirectory.empty()) return runReport(reportDirectory, {path}, "");
    return 0;
}

}  // namespace

// Returns 2 for a command line it cannot use, before MPI is started, and 1 when an exception ends
// the report or the suite.
int main(int argc, char** argv) {
    if (argc < 2) {
        usage();
        return 2;
    }
    const std::string suite = argv[1];
    if (suite == "report") {
        try {
            return report(argc, argv);
        } catch (const std::exception& error) {
            std::fprintf(stderr, "labbench: report failed: %s\n", error.what());
            return 1;
        }
    }
    const char* suites[] = {"pt2pt", "collectives", "deadlock", "deadlock-any", "memory", "smoke"};
    // One flag covers the suite name and the options: the first bad one stops the loop and leads
    // to the usage text. A flag that lacks its value falls through to the last branch and counts
    // as bad too.
    bool isKnown = false;
    for (const char* name : suites) isKnown = isKnown || suite == name;
    Options options;
    std::string partPath, reportDirectory;
    for (int i = 2; i < argc && isKnown; ++i) {
        std::string arg = argv[i];
        if (arg == "--quick")
            options.isQuick = true;
        else if (arg == "--part" && i + 1 < argc)
            partPath = argv[++i];
        else if (arg == "--mpi-layer" && i + 1 < argc)
            options.mpiLayerPath = argv[++i];
        else if (arg == "--op" && i + 1 < argc)
            options.onlyOp = argv[++i];
        else if (arg == "--method" && i + 1 < argc)
            options.onlyMethod = argv[++i];
        else if (arg == "--op-suffix" && i + 1 < argc)
            options.opSuffix = argv[++i];
        else if (arg == "--min-bytes" && i + 1 < argc)
            isKnown = parseBytes(argv[++i], options.minBytes);
        else if (arg == "--max-bytes" && i + 1 < argc)
            isKnown = parseBytes(argv[++i], options.maxBytes);
        else if (arg == "--report-dir" && i + 1 < argc)
            reportDirectory = argv[++i];
        else
            isKnown = false;
    }
    if (!isKnown) {
        usage();
        return 2;
    }
    // Smoke runs are quick whether or not --quick was given.
    if (suite == "smoke") options.isQuick = true;
    try {
        return runSuite(suite, options, partPath, reportDirectory);
    } catch (const qvhost::HostError& error) {
        std::fprintf(stderr, "labbench: %s failed: %s: %s\n", suite.c_str(), error.identifier().c_str(),
                     error.message().c_str());
    } catch (const std::exception& error) {
        std::fprintf(stderr, "labbench: %s failed: %s\n", suite.c_str(), error.what());
    }
    // The other labs may be waiting for this one.
    int isInitialised = 0, isFinalised = 0;
    // The exception may have come before MPI was started or after it was finalized. MPI_Abort may
    // be called only in between, whereas these two queries are allowed at any time.
    MPI_Initialized(&isInitialised);
    MPI_Finalized(&isFinalised);
    if (isInitialised && !isFinalised) MPI_Abort(MPI_COMM_WORLD, 1);
    return 1;
}
