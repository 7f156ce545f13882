/* Nonblocking collectives: several outstanding at once on one communicator,
 * completed together, each with the result of its blocking counterpart. Any
 * number of ranks. */
#include <stdlib.h>

#include "conformance.h"

/* Starts one batch of collectives together and completes them with a single test loop, then starts
   a second batch and waits for its requests in turn. Inputs are simple functions of the rank, so
   each rank can work out its expected results alone. Buffers belong to MPI from the start of an
   operation to its completion, so results are read only after that. The second batch reuses the
   arrays and request slots of the first. */
enum { OPS = 11 };

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    const int rank = worldRank(), size = worldSize();
    MPI_Request requests[OPS];
    int bcast = rank == 0 ? 77 : -1, sum = -1, reduced = -1, scan = -1, exscan = -1, block = -1, scattered = -1;
    int mine = rank + 1;
    int* gathered = calloc(size, sizeof(int));
    int* allgathered = calloc(size, sizeof(int));
    int* toScatter = calloc(size, sizeof(int));
    int* sendAll = calloc(size, sizeof(int));
    int* recvAll = calloc(size, sizeof(int));
    int* blockSend = calloc(size, sizeof(int));
    for (int i = 0; i < size; ++i) {
        toScatter[i] = 500 + i;
        sendAll[i] = rank * 100 + i;
        blockSend[i] = i;
    }

    /* Collectives carry no tags and are matched by the order of the calls, so every rank must
       start them in this same sequence. */
    MPI_OK(MPI_Ibarrier(MPI_COMM_WORLD, &requests[0]));
    MPI_OK(MPI_Ibcast(&bcast, 1, MPI_INT, 0, MPI_COMM_WORLD, &requests[1]));
    MPI_OK(MPI_Iallreduce(&mine, &sum, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &requests[2]));
    MPI_OK(MPI_Ireduce(&mine, &reduced, 1, MPI_INT, MPI_MAX, size - 1, MPI_COMM_WORLD, &requests[3]));
    MPI_OK(MPI_Igather(&mine, 1, MPI_INT, gathered, 1, MPI_INT, 0, MPI_COMM_WORLD, &requests[4]));
    MPI_OK(MPI_Iscatter(toScatter, 1, MPI_INT, &scattered, 1, MPI_INT, 0, MPI_COMM_WORLD, &requests[5]));
    MPI_OK(MPI_Iallgather(&mine, 1, MPI_INT, allgathered, 1, MPI_INT, MPI_COMM_WORLD, &requests[6]));
    MPI_OK(MPI_Ialltoall(sendAll, 1, MPI_INT, recvAll, 1, MPI_INT, MPI_COMM_WORLD, &requests[7]));
    MPI_OK(MPI_Iscan(&mine, &scan, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &requests[8]));
    MPI_OK(MPI_Iexscan(&mine, &exscan, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &requests[9]));
    /* Each rank offers i for rank i, so a rank receives its own number added size times. */
    MPI_OK(MPI_Ireduce_scatter_block(blockSend, &block, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &requests[10]));

    /* Test until everything is done, then the requests are null. */
    int flag = 0;
    while (!flag) MPI_OK(MPI_Testall(OPS, requests, &flag, MPI_STATUSES_IGNORE));
    for (int i = 0; i < OPS; ++i) CHECK(requests[i] == MPI_REQUEST_NULL);

    CHECK(bcast == 77);
    CHECK(sum == size * (size + 1) / 2);
    /* The result exists only at the root, which is the last rank here. The largest contribution is
       size. */
    if (rank == size - 1) CHECK(reduced == size);
    if (rank == 0)
        for (int i = 0; i < size; ++i) CHECK(gathered[i] == i + 1);
    CHECK(scattered == 500 + rank);
    for (int i = 0; i < size; ++i) CHECK(allgathered[i] == i + 1);
    /* Rank i put i * 100 + rank in the slot meant for this rank. */
    for (int i = 0; i < size; ++i) CHECK(recvAll[i] == i * 100 + rank);
    /* Sum of 1 to rank + 1: rank 2 gets 1 + 2 + 3 = 6, which is 3 * 4 / 2. */
    CHECK(scan == (rank + 1) * (rank + 2) / 2);
    /* Rank 0 has no ranks before it, and MPI leaves its result undefined. */
    if (rank > 0) CHECK(exscan == rank * (rank + 1) / 2);
    CHECK(block == rank * size);

    /* The v forms, completed by Wait one by one. */
    int* counts = calloc(size, sizeof(int));
    int* displs = calloc(size, sizeof(int));
    for (int i = 0; i < size; ++i) {
        counts[i] = 1;
        /* Reverses the order: with 4 ranks, the item of rank 0 is at index 3 and that of rank 3 at
           index 0. A call that ignored the displacements would be noticed. */
        displs[i] = size - 1 - i;
    }
    MPI_OK(MPI_Igatherv(&mine, 1, MPI_INT, gathered, counts, displs, MPI_INT, 0, MPI_COMM_WORLD, &requests[0]));
    MPI_OK(MPI_Iallgatherv(&mine, 1, MPI_INT, allgathered, counts, displs, MPI_INT, MPI_COMM_WORLD, &requests[1]));
    MPI_OK(MPI_Iscatterv(toScatter, counts, displs, MPI_INT, &scattered, 1, MPI_INT, 0, MPI_COMM_WORLD, &requests[2]));
    MPI_OK(MPI_Ialltoallv(sendAll, counts, displs, MPI_INT, recvAll, counts, displs, MPI_INT, MPI_COMM_WORLD,
                          &requests[3]));
    MPI_OK(MPI_Ireduce_scatter(blockSend, &block, counts, MPI_INT, MPI_SUM, MPI_COMM_WORLD, &requests[4]));
    for (int i = 0; i < 5; ++i) MPI_OK(MPI_Wait(&requests[i], MPI_STATUS_IGNORE));
    if (rank == 0)
        for (int i = 0; i < size; ++i) CHECK(gathered[size - 1 - i] == i + 1);
    for (int i = 0; i < size; ++i) CHECK(allgathered[size - 1 - i] == i + 1);
    CHECK(scattered == 500 + size - 1 - rank);
    /* Both sides are reversed: rank i sends its element size - 1 - rank, and it is stored at size
       - 1 - i. */
    for (int i = 0; i < size; ++i) CHECK(recvAll[size - 1 - i] == i * 100 + size - 1 - rank);
    CHECK(block == rank * size);

    /* The buffers may go only now, since every request that used them has completed. */
    free(gathered);
    free(allgathered);
    free(toScatter);
    free(sendAll);
    free(recvAll);
    free(blockSend);
    free(counts);
    free(displs);
    return finish();
}
