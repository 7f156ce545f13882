/* One-sided communication: windows created, allocated, shared and dynamic;
 * fence, post-start-complete-wait, passive target with lock and lock_all;
 * put, get, accumulate, the request-based forms, get_accumulate,
 * fetch_and_op, compare_and_swap, flushes and sync; window names, groups,
 * info and attributes. Any number of ranks >= 2. */
#include <stdlib.h>
#include <string.h>

#include "conformance.h"

/* Runs three groups of one-sided checks in turn, each opening its own windows and freeing them
   before it returns. Ranks pass values derived from their rank to a ring neighbour or to rank 0,
   complete the epoch or flush it, and then compare memory with what the sender's rank predicts.
   Window creation, fences, barriers and frees are collective, so every rank must go through the
   groups in the same order. */
enum { N = 8 };

static void fenceEpochs(int rank, int size) {
    int* base = calloc(N, sizeof(int));
    MPI_Win win;
    MPI_OK(MPI_Win_create(base, N * sizeof(int), sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &win));
    /* Adding size before the modulo keeps left from going negative: rank 0 of 4 gets 3. */
    const int right = (rank + 1) % size, left = (rank + size - 1) % size;
    int values[N], fetched[N];
    for (int i = 0; i < N; ++i) values[i] = rank * 10 + i;

    /* This fence opens the first epoch; the later ones each close an epoch and open the next. What
       a put or get moved may be read only after the fence that follows it. */
    MPI_OK(MPI_Win_fence(0, win));
    MPI_OK(MPI_Put(values, N, MPI_INT, right, 0, N, MPI_INT, win));
    MPI_OK(MPI_Win_fence(0, win));
    for (int i = 0; i < N; ++i) CHECK(base[i] == left * 10 + i);
    /* The right neighbour's base now holds what this rank put there, so the get brings back this
       rank's own values. */
    MPI_OK(MPI_Get(fetched, N, MPI_INT, right, 0, N, MPI_INT, win));
    MPI_OK(MPI_Win_fence(0, win));
    for (int i = 0; i < N; ++i) CHECK(fetched[i] == rank * 10 + i);
    /* Every rank adds 1 to element 0 of rank 0. */
    const int one = 1;
    MPI_OK(MPI_Accumulate(&one, 1, MPI_INT, 0, 0, 1, MPI_INT, MPI_SUM, win));
    MPI_OK(MPI_Win_fence(0, win));
    /* The fence left (size - 1) * 10 in element 0, from the last rank, and each rank then added 1:
       with 4 ranks 30 + 4 = 34. */
    if (rank == 0) CHECK(base[0] == (size - 1) * 10 + size);

    char name[MPI_MAX_OBJECT_NAME];
    int length = -1, flag = 0;
    MPI_OK(MPI_Win_set_name(win, "qv-window"));
    MPI_OK(MPI_Win_get_name(win, name, &length));
    CHECK(strcmp(name, "qv-window") == 0);
    void* attribute = NULL;
    /* For MPI_WIN_BASE the attribute is the base address itself, not a pointer to a variable
       holding it. */
    MPI_OK(MPI_Win_get_attr(win, MPI_WIN_BASE, &attribute, &flag));
    CHECK(flag && attribute == base);
    MPI_Group group;
    int groupSize = -1;
    /* The group is a handle of its own that outlives the window; it is released at the end of the
       function. */
    MPI_OK(MPI_Win_get_group(win, &group));
    MPI_OK(MPI_Group_size(group, &groupSize));
    CHECK(groupSize == size);
    MPI_Info info;
    MPI_OK(MPI_Win_get_info(win, &info));
    MPI_OK(MPI_Info_free(&info));
    /* The window only borrows the calloc'ed memory, so it must be freed before base is. */
    MPI_OK(MPI_Win_free(&win));
    CHECK(win == MPI_WIN_NULL);
    free(base);

    /* Post-start-complete-wait: rank 0 exposes, rank 1 accesses. */
    int exposed[N] = {0};
    /* Creation is collective, so ranks above 1 take part too, although they neither post nor
       start. The array is on the stack and must stay in scope until the window is freed. */
    MPI_OK(MPI_Win_create(exposed, sizeof exposed, sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &win));
    MPI_Group world, peer;
    MPI_OK(MPI_Comm_group(MPI_COMM_WORLD, &world));
    const int other = rank == 0 ? 1 : 0;
    MPI_OK(MPI_Group_incl(world, 1, &other, &peer));
    if (rank == 0) {
        MPI_OK(MPI_Win_post(peer, 0, win));
        /* A true result from MPI_Win_test ends the exposure epoch just as MPI_Win_wait would, so
           the loop stops at the first one and no wait follows. It turns true once rank 1 has
           called MPI_Win_complete. */
        int done = 0;
        while (!done) MPI_OK(MPI_Win_test(win, &done));
        for (int i = 0; i < N; ++i) CHECK(exposed[i] == 10 + i);
    } else if (rank == 1) {
        MPI_OK(MPI_Win_start(peer, 0, win));
        MPI_OK(MPI_Put(values, N, MPI_INT, 0, 0, N, MPI_INT, win));
        MPI_OK(MPI_Win_complete(win));
    }
    MPI_OK(MPI_Group_free(&peer));
    MPI_OK(MPI_Group_free(&world));
    MPI_OK(MPI_Group_free(&group));
    MPI_OK(MPI_Win_free(&win));
}

static void passiveTarget(int rank, int size) {
    int* base = NULL;
    MPI_Win win;
    /* MPI allocates this memory and MPI_Win_free releases it, so base is never passed to free. */
    MPI_OK(MPI_Win_allocate(N * sizeof(int), sizeof(int), MPI_INFO_NULL, MPI_COMM_WORLD, &base, &win));
    /* The allocated memory has no defined content. Each rank clears its own part under a lock, and
       the barrier keeps others from updating it before it is zero. */
    MPI_OK(MPI_Win_lock(MPI_LOCK_EXCLUSIVE, rank, 0, win));
    for (int i = 0; i < N; ++i) base[i] = 0;
    MPI_OK(MPI_Win_unlock(rank, win));
    MPI_OK(MPI_Barrier(MPI_COMM_WORLD));

    /* A counter on rank 0, taken by every rank once: the old values are 0..size-1. */
    const int one = 1;
    int old = -1;
    /* A shared lock is enough because MPI_Fetch_and_op is atomic for the element. The flush
       completes it, so old can be read before the unlock. */
    MPI_OK(MPI_Win_lock(MPI_LOCK_SHARED, 0, 0, win));
    MPI_OK(MPI_Fetch_and_op(&one, &old, MPI_INT, 0, 0, MPI_SUM, win));
    MPI_OK(MPI_Win_flush(0, win));
    CHECK(old >= 0 && old < size);
    MPI_OK(MPI_Win_unlock(0, win));
    int* olds = calloc(size, sizeof(int));
    MPI_OK(MPI_Allgather(&old, 1, MPI_INT, olds, 1, MPI_INT, MPI_COMM_WORLD));
    int seen = 0;
    /* Each old value sets one bit: with 4 ranks 0, 1, 2 and 3 give 15, which is (1 << 4) - 1. A
       repeated value would leave a bit clear. */
    for (int i = 0; i < size; ++i) seen |= 1 << olds[i];
    CHECK(seen == (1 << size) - 1);
    free(olds);

    /* Only one rank swaps element 1 of rank 0 from 0 to its rank + 1. */
    int desired = rank + 1, expected = 0, result = -1;
    MPI_OK(MPI_Win_lock_all(0, win));
    /* The first swap finds 0 and stores a nonzero rank + 1, so later comparisons fail. result
       receives the previous content, and 0 marks the winner. */
    MPI_OK(MPI_Compare_and_swap(&desired, &expected, &result, MPI_INT, 0, 1, win));
    MPI_OK(MPI_Win_flush_all(win));
    int winner = result == 0, winners = 0;
    MPI_OK(MPI_Allreduce(&winner, &winners, 1, MPI_INT, MPI_SUM, MPI_COMM_WORLD));
    CHECK(winners == 1);

    /* Request-based put and get, get_accumulate, local flushes. */
    const int right = (rank + 1) % size;
    int value = 1000 + rank, fetched = -1, previous = -1;
    MPI_Request requests[2];
    /* Only the left neighbour writes to a given rank here, so the slot, 2 or 3 by the origin's
       parity, has a single writer. */
    MPI_OK(MPI_Rput(&value, 1, MPI_INT, right, 2 + rank % 2, 1, MPI_INT, win, &requests[0]));
    MPI_OK(MPI_Wait(&requests[0], MPI_STATUS_IGNORE));
    MPI_OK(MPI_Win_flush_local(right, win));
    /* The wait and the local flush only make value reusable. This flush completes the put at the
       target, which the following MPI_Rget of the same slot needs. */
    MPI_OK(MPI_Win_flush(right, win));
    MPI_OK(MPI_Barrier(MPI_COMM_WORLD));
    MPI_OK(MPI_Rget(&fetched, 1, MPI_INT, right, 2 + rank % 2, 1, MPI_INT, win, &requests[1]));
    MPI_OK(MPI_Wait(&requests[1], MPI_STATUS_IGNORE));
    CHECK(fetched == 1000 + rank);
    MPI_OK(MPI_Raccumulate(&one, 1, MPI_INT, right, 4, 1, MPI_INT, MPI_SUM, win, &requests[0]));
    MPI_OK(MPI_Wait(&requests[0], MPI_STATUS_IGNORE));
    MPI_OK(MPI_Win_flush_local_all(win));
    MPI_OK(MPI_Win_flush_all(win));
    MPI_OK(MPI_Barrier(MPI_COMM_WORLD));
    /* Element 4 of the right neighbour started at 0 and this rank's MPI_Raccumulate made it 1, so
       the old value is 1 and the new one 2. */
    MPI_OK(MPI_Get_accumulate(&one, 1, MPI_INT, &previous, 1, MPI_INT, right, 4, 1, MPI_INT, MPI_SUM, win));
    MPI_OK(MPI_Win_flush(right, win));
    CHECK(previous == 1);
    MPI_OK(MPI_Win_sync(win));
    MPI_OK(MPI_Win_unlock_all(win));
    /* After this barrier every rank has ended its epoch, so the updates made by others are
       complete before base is read directly. */
    MPI_OK(MPI_Barrier(MPI_COMM_WORLD));
    CHECK(base[4] == 2);
    if (rank == 0) CHECK(base[0] == size && base[1] >= 1 && base[1] <= size);
    MPI_OK(MPI_Win_free(&win));
}

static void sharedAndDynamic(int rank, int size) {
    /* A shared-memory window: each rank writes its slot, every rank reads
     * all slots through the pointers it queries. */
    MPI_Comm node;
    MPI_OK(MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node));
    int nodeRank = -1, nodeSize = -1;
    MPI_Comm_rank(node, &nodeRank);
    MPI_Comm_size(node, &nodeSize);
    int* mine = NULL;
    MPI_Win shared;
    MPI_OK(MPI_Win_allocate_shared(sizeof(int), sizeof(int), MPI_INFO_NULL, node, &mine, &shared));
    MPI_OK(MPI_Win_lock_all(0, shared));
    *mine = 70 + nodeRank;
    /* The first sync publishes this rank's store, the barrier orders it before the others' reads,
       and the second sync makes their stores visible here. */
    MPI_OK(MPI_Win_sync(shared));
    MPI_OK(MPI_Barrier(node));
    MPI_OK(MPI_Win_sync(shared));
    for (int r = 0; r < nodeSize; ++r) {
        MPI_Aint segment = -1;
        int unit = -1;
        int* theirs = NULL;
        MPI_OK(MPI_Win_shared_query(shared, r, &segment, &unit, &theirs));
        CHECK(segment == sizeof(int) && unit == sizeof(int) && *theirs == 70 + r);
    }
    MPI_OK(MPI_Win_unlock_all(shared));
    MPI_OK(MPI_Win_free(&shared));
    MPI_OK(MPI_Comm_free(&node));

    /* A dynamic window: memory attached later, addressed by absolute address. */
    MPI_Win dynamic;
    MPI_OK(MPI_Win_create_dynamic(MPI_INFO_NULL, MPI_COMM_WORLD, &dynamic));
    int* memory = calloc(1, sizeof(int));
    MPI_OK(MPI_Win_attach(dynamic, memory, sizeof(int)));
    MPI_Aint address = 0, *addresses = calloc(size, sizeof(MPI_Aint));
    MPI_OK(MPI_Get_address(memory, &address));
    /* A rank cannot work out where another rank's memory lies, so the addresses are exchanged
       after attaching. */
    MPI_OK(MPI_Allgather(&address, 1, MPI_AINT, addresses, 1, MPI_AINT, MPI_COMM_WORLD));
    const int right = (rank + 1) % size, value = 300 + rank;
    MPI_OK(MPI_Win_lock(MPI_LOCK_EXCLUSIVE, right, 0, dynamic));
    /* In a dynamic window the displacement is the address obtained on the target, not an offset
       from a base. */
    MPI_OK(MPI_Put(&value, 1, MPI_INT, right, addresses[right], 1, MPI_INT, dynamic));
    MPI_OK(MPI_Win_unlock(right, dynamic));
    MPI_OK(MPI_Barrier(MPI_COMM_WORLD));
    MPI_OK(MPI_Win_lock(MPI_LOCK_EXCLUSIVE, rank, 0, dynamic));
    CHECK(*memory == 300 + (rank + size - 1) % size);
    MPI_OK(MPI_Win_unlock(rank, dynamic));
    MPI_OK(MPI_Barrier(MPI_COMM_WORLD));
    /* The memory must be detached before it is freed. */
    MPI_OK(MPI_Win_detach(dynamic, memory));
    MPI_OK(MPI_Win_free(&dynamic));
    free(memory);
    free(addresses);
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    const int rank = worldRank(), size = worldSize();
    /* fenceEpochs needs a rank 1 as the partner of rank 0. */
    if (size < 2) {
        fprintf(stderr, "needs two ranks\n");
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    fenceEpochs(rank, size);
    passiveTarget(rank, size);
    sharedAndDynamic(rank, size);
    return finish();
}
