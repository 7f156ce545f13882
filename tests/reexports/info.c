/* Info objects: set, get, lengths, key enumeration in order, overwrite,
 * delete, dup and free; the limits and MPI_INFO_NULL. One rank suffices. */
#include <string.h>

#include "conformance.h"

/* Follows one info object from creation to release, with its contents known at every step, and
   then compares it with a duplicate. The order matters: the duplicate is taken before a key is
   deleted, so that a difference between the two proves them separate. The missing-key error is
   tried last, under a changed error handler. */
int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    MPI_Info info, copy;
    MPI_OK(MPI_Info_create(&info));
    int nkeys = -1, flag = -1, length = -1;
    MPI_OK(MPI_Info_get_nkeys(info, &nkeys));
    CHECK(nkeys == 0);
    const char* keys[3] = {"qv_alpha", "qv_beta", "qv_gamma"};
    const char* values[3] = {"1", "two", "three words"};
    for (int i = 0; i < 3; ++i) MPI_OK(MPI_Info_set(info, keys[i], values[i]));
    MPI_OK(MPI_Info_set(info, "qv_beta", "2")); /* overwrite keeps the position */
    MPI_OK(MPI_Info_get_nkeys(info, &nkeys));
    CHECK(nkeys == 3);
    /* The MPI limits leave out the terminating null in C, hence the extra byte. */
    char key[MPI_MAX_INFO_KEY + 1], value[MPI_MAX_INFO_VAL + 1];
    for (int i = 0; i < 3; ++i) {
        MPI_OK(MPI_Info_get_nthkey(info, i, key));
        CHECK(strcmp(key, keys[i]) == 0);
    }
    MPI_OK(MPI_Info_get_valuelen(info, "qv_gamma", &length, &flag));
    /* "three words" has 11 characters without the terminator. */
    CHECK(flag && length == 11);
    MPI_OK(MPI_Info_get(info, "qv_beta", MPI_MAX_INFO_VAL, value, &flag));
    CHECK(flag && strcmp(value, "2") == 0);
    MPI_OK(MPI_Info_get(info, "qv_gamma", MPI_MAX_INFO_VAL, value, &flag));
    CHECK(flag && strcmp(value, "three words") == 0);
    MPI_OK(MPI_Info_get(info, "qv_missing", MPI_MAX_INFO_VAL, value, &flag));
    /* For a missing key the flag is the answer and the call itself still succeeds, unlike the
       delete below. */
    CHECK(!flag);
    MPI_OK(MPI_Info_get_valuelen(info, "qv_missing", &length, &flag));
    CHECK(!flag);

    MPI_OK(MPI_Info_dup(info, &copy));
    MPI_OK(MPI_Info_delete(info, "qv_alpha"));
    MPI_OK(MPI_Info_get_nkeys(info, &nkeys));
    CHECK(nkeys == 2);
    MPI_OK(MPI_Info_get_nkeys(copy, &nkeys));
    CHECK(nkeys == 3); /* the copy is independent */
    MPI_OK(MPI_Info_get(copy, "qv_alpha", MPI_MAX_INFO_VAL, value, &flag));
    CHECK(flag && strcmp(value, "1") == 0);

    /* Errors are returned on MPI_COMM_WORLD for these checks. */
    MPI_OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_RETURN));
    int errorClass = -1;
    MPI_Error_class(MPI_Info_delete(info, "qv_missing"), &errorClass);
    CHECK(errorClass == MPI_ERR_INFO_NOKEY);
    /* Puts the default back, so that a later MPI error ends the program again. */
    MPI_OK(MPI_Comm_set_errhandler(MPI_COMM_WORLD, MPI_ERRORS_ARE_FATAL));

    MPI_OK(MPI_Info_free(&info));
    MPI_OK(MPI_Info_free(&copy));
    CHECK(info == MPI_INFO_NULL && copy == MPI_INFO_NULL);
    return finish();
}
