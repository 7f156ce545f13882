/* Shared by the conformance programs: checks that count failures, and the
 * closing report. Each program prints " No Errors" on rank 0 when no check
 * failed on any rank, and " Found N errors" otherwise. */
#ifndef QVMPI_TESTS_REEXPORTS_CONFORMANCE_H
#define QVMPI_TESTS_REEXPORTS_CONFORMANCE_H

#include <mpi.h>
#include <stdio.h>
#include <stdlib.h>

static int errs = 0;

#define CHECK(cond)                                                                  \
    do {                                                                             \
        if (!(cond)) {                                                               \
            ++errs;                                                                  \
            fprintf(stderr, "%s:%d: check failed: %s\n", __FILE__, __LINE__, #cond); \
        }                                                                            \
    } while (0)

/* An MPI call that must succeed. */
#define MPI_OK(call) CHECK((call) == MPI_SUCCESS)

/* Whether version.subversion is the MPI's: the headers' version, or the one
 * a test entry on another MPI names in QVMPI_TEST_MPI_VERSION ("4.1"). */
static inline int isMpiVersion(int version, int subversion) {
    int otherVersion = -1, otherSubversion = -1;
    const char* other = getenv("QVMPI_TEST_MPI_VERSION");
    if (other && sscanf(other, "%d.%d", &otherVersion, &otherSubversion) == 2)
        return version == otherVersion && subversion == otherSubversion;
    return version == MPI_VERSION && subversion == MPI_SUBVERSION;
}

static inline int worldRank(void) {
    int rank = -1;
    MPI_Comm_rank(MPI_COMM_WORLD, &rank);
    return rank;
}

static inline int worldSize(void) {
    int size = -1;
    MPI_Comm_size(MPI_COMM_WORLD, &size);
    return size;
}

/* Sums the failures of every rank, reports them on rank 0, finalises MPI and
 * gives the exit status of the program. */
static inline int finish(void) {
    int all = 0;
    MPI_Allreduce(&errs, &all, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    if (worldRank() == 0) {
        if (all == 0)
            printf(" No Errors\n");
        else
            printf(" Found %d errors\n", all);
        fflush(stdout);
    }
    MPI_Finalize();
    return all == 0 ? 0 : 1;
}

#endif
