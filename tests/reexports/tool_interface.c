/* The tool interface, which MPI allows before MPI itself: MPI_T_init_thread
 * ahead of MPI_Init, its variables counted and read before and after MPI_Init,
 * and MPI_T_finalize once MPI is finalised. Any number of ranks. */
#include <string.h>

#include "conformance.h"

int main(int argc, char** argv) {
    int provided = -1, cvars = -1, pvars = -1, categories = -1;
    /* Before MPI_Init: counted once MPI is up. */
    int before = 0;
    if (MPI_T_init_thread(MPI_THREAD_SINGLE, &provided) != MPI_SUCCESS) ++before;
    if (provided < MPI_THREAD_SINGLE || provided > MPI_THREAD_MULTIPLE) ++before;
    if (MPI_T_cvar_get_num(&cvars) != MPI_SUCCESS || cvars <= 0) ++before;
    /* A control variable's description and value are readable already. */
    char name[256], desc[1024];
    int nameLength = sizeof name, descLength = sizeof desc, verbosity = 0, bind = 0, scope = 0;
    MPI_Datatype type = MPI_DATATYPE_NULL;
    MPI_T_enum enumType = MPI_T_ENUM_NULL;
    if (cvars > 0 && MPI_T_cvar_get_info(0, name, &nameLength, &verbosity, &type, &enumType, desc, &descLength, &bind,
                                         &scope) != MPI_SUCCESS)
        ++before;
    if (cvars > 0 && (nameLength <= 0 || strlen(name) == 0)) ++before;

    MPI_Init(&argc, &argv);
    errs += before;
    int again = -1;
    MPI_OK(MPI_T_cvar_get_num(&again));
    CHECK(again >= cvars && again > 0);
    MPI_OK(MPI_T_pvar_get_num(&pvars));
    CHECK(pvars >= 0);
    MPI_OK(MPI_T_category_get_num(&categories));
    CHECK(categories >= 0);
    /* A second initialisation of the tool interface is counted, not refused. */
    int second = -1;
    MPI_OK(MPI_T_init_thread(MPI_THREAD_SINGLE, &second));
    MPI_OK(MPI_T_finalize());

    int all = 0;
    MPI_Allreduce(&errs, &all, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD);
    const int rank = worldRank();
    MPI_T_finalize();
    MPI_Finalize();
    if (rank == 0) {
        if (all == 0)
            printf(" No Errors\n");
        else
            printf(" Found %d errors\n", all);
        fflush(stdout);
    }
    return all == 0 ? 0 : 1;
}
