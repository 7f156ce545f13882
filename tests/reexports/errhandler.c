/* Error handlers and error codes: MPI_ERRORS_RETURN on a communicator, the
 * error classes of failed calls, error strings, user error classes, codes
 * and strings, user handlers on communicators and windows called by MPI and
 * by the program, and the file error handler. Any number of ranks. */
#include <string.h>

#include "conformance.h"

static int commCalls = 0, lastCommCode = 0, winCalls = 0, fileCalls = 0;

static void onCommError(MPI_Comm* comm, int* code, ...) {
    (void)comm;
    ++commCalls;
    lastCommCode = *code;
}

static void onWinError(MPI_Win* win, int* code, ...) {
    (void)win, (void)code;
    ++winCalls;
}

static void onFileError(MPI_File* file, int* code, ...) {
    (void)file, (void)code;
    ++fileCalls;
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    const int size = worldSize();
    MPI_Comm comm;
    MPI_OK(MPI_Comm_dup(MPI_COMM_WORLD, &comm));
    MPI_OK(MPI_Comm_set_errhandler(comm, MPI_ERRORS_RETURN));
    MPI_Errhandler handler;
    MPI_OK(MPI_Comm_get_errhandler(comm, &handler));
    CHECK(handler == MPI_ERRORS_RETURN);

    /* Failing calls return codes of the right class. */
    int value = 0, errorClass = -1;
    int code = MPI_Send(&value, 1, MPI_INT, size, 0, comm);
    CHECK(code != MPI_SUCCESS);
    MPI_OK(MPI_Error_class(code, &errorClass));
    CHECK(errorClass == MPI_ERR_RANK);
    code = MPI_Send(&value, -1, MPI_INT, 0, 0, comm);
    MPI_OK(MPI_Error_class(code, &errorClass));
    CHECK(errorClass == MPI_ERR_COUNT);
    code = MPI_Send(&value, 1, MPI_DATATYPE_NULL, 0, 0, comm);
    MPI_OK(MPI_Error_class(code, &errorClass));
    CHECK(errorClass == MPI_ERR_TYPE);
    char text[MPI_MAX_ERROR_STRING];
    int length = -1;
    MPI_OK(MPI_Error_string(MPI_ERR_TRUNCATE, text, &length));
    CHECK(length > 0 && length == (int)strlen(text));

    /* User error classes, codes and strings. */
    int userClass = -1, userCode = -1, flag = 0;
    MPI_OK(MPI_Add_error_class(&userClass));
    MPI_OK(MPI_Add_error_code(userClass, &userCode));
    MPI_OK(MPI_Add_error_string(userCode, "qv: a user error"));
    MPI_OK(MPI_Error_string(userCode, text, &length));
    CHECK(strcmp(text, "qv: a user error") == 0);
    MPI_OK(MPI_Error_class(userCode, &errorClass));
    CHECK(errorClass == userClass);
    int* lastUsed = NULL;
    MPI_OK(MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_LASTUSEDCODE, &lastUsed, &flag));
    CHECK(flag && lastUsed != NULL);

    /* A user handler on a communicator: called for failures and on request. */
    MPI_Errhandler commHandler;
    MPI_OK(MPI_Comm_create_errhandler(onCommError, &commHandler));
    MPI_OK(MPI_Comm_set_errhandler(comm, commHandler));
    code = MPI_Recv(&value, 1, MPI_INT, size + 1, 0, comm, MPI_STATUS_IGNORE);
    CHECK(commCalls == 1 && lastCommCode == code);
    MPI_OK(MPI_Comm_call_errhandler(comm, userCode));
    CHECK(commCalls == 2 && lastCommCode == userCode);
    MPI_OK(MPI_Errhandler_free(&commHandler));
    MPI_OK(MPI_Comm_free(&comm)); /* the handler lived on with the communicator */

    /* The same for a window. */
    MPI_Win win;
    int memory = 0;
    MPI_Errhandler winHandler;
    MPI_OK(MPI_Win_create(&memory, sizeof memory, sizeof memory, MPI_INFO_NULL, MPI_COMM_WORLD, &win));
    MPI_OK(MPI_Win_create_errhandler(onWinError, &winHandler));
    MPI_OK(MPI_Win_set_errhandler(win, winHandler));
    MPI_OK(MPI_Win_call_errhandler(win, userCode));
    CHECK(winCalls == 1);
    MPI_Errhandler got;
    MPI_OK(MPI_Win_get_errhandler(win, &got));
    MPI_OK(MPI_Errhandler_free(&got));
    MPI_OK(MPI_Errhandler_free(&winHandler));
    MPI_OK(MPI_Win_free(&win));

    /* Files: the handler of MPI_FILE_NULL is the default for opened files,
     * and MPI_ERRORS_RETURN unless set. */
    MPI_Errhandler fileHandler, previous;
    MPI_OK(MPI_File_get_errhandler(MPI_FILE_NULL, &previous));
    CHECK(previous == MPI_ERRORS_RETURN);
    MPI_OK(MPI_File_create_errhandler(onFileError, &fileHandler));
    MPI_OK(MPI_File_set_errhandler(MPI_FILE_NULL, fileHandler));
    MPI_File file;
    code = MPI_File_open(MPI_COMM_SELF, "/nonexistent-dir/qv-file", MPI_MODE_RDONLY, MPI_INFO_NULL, &file);
    CHECK(code != MPI_SUCCESS && fileCalls == 1);
    MPI_OK(MPI_File_call_errhandler(MPI_FILE_NULL, userCode));
    CHECK(fileCalls == 2);
    MPI_OK(MPI_File_set_errhandler(MPI_FILE_NULL, previous));
    MPI_OK(MPI_Errhandler_free(&fileHandler));

    return finish();
}
