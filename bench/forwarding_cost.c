/* The in-process cost of one forwarded MPI call: MPI_Comm_rank and MPI_Wtime
 * called through the gateway's export and through MPICH's own entry point,
 * in alternating batches; the best batch of each gives nanoseconds per call.
 * Linked against the gateway and the init shim, run on one lab. */
#include <dlfcn.h>
#include <mpi.h>
#include <stdio.h>
#include <time.h>

enum { CALLS = 2000000, BATCHES = 15 };

static double now(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return t.tv_sec + t.tv_nsec * 1e-9;
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    void* mpich = dlopen("libmpich.so.12", RTLD_NOW | RTLD_NOLOAD);
    int (*directRank)(MPI_Comm, int*) = mpich ? (int (*)(MPI_Comm, int*))dlsym(mpich, "MPI_Comm_rank") : NULL;
    double (*directWtime)(void) = mpich ? (double (*)(void))dlsym(mpich, "MPI_Wtime") : NULL;
    if (!directRank || !directWtime) {
        fprintf(stderr, "MPICH is not loaded in this process\n");
        return 1;
    }
    double best[4] = {1e9, 1e9, 1e9, 1e9}, sink = 0.0;
    int rank = 0;
    for (int batch = 0; batch < BATCHES; ++batch) {
        double t = now();
        for (int i = 0; i < CALLS; ++i) MPI_Comm_rank(MPI_COMM_WORLD, &rank), sink += rank;
        double through = now() - t;
        t = now();
        for (int i = 0; i < CALLS; ++i) directRank(MPI_COMM_WORLD, &rank), sink += rank;
        double direct = now() - t;
        t = now();
        for (int i = 0; i < CALLS; ++i) sink += MPI_Wtime();
        double throughWtime = now() - t;
        t = now();
        for (int i = 0; i < CALLS; ++i) sink += directWtime();
        double directWtimeTime = now() - t;
        const double times[4] = {through, direct, throughWtime, directWtimeTime};
        for (int k = 0; k < 4; ++k)
            if (times[k] < best[k]) best[k] = times[k];
    }
    const double ns = 1e9 / CALLS;
    printf("%-14s %12s %12s %10s\n", "call", "direct_ns", "gateway_ns", "extra_ns");
    printf("%-14s %12.2f %12.2f %10.2f\n", "MPI_Comm_rank", best[1] * ns, best[0] * ns, (best[0] - best[1]) * ns);
    printf("%-14s %12.2f %12.2f %10.2f\n", "MPI_Wtime", best[3] * ns, best[2] * ns, (best[2] - best[3]) * ns);
    if (sink == 42.0) printf("\n");
    dlclose(mpich);
    MPI_Finalize();
    return 0;
}
