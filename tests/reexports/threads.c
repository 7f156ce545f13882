/* Threads: the level asked for and provided, MPI_Query_thread,
 * MPI_Is_thread_main on the main thread and on another; with
 * MPI_THREAD_MULTIPLE, two threads per rank exchange messages at the same
 * time on their own communicators. Any number of ranks >= 2. */
#include <pthread.h>

#include "conformance.h"

enum { ROUNDS = 50 };

struct Worker {
    MPI_Comm comm;
    int peer;
    int isMain;
    int failures;
};

static void* work(void* argument) {
    struct Worker* w = argument;
    MPI_Is_thread_main(&w->isMain);
    for (int i = 0; i < ROUNDS && w->peer >= 0; ++i) {
        int out = i, in = -1;
        MPI_Sendrecv(&out, 1, MPI_INT, w->peer, i, &in, 1, MPI_INT, w->peer, i, w->comm, MPI_STATUS_IGNORE);
        if (in != i) ++w->failures;
    }
    return NULL;
}

int main(int argc, char** argv) {
    int provided = -1, queried = -1, isMain = 0;
    MPI_Init_thread(&argc, &argv, MPI_THREAD_MULTIPLE, &provided);
    CHECK(provided >= MPI_THREAD_SINGLE && provided <= MPI_THREAD_MULTIPLE);
    MPI_OK(MPI_Query_thread(&queried));
    CHECK(queried == provided);
    MPI_OK(MPI_Is_thread_main(&isMain));
    CHECK(isMain == 1);

    const int rank = worldRank(), size = worldSize();
    const int peer = rank < (size & ~1) ? rank ^ 1 : -1;
    struct Worker workers[2];
    pthread_t threads[2];
    if (provided == MPI_THREAD_MULTIPLE) {
        for (int t = 0; t < 2; ++t) {
            MPI_OK(MPI_Comm_dup(MPI_COMM_WORLD, &workers[t].comm));
            workers[t].peer = peer;
            workers[t].isMain = -1;
            workers[t].failures = 0;
        }
        for (int t = 0; t < 2; ++t) CHECK(pthread_create(&threads[t], NULL, work, &workers[t]) == 0);
        for (int t = 0; t < 2; ++t) {
            pthread_join(threads[t], NULL);
            CHECK(workers[t].isMain == 0 && workers[t].failures == 0);
            MPI_OK(MPI_Comm_free(&workers[t].comm));
        }
    } else if (provided >= MPI_THREAD_FUNNELED) {
        /* Only MPI_Is_thread_main may be asked from another thread. */
        workers[0].peer = -1;
        workers[0].isMain = -1;
        CHECK(pthread_create(&threads[0], NULL, work, &workers[0]) == 0);
        pthread_join(threads[0], NULL);
        CHECK(workers[0].isMain == 0);
    }
    return finish();
}
