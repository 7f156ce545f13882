/* Blocking collectives: barrier, broadcast, gathers and scatters (also the
 * v and w forms), all-to-all, reductions with predefined and user operations,
 * reduce-scatter, scans and the local reduction. Any number of ranks. */
#include <stdlib.h>
#include <string.h>

#include "conformance.h"

/* Element-wise maximum of absolute values: commutative. */
static void absMax(void* in, void* inout, int* len, MPI_Datatype* type) {
    (void)type;
    const int* a = in;
    int* b = inout;
    /* MPI calls this with inout = in op inout, so the result replaces b. It is never negative for
       values such as -3 and 2, which give 3. */
    for (int i = 0; i < *len; ++i) {
        const int x = abs(a[i]), y = abs(b[i]);
        b[i] = x > y ? x : y;
    }
}

/* 2x2 integer matrix product, in order: not commutative. */
static void matrixProduct(void* in, void* inout, int* len, MPI_Datatype* type) {
    (void)type;
    const int* a = in;
    int* b = inout;
    /* *len counts elements of the datatype, not ints. One element is a whole matrix of four ints,
       so both pointers advance by 4 for each. */
    for (int k = 0; k < *len; ++k, a += 4, b += 4) {
        /* The product goes to a temporary first, since each entry of b is used in two of the sums.
           Here a is the left operand and b the right one. */
        const int c[4] = {a[0] * b[0] + a[1] * b[2], a[0] * b[1] + a[1] * b[3], a[2] * b[0] + a[3] * b[2],
                          a[2] * b[1] + a[3] * b[3]};
        memcpy(b, c, sizeof c);
    }
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    const int rank = worldRank(), size = worldSize();
    int* all = calloc(size * size, sizeof(int));
    int* counts = calloc(size, sizeof(int));
    int* displs = calloc(size, sizeof(int));
    int* rcounts = calloc(size, sizeof(int));
    int* rdispls = calloc(size, sizeof(int));
    MPI_Datatype* types = calloc(size, sizeof(MPI_Datatype));

    MPI_OK(MPI_Barrier(MPI_COMM_WORLD));

    for (int root = 0; root < size; ++root) {
        /* Ranks other than the root start from -1, so a broadcast that delivers nothing fails the
           check. */
        int value = rank == root ? 1000 + root : -1;
        MPI_OK(MPI_Bcast(&value, 1, MPI_INT, root, MPI_COMM_WORLD));
        CHECK(value == 1000 + root);
    }

    /* Gather and scatter, plain and with rank-dependent counts. */
    int mine = rank * 3 + 1;
    /* Only the last rank receives into all. The scatter below uses the same root and sends these
       values back, so each rank must get its own mine again. */
    MPI_OK(MPI_Gather(&mine, 1, MPI_INT, all, 1, MPI_INT, size - 1, MPI_COMM_WORLD));
    if (rank == size - 1)
        for (int i = 0; i < size; ++i) CHECK(all[i] == i * 3 + 1);
    int got = -1;
    MPI_OK(MPI_Scatter(all, 1, MPI_INT, &got, 1, MPI_INT, size - 1, MPI_COMM_WORLD));
    CHECK(got == mine);

    /* Rank i contributes i + 1 elements and displs is the running total before it: 3 ranks give
       counts 1, 2, 3, displs 0, 1, 3 and total 6. */
    int total = 0;
    for (int i = 0; i < size; ++i) {
        counts[i] = i + 1;
        displs[i] = total;
        total += i + 1;
    }
    int* mineV = malloc((rank + 1) * sizeof(int));
    for (int i = 0; i <= rank; ++i) mineV[i] = rank * 100 + i;
    int* gathered = malloc(total * sizeof(int));
    MPI_OK(MPI_Gatherv(mineV, rank + 1, MPI_INT, gathered, counts, displs, MPI_INT, 0, MPI_COMM_WORLD));
    if (rank == 0)
        for (int i = 0; i < size; ++i)
            for (int j = 0; j <= i; ++j) CHECK(gathered[displs[i] + j] == i * 100 + j);
    /* Cleared so that the values checked next can only come from the scatter of what rank 0
       gathered. */
    memset(mineV, 0, (rank + 1) * sizeof(int));
    MPI_OK(MPI_Scatterv(gathered, counts, displs, MPI_INT, mineV, rank + 1, MPI_INT, 0, MPI_COMM_WORLD));
    for (int i = 0; i <= rank; ++i) CHECK(mineV[i] == rank * 100 + i);
    /* Rank 0 still holds the gathered data, so it is wiped before the same layout is collected on
       all ranks. */
    memset(gathered, 0, total * sizeof(int));
    MPI_OK(MPI_Allgatherv(mineV, rank + 1, MPI_INT, gathered, counts, displs, MPI_INT, MPI_COMM_WORLD));
    /* Checks the last element of each block, which a wrong count or displacement would miss or
       shift. */
    for (int i = 0; i < size; ++i) CHECK(gathered[displs[i] + i] == i * 100 + i);
    MPI_OK(MPI_Allgather(&mine, 1, MPI_INT, all, 1, MPI_INT, MPI_COMM_WORLD));
    for (int i = 0; i < size; ++i) CHECK(all[i] == i * 3 + 1);

    /* All-to-all: element j of rank i goes to rank j. */
    int* send = malloc(size * size * sizeof(int));
    /* The value encodes the sender and the index, so a received number shows where it came from:
       2003 is element 3 of rank 2. */
    for (int j = 0; j < size * size; ++j) send[j] = rank * 1000 + j;
    MPI_OK(MPI_Alltoall(send, 1, MPI_INT, all, 1, MPI_INT, MPI_COMM_WORLD));
    for (int i = 0; i < size; ++i) CHECK(all[i] == i * 1000 + rank);
    for (int i = 0; i < size; ++i) {
        counts[i] = 1;
        displs[i] = i * size; /* every size-th element */
        rcounts[i] = 1;
        rdispls[i] = size - 1 - i; /* reversed */
    }
    /* Rank i is sent element i * size and its own data lands at size - 1 - i. With 3 ranks, rank 1
       gets 2 * 1000 + 1 * 3 = 2003 from rank 2, at index 0. */
    MPI_OK(MPI_Alltoallv(send, counts, displs, MPI_INT, all, rcounts, rdispls, MPI_INT, MPI_COMM_WORLD));
    for (int i = 0; i < size; ++i) CHECK(all[size - 1 - i] == i * 1000 + rank * size);
    /* Alltoallw: byte displacements and a type per peer. */
    for (int i = 0; i < size; ++i) {
        /* These displacements are in bytes, unlike those of MPI_Alltoallv. The counts of 1 set
           above still apply, so the outcome equals the plain all-to-all. */
        displs[i] = i * (int)sizeof(int);
        rdispls[i] = i * (int)sizeof(int);
        types[i] = MPI_INT;
    }
    memset(all, 0, size * sizeof(int));
    MPI_OK(MPI_Alltoallw(send, counts, displs, types, all, rcounts, rdispls, types, MPI_COMM_WORLD));
    for (int i = 0; i < size; ++i) CHECK(all[i] == i * 1000 + rank);

    /* Reductions. */
    int sum = -1, prod = -1, maxloc[2] = {0, 0}, pair[2] = {rank % 2 ? -rank : rank, rank};
    MPI_OK(MPI_Reduce(&mine, &sum, 1, MPI_INT, MPI_SUM, 0, MPI_COMM_WORLD));
    /* The sum of 3r + 1 over the ranks: 4 ranks give 1 + 4 + 7 + 10 = 22. */
    if (rank == 0) CHECK(sum == 3 * size * (size - 1) / 2 + size);
    /* prod receives a maximum here, which is the last rank's value of mine. */
    MPI_OK(MPI_Allreduce(&mine, &prod, 1, MPI_INT, MPI_MAX, MPI_COMM_WORLD));
    CHECK(prod == (size - 1) * 3 + 1);
    MPI_OK(MPI_Allreduce(pair, maxloc, 1, MPI_2INT, MPI_MINLOC, MPI_COMM_WORLD));
    const int lowest = size > 1 ? ((size - 1) % 2 ? size - 1 : size - 2) : 0; /* the largest odd rank */
    CHECK(maxloc[0] == -lowest && maxloc[1] == lowest);
    double dsum = 0.0, done = 0.5;
    MPI_OK(MPI_Allreduce(&done, &dsum, 1, MPI_DOUBLE, MPI_SUM, MPI_COMM_WORLD));
    /* Multiples of 0.5 are exact in binary floating point, so comparing with == is sound. */
    CHECK(dsum == 0.5 * size);
    int inPlace = 1 << rank;
    /* With MPI_IN_PLACE the input is read from the receive buffer. Each rank sets its own bit, so
       4 ranks combine 1, 2, 4 and 8 to 15. */
    MPI_OK(MPI_Allreduce(MPI_IN_PLACE, &inPlace, 1, MPI_INT, MPI_BOR, MPI_COMM_WORLD));
    CHECK(inPlace == (1 << size) - 1);

    MPI_Op op, ordered;
    int commute = -1;
    MPI_OK(MPI_Op_create(absMax, 1, &op));
    MPI_OK(MPI_Op_commutative(op, &commute));
    CHECK(commute == 1);
    int signedValue = rank % 2 ? -rank : rank, absolute = -1;
    MPI_OK(MPI_Allreduce(&signedValue, &absolute, 1, MPI_INT, op, MPI_COMM_WORLD));
    CHECK(absolute == size - 1);
    /* A non-commutative operation is applied in rank order: the product of
     * [[r+1,1],[0,1]] over the ranks, computed here in order, is the result. */
    MPI_Type_contiguous(4, MPI_INT, &types[0]);
    /* The first slot of types now holds the four-int matrix element that matrixProduct expects. It
       must be committed before a reduction may use it. */
    MPI_Type_commit(&types[0]);
    MPI_OK(MPI_Op_create(matrixProduct, 0, &ordered));
    MPI_OK(MPI_Op_commutative(ordered, &commute));
    CHECK(commute == 0);
    int matrix[4] = {rank + 1, 1, 0, 1}, product[4] = {0, 0, 0, 0}, expected[4] = {1, 0, 0, 1};
    /* matrixProduct stores factor * expected in expected, so going from the last rank down puts
       rank 0 leftmost. Three ranks give [[6,4],[0,1]]. The datatype argument is not read, hence
       NULL. */
    for (int r = size - 1; r >= 0; --r) {
        int factor[4] = {r + 1, 1, 0, 1}, one = 1;
        matrixProduct(factor, expected, &one, NULL);
    }
    MPI_OK(MPI_Reduce(matrix, product, 1, types[0], ordered, 0, MPI_COMM_WORLD));
    if (rank == 0) CHECK(memcmp(product, expected, sizeof product) == 0);
    /* The local reduction takes inbuf as the left operand. */
    int local[4] = {1, 5, 0, 1};
    memcpy(product, matrix, sizeof matrix);
    MPI_OK(MPI_Reduce_local(local, product, 1, types[0], ordered));
    /* [[1,5],[0,1]] times [[rank+1,1],[0,1]] has 1 + 5 = 6 at the top right. With the operands
       swapped, rank 1 would get 2 * 5 + 1 = 11. */
    CHECK(product[0] == rank + 1 && product[1] == 6);
    /* absolute still holds size - 1 from the reduction with op, and signedValue is added to it. */
    MPI_OK(MPI_Reduce_local(&signedValue, &absolute, 1, MPI_INT, MPI_SUM));
    CHECK(absolute == size - 1 + signedValue);
    MPI_Type_free(&types[0]);
    MPI_OK(MPI_Op_free(&op));
    MPI_OK(MPI_Op_free(&ordered));
    CHECK(op == MPI_OP_NULL);

    /* Reduce-scatter: rank i gets the sum over ranks of element i. */
    for (int i = 0; i < size; ++i) {
        /* Element i sums to size * (size - 1) / 2 + size * i over the ranks; with 4 ranks, rank 2
           gets 6 + 8 = 14. */
        send[i] = rank + i;
        counts[i] = 1;
    }
    got = -1;
    MPI_OK(MPI_Reduce_scatter(send, &got, counts, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    CHECK(got == size * (size - 1) / 2 + size * rank);
    /* Reset so that the block form must write the result itself. It matches the previous one
       because every count there was 1. */
    got = -1;
    MPI_OK(MPI_Reduce_scatter_block(send, &got, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    CHECK(got == size * (size - 1) / 2 + size * rank);

    /* Scans. */
    int one = rank + 1, prefix = -1;
    MPI_OK(MPI_Scan(&one, &prefix, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    /* The scan includes the caller's own value: rank 2 gets 1 + 2 + 3 = 6. */
    CHECK(prefix == (rank + 1) * (rank + 2) / 2);
    prefix = -1;
    MPI_OK(MPI_Exscan(&one, &prefix, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    /* MPI_Exscan leaves rank 0's receive buffer undefined, so only later ranks check it. Rank 2
       gets 1 + 2 = 3, without its own value. */
    if (rank > 0) CHECK(prefix == rank * (rank + 1) / 2);

    free(all);
    free(counts);
    free(displs);
    free(rcounts);
    free(rdispls);
    free(types);
    free(mineV);
    free(gathered);
    free(send);
    return finish();
}
