// The launcher's environment against MPI's world: which starts draw a
// warning, and what it names.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <utility>
#include <vector>

#include "gateway/base/launch_checks.hpp"

namespace {

using namespace Tavrix::QvMPI;

// Stands in for the process environment, so that the tests can act out a launcher without setting
// real variables. Each case replaces the whole list before it calls the check, so nothing is
// carried over. The pointers are not owned and refer to literals.
std::vector<std::pair<const char*, const char*>> environment;

// Answers as getenv does: null for a name that is not set, and an empty text for one that is set
// to nothing. The cases need that difference.
const char* lookUp(const char* name) {
    for (const auto& [key, value] : environment)
        if (std::strcmp(key, name) == 0) return value;
    return nullptr;
}

// Hydra's labs, as srun --mpi=pmi2 and MPICH's launcher inside salloc set them.
const std::vector<std::pair<const char*, const char*>> kSrunPmi2 = {
    {"SLURM_JOB_ID", "7"}, {"SLURM_STEP_ID", "0"}, {"SLURM_NTASKS", "4"}, {"SLURM_STEP_NUM_TASKS", "4"},
    {"PMI_SIZE", "4"}};
// The step has 1 task although 6 labs run, so the step's count must not be compared with the world
// here. Only the 4 tasks of the allocation matter: 6 labs draw a warning, 4 or 3 do not.
const std::vector<std::pair<const char*, const char*>> kHydraInAllocation = {
    {"SLURM_JOB_ID", "7"},         {"SLURM_STEP_ID", "0"}, {"SLURM_NTASKS", "4"}, {"SLURM_STEP_NUM_TASKS", "1"},
    {"MPI_LOCALNRANKS", "6"}, {"PMI_SIZE", "6"}};

// A warning needs a launcher that claims more than one process and a world of 1. A claim of 2 with
// a world of 1 warns; with a world of 2 it does not. "2x" must be refused as a whole and not be
// read as 2.
TEST(NotOneJob, EveryLauncherThatClaimsMoreProcessesIsNamedWithItsFix) {
    const struct {
        std::vector<std::pair<const char*, const char*>> env;
        int world;
        const char* says;  // null: no warning
    } cases[] = {
        {{{"OMPI_COMM_WORLD_SIZE", "2"}}, 1, "(OMPI_COMM_WORLD_SIZE=2)"},
        {{{"OMPI_COMM_WORLD_SIZE", "2"}}, 1, "mpiexec.mpich"},
        {{{"SLURM_JOB_ID", "3"}, {"SLURM_STEP_ID", "0"}, {"SLURM_NTASKS", "4"}, {"SLURM_STEP_NUM_TASKS", "4"}},
         1,
         "srun --mpi=pmi2"},
        {{{"PMI_SIZE", "3"}}, 1, "launcher of that MPI"},
        {{{"MV2_COMM_WORLD_SIZE", "5"}}, 1, "started 5 processes"},
        // Agreeing, or nothing claimed.
        {{{"OMPI_COMM_WORLD_SIZE", "2"}}, 2, nullptr},
        {{{"OMPI_COMM_WORLD_SIZE", "1"}}, 1, nullptr},
        {{}, 1, nullptr},
        {kSrunPmi2, 4, nullptr},
        // A batch script's own process: the allocation has 4 tasks, no step.
        {{{"SLURM_JOB_ID", "3"}, {"SLURM_NTASKS", "4"}}, 1, nullptr},
        // Not a count.
        {{{"PMI_SIZE", "2x"}}, 1, nullptr},
        {{{"PMI_SIZE", ""}}, 1, nullptr},
    };
    for (const auto& c : cases) {
        environment = c.env;
        const std::string text = notOneJobWarning(c.world, lookUp);
        SCOPED_TRACE(text);
        if (c.says == nullptr) {
            EXPECT_EQ(text, "");
        } else {
            EXPECT_NE(text.find(c.says), std::string::npos);
            // The text can be fixed to "1 lab" because the rows that expect a warning all have a
            // world of 1.
            EXPECT_EQ(text.rfind("Warning: QvMPI: this lab's MPI world has 1 lab", 0), 0u);
        }
    }
}

// Two comparisons are at work. Labs above the allocation's tasks are named, as with 4 labs on 2
// tasks, where the advice gives the number of labs (-n 4). Under srun a smaller world is named as
// well: 3 labs against the 4 tasks of the step.
TEST(Allocation, MoreLabsThanTasksOrOtherThanSrunsTasksAreNamed) {
    const struct {
        std::vector<std::pair<const char*, const char*>> env;
        int world;
        const char* says;
    } cases[] = {
        {kHydraInAllocation, 6, "the job has 6 labs, more than the 4 tasks of its Slurm allocation"},
        {kHydraInAllocation, 4, nullptr},
        {kHydraInAllocation, 3, nullptr},  // fewer labs than tasks is the user's choice
        {{{"SLURM_JOB_ID", "7"}, {"SLURM_NTASKS", "2"}}, 4, "salloc or sbatch -n 4"},
        {kSrunPmi2, 4, nullptr},
        {kSrunPmi2, 3, "srun started 4 tasks"},
        {{{"SLURM_NTASKS", "2"}}, 4, nullptr},  // no job: not Slurm's
        {{{"SLURM_JOB_ID", "7"}}, 4, nullptr},  // no task count
    };
    for (const auto& c : cases) {
        environment = c.env;
        const std::string text = allocationWarning(c.world, lookUp);
        SCOPED_TRACE(text);
        if (c.says == nullptr)
            EXPECT_EQ(text, "");
        else
            EXPECT_NE(text.find(c.says), std::string::npos);
    }
}

}  // namespace
