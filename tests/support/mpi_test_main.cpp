// GoogleTest main for tests that run on several labs.
//
// Every lab runs every test. MPI is initialised through the gateway's own
// built-ins (session start), so tests can use the gateway's internals and the
// re-exported MPI functions. After each test the labs' failure texts are
// gathered to lab 1 and printed there with a "[lab r/n]" prefix; at the end
// every lab returns failure when any lab failed, so mpiexec's exit code
// reflects the whole job. The main also checks that the launcher started as
// many labs as QVMPI_EXPECTED_LABS says (a foreign launcher starts singletons).
#include <mpi.h>

#include <cstdio>
#include <cstdlib>
#include <exception>
#include <string>
#include <vector>

#include "qvmpi/gateway.hpp"
#include "tests/support/mpi_test.hpp"

namespace qvtest {
namespace {

int worldRank = 0;
int worldSize = 1;

void callBuiltin(QvmpiBuiltin which) {
    kyArray* outputs[1] = {nullptr};
    QueryZNFcns_libqvmpi()[which](0, outputs, 0, nullptr);
}

// Gathers a text from every lab to lab 1 (rank 0).
std::vector<std::string> gatherTexts(const std::string& text) {
    int length = static_cast<int>(text.size());
    std::vector<int> lengths(worldSize);
    MPI_Gather(&length, 1, MPI_INT, lengths.data(), 1, MPI_INT, 0, MPI_COMM_WORLD);
    std::vector<int> offsets(worldSize, 0);
    int total = 0;
    for (int r = 0; r < worldSize; ++r) {
        offsets[r] = total;
        total += lengths[r];
    }
    std::vector<char> all(total > 0 ? total : 1);
    MPI_Gatherv(text.data(), length, MPI_CHAR, all.data(), lengths.data(), offsets.data(), MPI_CHAR, 0, MPI_COMM_WORLD);
    std::vector<std::string> texts;
    if (worldRank == 0) {
        for (int r = 0; r < worldSize; ++r) texts.emplace_back(all.data() + offsets[r], lengths[r]);
    }
    return texts;
}

class GatheringListener : public ::testing::EmptyTestEventListener {
public:
    void OnTestPartResult(const ::testing::TestPartResult& result) override {
        if (!result.failed()) return;
        failures_ += std::string(result.file_name() ? result.file_name() : "?") + ":" +
                     std::to_string(result.line_number()) + ": " + result.summary() + "\n";
    }

    void OnTestEnd(const ::testing::TestInfo& info) override {
        const auto texts = gatherTexts(failures_);
        failures_.clear();
        if (worldRank != 0) return;
        for (int r = 0; r < worldSize; ++r) {
            if (texts[r].empty()) continue;
            std::fprintf(stderr, "[lab %d/%d] %s.%s failed:\n%s", r + 1, worldSize, info.test_suite_name(), info.name(),
                         texts[r].c_str());
        }
        std::fflush(stderr);
    }

private:
    std::string failures_;
};

}  // namespace

int labIndex() { return worldRank + 1; }
int numLabs() { return worldSize; }
void worldBarrier() { MPI_Barrier(MPI_COMM_WORLD); }

}  // namespace qvtest

int main(int argc, char** argv) {
    ::testing::InitGoogleTest(&argc, argv);
    try {
        qvtest::callBuiltin(QvmpiBuiltinSessionStart);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "could not start a parallel session: %s\n", error.what());
        return 2;
    }
    MPI_Comm_rank(MPI_COMM_WORLD, &qvtest::worldRank);
    MPI_Comm_size(MPI_COMM_WORLD, &qvtest::worldSize);

    if (const char* expected = std::getenv("QVMPI_EXPECTED_LABS")) {
        if (std::atoi(expected) != qvtest::worldSize) {
            std::fprintf(stderr, "expected %s labs but MPI_COMM_WORLD has %d: start the test with mpiexec.mpich\n",
                         expected, qvtest::worldSize);
            return 3;
        }
    }

    auto& listeners = ::testing::UnitTest::GetInstance()->listeners();
    listeners.Append(new qvtest::GatheringListener);
    if (qvtest::worldRank != 0) delete listeners.Release(listeners.default_result_printer());

    int failed = RUN_ALL_TESTS() != 0 ? 1 : 0;
    int anyFailed = 0;
    MPI_Allreduce(&failed, &anyFailed, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD);
    try {
        qvtest::callBuiltin(QvmpiBuiltinSessionEnd);
        qvtest::callBuiltin(QvmpiBuiltinFinalize);
    } catch (const std::exception& error) {
        std::fprintf(stderr, "[lab %d] finalisation failed: %s\n", qvtest::worldRank + 1, error.what());
        return 1;
    }
    return anyFailed;
}
