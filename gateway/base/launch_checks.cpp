#include "gateway/base/launch_checks.hpp"

#include <cstdio>
#include <cstdlib>

namespace Tavrix {
namespace QvMPI {

namespace {

// The value of name as a count of 1 or more; 0 when it is not set or not one.
long countIn(EnvironmentLookup lookup, const char* name) {
    const char* text = lookup(name);
    if (text == nullptr || *text == '\0') return 0;
    char* end = nullptr;
    const long value = std::strtol(text, &end, 10);
    return *end == '\0' && value > 0 ? value : 0;
}

// Started by srun itself, not by MPICH's launcher running inside an
// allocation (whose labs carry the step of its proxies, one task a node,
// and Hydra's own MPI_LOCALNRANKS).
bool startedBySrun(EnvironmentLookup lookup) {
    return lookup("SLURM_STEP_ID") != nullptr && lookup("MPI_LOCALNRANKS") == nullptr;
}

struct LauncherSign {
    const char* variable;  // the job's process count, as the launcher sets it
    const char* cause;     // who set it, and what starts the labs as one job
    bool onlyWhenSrunStarted;  // also set for MPICH's launcher inside an allocation
};

// In the order they are asked: Open MPI's launcher also runs under Slurm,
// and srun with MPICH's PMI sets PMI_SIZE as well as its own variables.
const LauncherSign kLauncherSigns[] = {
    {"OMPI_COMM_WORLD_SIZE",
     "Open MPI's launcher (on Debian the plain mpiexec or mpirun) started it, and MPICH's labs do not "
     "understand it. Start the labs with mpiexec.mpich, or under Slurm with srun --mpi=pmi2.",
     false},
    {"PMI_SIZE",
     "its launcher's process manager did not reach the MPI library that was loaded. Start the labs "
     "with the launcher of that MPI: mpiexec.mpich for Debian's MPICH, or srun --mpi=pmi2 under Slurm.",
     false},
    {"SLURM_STEP_NUM_TASKS",
     "srun started it without MPICH's process manager interface (MpiDefault=none, or --mpi=pmix, "
     "which Debian's MPICH lacks). Start the labs with srun --mpi=pmi2 (or SLURM_MPI_TYPE=pmi2), or "
     "with mpiexec.mpich inside the allocation.",
     true},
    {"MV2_COMM_WORLD_SIZE",
     "another MPI's launcher started it. Start the labs with mpiexec.mpich, or under Slurm with "
     "srun --mpi=pmi2.",
     false},
};

const char* fromEnvironment(const char* name) { return std::getenv(name); }

void say(const std::string& text) {
    if (text.empty()) return;
    std::fputs(text.c_str(), stderr);
    std::fflush(stderr);
}

}  // namespace

std::string notOneJobWarning(int worldSize, EnvironmentLookup lookup) {
    if (worldSize != 1) return {};
    for (const LauncherSign& sign : kLauncherSigns) {
        if (sign.onlyWhenSrunStarted && !startedBySrun(lookup)) continue;
        const long processes = countIn(lookup, sign.variable);
        if (processes <= 1) continue;
        char text[768];
        std::snprintf(text, sizeof text,
                      "Warning: QvMPI: this lab's MPI world has 1 lab, but its launcher started %ld processes "
                      "(%s=%ld): each of them runs as a job of its own.\n  Likely cause: %s\n",
                      processes, sign.variable, processes, sign.cause);
        return text;
    }
    return {};
}

std::string allocationWarning(int worldSize, EnvironmentLookup lookup) {
    if (lookup("SLURM_JOB_ID") == nullptr || worldSize < 1) return {};
    char text[512];
    if (startedBySrun(lookup)) {
        const long tasks = countIn(lookup, "SLURM_STEP_NUM_TASKS");
        if (tasks == 0 || tasks == worldSize || worldSize == 1) return {};
        std::snprintf(text, sizeof text,
                      "Warning: QvMPI: the job has %d labs, but srun started %ld tasks (SLURM_STEP_NUM_TASKS): "
                      "some labs are not part of this job.\n",
                      worldSize, tasks);
        return text;
    }
    const long tasks = countIn(lookup, "SLURM_NTASKS");
    if (tasks == 0 || worldSize <= tasks) return {};
    std::snprintf(text, sizeof text,
                  "Warning: QvMPI: the job has %d labs, more than the %ld tasks of its Slurm allocation "
                  "(SLURM_NTASKS): the labs share the allocation's CPUs. Start -n $SLURM_NTASKS labs, or ask "
                  "Slurm for %d tasks (salloc or sbatch -n %d).\n",
                  worldSize, tasks, worldSize, worldSize);
    return text;
}

void warnAboutLaunch(int worldSize, int worldRank) {
    static bool warned = false;
    if (warned) return;
    warned = true;
    const std::string alone = notOneJobWarning(worldSize, fromEnvironment);
    if (!alone.empty()) {
        say(alone);
        return;
    }
    if (worldRank == 0) say(allocationWarning(worldSize, fromEnvironment));
}

}  // namespace QvMPI
}  // namespace Tavrix
