/* Point-to-point: the send modes, nonblocking and persistent requests,
 * completion calls, probes (plain and matched), wildcards, MPI_PROC_NULL and
 * cancellation. Runs on any number of ranks >= 2; ranks 0 and 1 talk. */
#include <stdlib.h>
#include <string.h>

#include "conformance.h"

/* Ranks 0 and 1 run the same series of tests against each other, each with the other as peer.
   Every test completes its own messages before it returns, so tags and requests do not leak into
   the next one. Payloads are derived from a seed, which lets the receiver recompute what was sent.
   Both ranks must go through the tests in the same order, or their calls would wait for each other
   forever. */
enum { N = 64 };

/* Element i is seed * 1000 + i, so with at most N elements two seeds never share a value. */
static void fill(int* buffer, int n, int seed) {
    for (int i = 0; i < n; ++i) buffer[i] = seed * 1000 + i;
}

/* Recomputes the pattern of fill and stops at the first difference. */
static int matches(const int* buffer, int n, int seed) {
    for (int i = 0; i < n; ++i)
        if (buffer[i] != seed * 1000 + i) return 0;
    return 1;
}

/* Rank 0 sends and rank 1 receives in the loop, one mode per round, with the mode as both tag and
   seed. */
static void sendModes(int rank, int peer) {
    int out[N], in[N];
    MPI_Status status;
    int bufferSize = 0;
    MPI_Pack_size(N, MPI_INT, MPI_COMM_WORLD, &bufferSize);
    /* Room for the largest buffered message here, N ints, plus what MPI adds for each message. */
    bufferSize += MPI_BSEND_OVERHEAD;
    void* attached = malloc(bufferSize);
    MPI_OK(MPI_Buffer_attach(attached, bufferSize));
    /* A buffered nonblocking send, completed before the modes below. */
    MPI_Request buffered;
    int zero = rank;
    MPI_OK(MPI_Ibsend(&zero, 1, MPI_INT, peer, 99, MPI_COMM_WORLD, &buffered));
    MPI_OK(MPI_Recv(&zero, 1, MPI_INT, peer, 99, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
    MPI_OK(MPI_Wait(&buffered, MPI_STATUS_IGNORE));
    CHECK(zero == peer);
    for (int mode = 0; mode < 4; ++mode) {
        if (rank == 0) {
            fill(out, N, mode);
            if (mode == 0) MPI_OK(MPI_Send(out, N, MPI_INT, peer, mode, MPI_COMM_WORLD));
            if (mode == 1) MPI_OK(MPI_Ssend(out, N, MPI_INT, peer, mode, MPI_COMM_WORLD));
            if (mode == 2) MPI_OK(MPI_Bsend(out, N, MPI_INT, peer, mode, MPI_COMM_WORLD));
            if (mode == 3) {
                /* A ready send needs the receive posted: the peer says so. */
                MPI_OK(MPI_Recv(NULL, 0, MPI_INT, peer, 100, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
                MPI_OK(MPI_Rsend(out, N, MPI_INT, peer, mode, MPI_COMM_WORLD));
            }
        } else {
            memset(in, 0, sizeof in);
            if (mode == 3) {
                MPI_Request request;
                MPI_OK(MPI_Irecv(in, N, MPI_INT, peer, mode, MPI_COMM_WORLD, &request));
                /* Sent only after the receive is posted. This empty message is what allows rank 0
                   to start its ready send. */
                MPI_OK(MPI_Send(NULL, 0, MPI_INT, peer, 100, MPI_COMM_WORLD));
                MPI_OK(MPI_Wait(&request, &status));
            } else {
                /* Wildcards are enough because only rank 0 sends to this rank and its messages
                   keep their order. The status then shows which one came. */
                MPI_OK(MPI_Recv(in, N, MPI_INT, MPI_ANY_SOURCE, MPI_ANY_TAG, MPI_COMM_WORLD, &status));
            }
            int count = -1;
            MPI_OK(MPI_Get_count(&status, MPI_INT, &count));
            CHECK(count == N);
            CHECK(status.MPI_SOURCE == peer && status.MPI_TAG == mode);
            CHECK(matches(in, N, mode));
        }
    }
    void* detached = NULL;
    int detachedSize = 0;
    /* Blocks until the buffered messages have been delivered, so the memory may be freed only
       after this call. */
    MPI_OK(MPI_Buffer_detach(&detached, &detachedSize));
    CHECK(detached == attached && detachedSize == bufferSize);
    free(attached);
}

/* Both ranks post their receives before sending, so neither depends on the other going first. */
static void nonblocking(int rank, int peer) {
    int out[3][N], in[3][N];
    MPI_Request requests[6];
    MPI_Status statuses[6];
    for (int i = 0; i < 3; ++i) {
        fill(out[i], N, rank * 10 + i);
        MPI_OK(MPI_Irecv(in[i], N, MPI_INT, peer, i, MPI_COMM_WORLD, &requests[i]));
    }
    MPI_OK(MPI_Isend(out[0], N, MPI_INT, peer, 0, MPI_COMM_WORLD, &requests[3]));
    /* A synchronous send completes only once its receive has started. This does not hang, as the
       peer has already posted or will post that receive before it waits. */
    MPI_OK(MPI_Issend(out[1], N, MPI_INT, peer, 1, MPI_COMM_WORLD, &requests[4]));
    MPI_OK(MPI_Isend(out[2], 0, MPI_INT, peer, 2, MPI_COMM_WORLD, &requests[5]));
    MPI_OK(MPI_Waitall(6, requests, statuses));
    CHECK(matches(in[0], N, peer * 10) && matches(in[1], N, peer * 10 + 1));
    int count = -1;
    MPI_OK(MPI_Get_count(&statuses[2], MPI_INT, &count));
    /* The receive allowed N ints but the message was empty, and the status reports what arrived. */
    CHECK(count == 0);
    for (int i = 0; i < 6; ++i) CHECK(requests[i] == MPI_REQUEST_NULL);

    /* Testany, Waitany and Waitsome until all are done; Testall on nulls. */
    int a = rank, b = -1;
    MPI_OK(MPI_Irecv(&b, 1, MPI_INT, peer, 5, MPI_COMM_WORLD, &requests[0]));
    MPI_OK(MPI_Isend(&a, 1, MPI_INT, peer, 5, MPI_COMM_WORLD, &requests[1]));
    int done = 0, index = -1, flag = 0;
    while (done < 2) {
        int outcount = 0, indices[2];
        /* Returns at least one completion per call and sets those requests to null, so nothing is
           counted twice. */
        MPI_OK(MPI_Waitsome(2, requests, &outcount, indices, MPI_STATUSES_IGNORE));
        done += outcount;
    }
    CHECK(b == peer);
    MPI_OK(MPI_Testany(2, requests, &index, &flag, MPI_STATUS_IGNORE));
    /* With only null requests left, the call succeeds at once and has no index to give. */
    CHECK(flag && index == MPI_UNDEFINED);
    MPI_OK(MPI_Waitany(2, requests, &index, MPI_STATUS_IGNORE));
    CHECK(index == MPI_UNDEFINED);
    MPI_OK(MPI_Testall(2, requests, &flag, MPI_STATUSES_IGNORE));
    CHECK(flag);
    int outcount = -1, indices[2];
    MPI_OK(MPI_Testsome(2, requests, &outcount, indices, MPI_STATUSES_IGNORE));
    CHECK(outcount == MPI_UNDEFINED);
}

/* Sets up two requests once and starts them again for each round. The ranks use different kinds of
   send, which a plain receive matches alike. */
static void persistent(int rank, int peer) {
    int out = 0, in = -1;
    MPI_Request requests[2];
    MPI_OK(MPI_Recv_init(&in, 1, MPI_INT, peer, 7, MPI_COMM_WORLD, &requests[0]));
    if (rank == 0)
        MPI_OK(MPI_Send_init(&out, 1, MPI_INT, peer, 7, MPI_COMM_WORLD, &requests[1]));
    else
        MPI_OK(MPI_Ssend_init(&out, 1, MPI_INT, peer, 7, MPI_COMM_WORLD, &requests[1]));
    for (int round = 0; round < 3; ++round) {
        /* The buffer may be changed here because the requests are inactive between Waitall and the
           next start. */
        out = rank * 100 + round;
        MPI_OK(MPI_Startall(2, requests));
        MPI_OK(MPI_Waitall(2, requests, MPI_STATUSES_IGNORE));
        CHECK(in == peer * 100 + round);
        /* Completion leaves a persistent request inactive, not null, unlike the requests in
           nonblocking. */
        CHECK(requests[0] != MPI_REQUEST_NULL);
    }
    /* Neither rank starts a send for this receive, so it cannot match and the cancellation must
       succeed. */
    MPI_OK(MPI_Start(&requests[0]));
    MPI_OK(MPI_Cancel(&requests[0]));
    MPI_Status status;
    /* Cancelling does not complete the request; it still needs a wait, which also gives the status
       to test. */
    MPI_OK(MPI_Wait(&requests[0], &status));
    int cancelled = 0;
    MPI_OK(MPI_Test_cancelled(&status, &cancelled));
    CHECK(cancelled);
    MPI_OK(MPI_Request_free(&requests[0]));
    MPI_OK(MPI_Request_free(&requests[1]));
    CHECK(requests[0] == MPI_REQUEST_NULL);
}

static void probes(int rank, int peer) {
    int out[N], in[N];
    /* Both ranks fill the same pattern, so the receiver can compare with its own copy. */
    fill(out, N, 3);
    MPI_Status status;
    if (rank == 0) {
        MPI_OK(MPI_Send(out, N, MPI_INT, peer, 11, MPI_COMM_WORLD));
        MPI_OK(MPI_Send(out, N / 2, MPI_INT, peer, 12, MPI_COMM_WORLD));
        MPI_OK(MPI_Send(out, N / 4, MPI_INT, peer, 13, MPI_COMM_WORLD));
        MPI_OK(MPI_Send(out, 1, MPI_INT, peer, 14, MPI_COMM_WORLD));
    } else {
        int count = -1, flag = 0;
        /* A plain probe leaves the message queued, so the receive below still gets it and can be
           sized from the count. */
        MPI_OK(MPI_Probe(peer, 11, MPI_COMM_WORLD, &status));
        MPI_OK(MPI_Get_count(&status, MPI_INT, &count));
        CHECK(count == N);
        MPI_OK(MPI_Recv(in, N, MPI_INT, peer, 11, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        do {
            MPI_OK(MPI_Iprobe(MPI_ANY_SOURCE, 12, MPI_COMM_WORLD, &flag, &status));
        } while (!flag);
        CHECK(status.MPI_SOURCE == peer);
        MPI_OK(MPI_Recv(in, N, MPI_INT, peer, 12, MPI_COMM_WORLD, MPI_STATUS_IGNORE));

        /* Matched probes: the message is taken out of the queue at the probe. */
        MPI_Message message;
        MPI_OK(MPI_Mprobe(peer, 13, MPI_COMM_WORLD, &message, &status));
        MPI_OK(MPI_Get_count(&status, MPI_INT, &count));
        CHECK(count == N / 4);
        /* Only one message has tag 13 and the matched probe already took it, so nothing may be
           found. */
        MPI_OK(MPI_Iprobe(peer, 13, MPI_COMM_WORLD, &flag, MPI_STATUS_IGNORE));
        CHECK(!flag);
        memset(in, 0, sizeof in);
        /* The message handle, not source and tag, selects what is received. It is null afterwards. */
        MPI_OK(MPI_Mrecv(in, count, MPI_INT, &message, &status));
        CHECK(message == MPI_MESSAGE_NULL && matches(in, N / 4, 3));
        flag = 0;
        while (!flag) MPI_OK(MPI_Improbe(peer, 14, MPI_COMM_WORLD, &flag, &message, &status));
        MPI_Request request;
        MPI_OK(MPI_Imrecv(in, 1, MPI_INT, &message, &request));
        MPI_OK(MPI_Wait(&request, &status));
        CHECK(in[0] == out[0] && status.MPI_TAG == 14);
    }
}

/* Both ranks send and receive in one call, which avoids the deadlock that two blocking sends
   facing each other could cause. */
static void sendrecvAndNull(int rank, int peer) {
    int out = rank, in = -1;
    MPI_Status status;
    MPI_OK(MPI_Sendrecv(&out, 1, MPI_INT, peer, 20, &in, 1, MPI_INT, peer, 20, MPI_COMM_WORLD, &status));
    CHECK(in == peer);
    int value = rank + 50;
    MPI_OK(MPI_Sendrecv_replace(&value, 1, MPI_INT, peer, 21, peer, 21, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
    CHECK(value == peer + 50);
    MPI_OK(MPI_Send(&out, 1, MPI_INT, MPI_PROC_NULL, 0, MPI_COMM_WORLD));
    in = -7;
    MPI_OK(MPI_Recv(&in, 1, MPI_INT, MPI_PROC_NULL, 0, MPI_COMM_WORLD, &status));
    /* A receive from MPI_PROC_NULL completes at once and leaves the buffer as it was. */
    CHECK(in == -7 && status.MPI_SOURCE == MPI_PROC_NULL && status.MPI_TAG == MPI_ANY_TAG);
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    const int rank = worldRank();
    if (worldSize() < 2) {
        fprintf(stderr, "needs two ranks\n");
        MPI_Abort(MPI_COMM_WORLD, 1);
    }
    /* Further ranks skip the tests but must still reach finish, whose reduction needs every rank. */
    if (rank < 2) {
        const int peer = 1 - rank;
        sendModes(rank, peer);
        nonblocking(rank, peer);
        persistent(rank, peer);
        probes(rank, peer);
        sendrecvAndNull(rank, peer);
    }
    return finish();
}
