/* The idiom of a module that shares MPI with its host: ask MPI_Initialized
 * and initialise only when nobody has; the queries MPI allows before
 * initialisation and after finalisation answer. Any number of ranks. */
#include <string.h>

#include "conformance.h"

int main(int argc, char** argv) {
    int initialized = -1, finalized = -1, version = -1, subversion = -1, length = -1;
    char library[MPI_MAX_LIBRARY_VERSION_STRING];
    /* Before initialisation: counted after MPI_Init. */
    int before = 0;
    if (MPI_Initialized(&initialized) != MPI_SUCCESS || initialized != 0) ++before;
    if (MPI_Finalized(&finalized) != MPI_SUCCESS || finalized != 0) ++before;
    /* Before initialisation the gateway answers its headers' version, an MPI
     * library its own. */
    if (MPI_Get_version(&version, &subversion) != MPI_SUCCESS ||
        !((version == MPI_VERSION && subversion == MPI_SUBVERSION) || isMpiVersion(version, subversion)))
        ++before;
    if (MPI_Get_library_version(library, &length) != MPI_SUCCESS || length <= 0 || length != (int)strlen(library))
        ++before;

    if (!initialized) MPI_Init(&argc, &argv);
    errs += before;
    MPI_OK(MPI_Initialized(&initialized));
    MPI_OK(MPI_Finalized(&finalized));
    CHECK(initialized == 1 && finalized == 0);

    /* After finalisation the report is printed by rank 0 alone. */
    int all = 0;
    MPI_Allreduce(&errs, &all, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    const int rank = worldRank();
    MPI_Finalize();
    initialized = finalized = -1;
    if (MPI_Initialized(&initialized) != MPI_SUCCESS || initialized != 1) ++all;
    if (MPI_Finalized(&finalized) != MPI_SUCCESS || finalized != 1) ++all;
    if (MPI_Get_version(&version, &subversion) != MPI_SUCCESS || version != MPI_VERSION) ++all;
    if (all) fprintf(stderr, "rank %d: %d errors\n", rank, all);
    if (rank == 0 && all == 0) printf(" No Errors\n");
    return all == 0 ? 0 : 1;
}
