/* Status helpers and the environment: counts and elements (also _x),
 * setting elements and cancellation in a status, generalized requests,
 * request status without completion, Fortran status conversion, clocks,
 * processor name, versions, memory allocation, address arithmetic,
 * MPI_Pcontrol and the tool information interface. Any number of ranks. */
#include <string.h>

#include "conformance.h"

static int queried = 0, freed = 0;

static int queryRequest(void* extra, MPI_Status* status) {
    ++queried;
    MPI_Status_set_elements(status, MPI_INT, *(int*)extra);
    MPI_Status_set_cancelled(status, 0);
    status->MPI_SOURCE = MPI_UNDEFINED;
    status->MPI_TAG = MPI_UNDEFINED;
    return MPI_SUCCESS;
}

static int freeRequest(void* extra) {
    (void)extra;
    ++freed;
    return MPI_SUCCESS;
}

static int cancelRequest(void* extra, int complete) {
    (void)extra, (void)complete;
    return MPI_SUCCESS;
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    const int rank = worldRank(), size = worldSize();

    /* Elements and counts set in a status by hand. */
    MPI_Status status;
    int count = -1;
    MPI_Count countX = -1;
    MPI_OK(MPI_Status_set_elements(&status, MPI_DOUBLE, 3));
    MPI_OK(MPI_Get_count(&status, MPI_DOUBLE, &count));
    CHECK(count == 3);
    MPI_OK(MPI_Status_set_elements_x(&status, MPI_INT, (MPI_Count)5));
    MPI_OK(MPI_Get_elements_x(&status, MPI_INT, &countX));
    CHECK(countX == 5);
    MPI_Datatype pair;
    MPI_Type_contiguous(2, MPI_INT, &pair);
    MPI_Type_commit(&pair);
    MPI_OK(MPI_Get_count(&status, pair, &count));
    CHECK(count == MPI_UNDEFINED); /* 5 ints are no whole number of pairs */
    MPI_OK(MPI_Get_elements(&status, pair, &count));
    CHECK(count == 5);
    MPI_Type_free(&pair);
    int cancelled = -1;
    MPI_OK(MPI_Status_set_cancelled(&status, 1));
    MPI_OK(MPI_Test_cancelled(&status, &cancelled));
    CHECK(cancelled == 1);

    /* Fortran statuses convert both ways. */
    MPI_Fint fortran[MPI_F_STATUS_SIZE];
    MPI_Status back;
    status.MPI_SOURCE = 3;
    status.MPI_TAG = 44;
    MPI_OK(MPI_Status_c2f(&status, fortran));
    MPI_OK(MPI_Status_f2c(fortran, &back));
    CHECK(back.MPI_SOURCE == 3 && back.MPI_TAG == 44);

    /* A generalized request completed by the program. */
    int elements = 7, flag = -1;
    MPI_Request request;
    MPI_OK(MPI_Grequest_start(queryRequest, freeRequest, cancelRequest, &elements, &request));
    MPI_OK(MPI_Request_get_status(request, &flag, &status));
    CHECK(!flag && request != MPI_REQUEST_NULL);
    MPI_OK(MPI_Grequest_complete(request));
    MPI_OK(MPI_Request_get_status(request, &flag, &status));
    CHECK(flag && request != MPI_REQUEST_NULL); /* not freed by the query */
    MPI_OK(MPI_Wait(&request, &status));
    MPI_OK(MPI_Get_elements(&status, MPI_INT, &count));
    CHECK(count == 7 && queried >= 1 && freed == 1 && request == MPI_REQUEST_NULL);

    /* Clocks, names, versions. */
    const double start = MPI_Wtime();
    CHECK(MPI_Wtick() > 0.0 && MPI_Wtick() < 1.0);
    CHECK(MPI_Wtime() >= start);
    char name[MPI_MAX_PROCESSOR_NAME];
    int length = -1;
    MPI_OK(MPI_Get_processor_name(name, &length));
    CHECK(length > 0 && length == (int)strlen(name));
    int version = -1, subversion = -1;
    MPI_OK(MPI_Get_version(&version, &subversion));
    CHECK(isMpiVersion(version, subversion));
    char library[MPI_MAX_LIBRARY_VERSION_STRING];
    MPI_OK(MPI_Get_library_version(library, &length));
    CHECK(length > 0 && strstr(library, "MPICH") != NULL);
    int flagInit = 0, flagFinal = 1, provided = -1, main = 0;
    MPI_OK(MPI_Initialized(&flagInit));
    MPI_OK(MPI_Finalized(&flagFinal));
    CHECK(flagInit == 1 && flagFinal == 0);
    MPI_OK(MPI_Query_thread(&provided));
    MPI_OK(MPI_Is_thread_main(&main));
    CHECK(provided >= MPI_THREAD_SINGLE && main == 1);

    /* Memory and addresses. */
    double* memory = NULL;
    MPI_OK(MPI_Alloc_mem(16 * sizeof(double), MPI_INFO_NULL, &memory));
    memory[15] = 1.5;
    MPI_Aint first = 0, last = 0, old = 0;
    MPI_OK(MPI_Get_address(&memory[0], &first));
    MPI_OK(MPI_Get_address(&memory[15], &last));
    MPI_OK(MPI_Address(&memory[15], &old));
    CHECK(MPI_Aint_diff(last, first) == 15 * (MPI_Aint)sizeof(double) && old == last);
    CHECK(MPI_Aint_add(first, 15 * sizeof(double)) == last);
    MPI_OK(MPI_Free_mem(memory));

    MPI_OK(MPI_Pcontrol(1));
    MPI_OK(MPI_Pcontrol(0, "ignored"));

    /* The tool information interface: initialised and finalised by the
     * program, variables enumerated. */
    int toolProvided = -1, cvars = -1, pvars = -1, categories = -1;
    MPI_OK(MPI_T_init_thread(MPI_THREAD_SINGLE, &toolProvided));
    MPI_OK(MPI_T_cvar_get_num(&cvars));
    MPI_OK(MPI_T_pvar_get_num(&pvars));
    MPI_OK(MPI_T_category_get_num(&categories));
    CHECK(cvars > 0 && pvars >= 0 && categories >= 0);
    char cvarName[256], description[1024];
    int nameLength = sizeof cvarName, descriptionLength = sizeof description, verbosity, binding, scope;
    MPI_Datatype type;
    MPI_T_enum enumType;
    MPI_OK(MPI_T_cvar_get_info(0, cvarName, &nameLength, &verbosity, &type, &enumType, description, &descriptionLength,
                               &binding, &scope));
    int index = -1;
    MPI_OK(MPI_T_cvar_get_index(cvarName, &index));
    CHECK(index == 0);
    MPI_OK(MPI_T_finalize());

    /* Every rank got here. */
    int ranks = 0, one = 1;
    MPI_OK(MPI_Allreduce(&one, &ranks, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    CHECK(ranks == size);
    (void)rank;
    return finish();
}
