/* MPI-IO: a shared file opened collectively, written with explicit offsets
 * and through a file view, read back individually, collectively and through
 * the shared and individual file pointers; sizes, positions, atomicity,
 * info, group, amode, and deletion. Any number of ranks. */
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "conformance.h"

enum { N = 16 };

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    const int rank = worldRank(), size = worldSize();
    /* One name for all ranks, chosen by rank 0. */
    char path[64];
    if (rank == 0) snprintf(path, sizeof path, "/tmp/qvmpi-io-%ld.dat", (long)getpid());
    MPI_Bcast(path, sizeof path, MPI_CHAR, 0, MPI_COMM_WORLD);

    MPI_File file;
    MPI_OK(MPI_File_open(MPI_COMM_WORLD, path, MPI_MODE_CREATE | MPI_MODE_RDWR | MPI_MODE_DELETE_ON_CLOSE,
                         MPI_INFO_NULL, &file));
    int amode = 0, atomic = -1;
    MPI_OK(MPI_File_get_amode(file, &amode));
    CHECK(amode & MPI_MODE_RDWR);
    MPI_OK(MPI_File_set_atomicity(file, 1));
    MPI_OK(MPI_File_get_atomicity(file, &atomic));
    CHECK(atomic == 1);
    MPI_Group group;
    int groupSize = -1;
    MPI_OK(MPI_File_get_group(file, &group));
    MPI_Group_size(group, &groupSize);
    CHECK(groupSize == size);
    MPI_Group_free(&group);

    /* Block rank of N ints, written collectively at explicit offsets. */
    int out[N], in[N];
    for (int i = 0; i < N; ++i) out[i] = rank * 1000 + i;
    const MPI_Offset mine = (MPI_Offset)rank * N * sizeof(int);
    MPI_OK(MPI_File_write_at_all(file, mine, out, N, MPI_INT, MPI_STATUS_IGNORE));
    MPI_OK(MPI_File_sync(file));
    MPI_Barrier(MPI_COMM_WORLD);
    MPI_OK(MPI_File_sync(file));
    MPI_Offset bytes = -1;
    MPI_OK(MPI_File_get_size(file, &bytes));
    CHECK(bytes == (MPI_Offset)(size * N * sizeof(int)));

    /* The next rank's block, read individually and nonblocking. */
    const int next = (rank + 1) % size;
    MPI_Status status;
    int count = -1;
    MPI_OK(MPI_File_read_at(file, (MPI_Offset)next * N * sizeof(int), in, N, MPI_INT, &status));
    MPI_Get_count(&status, MPI_INT, &count);
    CHECK(count == N && in[0] == next * 1000 && in[N - 1] == next * 1000 + N - 1);
    MPI_Request request;
    memset(in, 0, sizeof in);
    MPI_OK(MPI_File_iread_at(file, mine, in, N, MPI_INT, &request));
    MPI_OK(MPI_Wait(&request, MPI_STATUS_IGNORE));
    CHECK(memcmp(in, out, sizeof in) == 0);

    /* A view of every size-th int, starting at int `rank`. */
    MPI_Datatype strided, resized;
    MPI_Type_vector(1, 1, size, MPI_INT, &strided);
    MPI_Type_create_resized(strided, 0, size * sizeof(int), &resized);
    MPI_Type_commit(&resized);
    MPI_OK(MPI_File_set_view(file, rank * sizeof(int), MPI_INT, resized, "native", MPI_INFO_NULL));
    MPI_Offset position = -1;
    memset(in, 0, sizeof in);
    MPI_OK(MPI_File_read_all(file, in, N, MPI_INT, MPI_STATUS_IGNORE));
    MPI_OK(MPI_File_get_position(file, &position));
    CHECK(position == N);
    /* Int j*size+rank of the file lies in block (j*size+rank)/N at index (j*size+rank)%N. */
    for (int j = 0; j < N; ++j) {
        const int flat = j * size + rank;
        CHECK(in[j] == (flat / N) * 1000 + flat % N);
    }
    MPI_Datatype etype, filetype;
    char representation[MPI_MAX_DATAREP_STRING];
    MPI_Offset displacement = -1, byteOffset = -1;
    MPI_OK(MPI_File_get_view(file, &displacement, &etype, &filetype, representation));
    CHECK(displacement == (MPI_Offset)(rank * sizeof(int)) && etype == MPI_INT &&
          strcmp(representation, "native") == 0);
    MPI_Type_free(&filetype);
    MPI_OK(MPI_File_get_byte_offset(file, 1, &byteOffset));
    CHECK(byteOffset == (MPI_Offset)((rank + size) * sizeof(int)));
    MPI_OK(MPI_File_seek(file, 0, MPI_SEEK_SET));
    MPI_OK(MPI_File_read(file, in, 1, MPI_INT, MPI_STATUS_IGNORE));
    CHECK(in[0] == rank);
    MPI_Type_free(&strided);
    MPI_Type_free(&resized);

    /* The shared file pointer: in rank order, each appends one int. */
    MPI_OK(MPI_File_set_view(file, 0, MPI_INT, MPI_INT, "native", MPI_INFO_NULL));
    MPI_OK(MPI_File_seek_shared(file, (MPI_Offset)size * N, MPI_SEEK_SET));
    MPI_OK(MPI_File_write_ordered(file, &rank, 1, MPI_INT, MPI_STATUS_IGNORE));
    MPI_OK(MPI_File_get_position_shared(file, &position));
    CHECK(position == (MPI_Offset)size * N + size);
    int appended = -1;
    MPI_OK(MPI_File_read_at_all(file, (MPI_Offset)size * N + rank, &appended, 1, MPI_INT, MPI_STATUS_IGNORE));
    CHECK(appended == rank);

    MPI_Info info;
    MPI_OK(MPI_File_get_info(file, &info));
    MPI_Info_free(&info);
    MPI_Fint handle = MPI_File_c2f(file);
    CHECK(MPI_File_f2c(handle) == file);
    MPI_OK(MPI_File_close(&file));
    CHECK(file == MPI_FILE_NULL);
    MPI_Barrier(MPI_COMM_WORLD);
    CHECK(access(path, F_OK) != 0); /* deleted on close */
    return finish();
}
