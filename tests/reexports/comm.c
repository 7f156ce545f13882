/* Communicators and groups: duplication (also nonblocking and with info),
 * splitting (also by type), creation from groups (also collective over the
 * group only), comparison, names, attributes with copy and delete callbacks,
 * intercommunicators, and the group calls. Best on 4 ranks; any number >= 2. */
#include <stdlib.h>
#include <string.h>

#include "conformance.h"

/* Counted by the two callbacks in each process. duplicates compares them with exact numbers, so an
   extra duplicate or free of a communicator carrying the attribute would change what it expects. */
static int copies = 0, deletes = 0;

static int copyAttribute(MPI_Comm comm, int keyval, void* extra, void* in, void* out, int* flag) {
    (void)comm, (void)keyval, (void)extra;
    /* Setting the flag to 1 makes MPI attach the attribute to the new communicator; 0 would leave
       it out. Only the pointer is passed on, so both communicators refer to the same payload. */
    ++copies;
    *(void**)out = in;
    *flag = 1;
    return MPI_SUCCESS;
}

static int deleteAttribute(MPI_Comm comm, int keyval, void* value, void* extra) {
    (void)comm, (void)keyval, (void)value, (void)extra;
    /* Runs both for an explicit MPI_Comm_delete_attr and when a communicator that still carries
       the attribute is freed. Any result other than MPI_SUCCESS would make that call fail. */
    ++deletes;
    return MPI_SUCCESS;
}

static void duplicates(int rank, int size) {
    MPI_Comm dup, idup, infoDup;
    int result = -1;
    MPI_OK(MPI_Comm_dup(MPI_COMM_WORLD, &dup));
    MPI_OK(MPI_Comm_compare(MPI_COMM_WORLD, dup, &result));
    /* A duplicate has the same ranks in the same order but its own context, hence congruent; only
       the same handle compares as identical. */
    CHECK(result == MPI_CONGRUENT);
    MPI_OK(MPI_Comm_compare(dup, dup, &result));
    CHECK(result == MPI_IDENT);

    MPI_Request request;
    MPI_OK(MPI_Comm_idup(dup, &idup, &request));
    /* idup may not be used until this request has completed. */
    MPI_OK(MPI_Wait(&request, MPI_STATUS_IGNORE));
    int idupSize = -1;
    MPI_OK(MPI_Comm_size(idup, &idupSize));
    CHECK(idupSize == size);

    MPI_Info info, got;
    MPI_OK(MPI_Info_create(&info));
    MPI_OK(MPI_Info_set(info, "mpi_assert_no_any_tag", "true"));
    MPI_OK(MPI_Comm_dup_with_info(dup, info, &infoDup));
    /* The hint promises that no receive on infoDup uses MPI_ANY_TAG, which holds since no messages
       are sent on it here. */
    MPI_OK(MPI_Comm_set_info(infoDup, info));
    MPI_OK(MPI_Comm_get_info(infoDup, &got));
    int nkeys = -1;
    MPI_OK(MPI_Info_get_nkeys(got, &nkeys));
    /* An implementation may drop hints it does not support, so no particular number of keys is
       required. */
    CHECK(nkeys >= 0);
    MPI_OK(MPI_Info_free(&got));
    MPI_OK(MPI_Info_free(&info));

    /* Traffic on a duplicate does not match receives on the original. */
    if (size >= 2 && rank < 2) {
        /* flag starts at 1, so the probe has to clear it for the check to pass. */
        int value = rank, in = -1, flag = 1;
        MPI_OK(MPI_Send(&value, 1, MPI_INT, 1 - rank, 0, idup));
        /* The partner enters this barrier only after its send has returned, so the probe cannot
           come up empty merely because nothing was sent yet. */
        MPI_OK(MPI_Barrier(dup));
        MPI_OK(MPI_Iprobe(1 - rank, 0, MPI_COMM_WORLD, &flag, MPI_STATUS_IGNORE));
        CHECK(!flag);
        MPI_OK(MPI_Recv(&in, 1, MPI_INT, 1 - rank, 0, idup, MPI_STATUS_IGNORE));
        CHECK(in == 1 - rank);
    } else {
        /* The barrier is collective over dup, so ranks from 2 up must join it or ranks 0 and 1
           would wait forever. */
        MPI_OK(MPI_Barrier(dup));
    }

    char name[MPI_MAX_OBJECT_NAME];
    int length = -1;
    MPI_OK(MPI_Comm_set_name(dup, "qv-dup"));
    MPI_OK(MPI_Comm_get_name(dup, name, &length));
    /* The length does not count the terminating null character, so "qv-dup" gives 6. */
    CHECK(length == 6 && strcmp(name, "qv-dup") == 0);
    MPI_OK(MPI_Comm_get_name(MPI_COMM_WORLD, name, &length));
    CHECK(strcmp(name, "MPI_COMM_WORLD") == 0);

    /* Attributes: copied into a duplicate, deleted with each communicator. */
    int keyval = MPI_KEYVAL_INVALID, flag = 0;
    /* The attribute stores this address and not the value 42. Being static, it stays valid for as
       long as a communicator refers to it. */
    static int payload = 42;
    void* value = NULL;
    MPI_OK(MPI_Comm_create_keyval(copyAttribute, deleteAttribute, &keyval, NULL));
    /* Set only after idup and infoDup were made from dup, so they do not carry the attribute and
       freeing them runs no delete callback. */
    MPI_OK(MPI_Comm_set_attr(dup, keyval, &payload));
    MPI_Comm copy;
    MPI_OK(MPI_Comm_dup(dup, &copy));
    CHECK(copies == 1);
    MPI_OK(MPI_Comm_get_attr(copy, keyval, &value, &flag));
    CHECK(flag && value == &payload);
    MPI_OK(MPI_Comm_delete_attr(copy, keyval));
    CHECK(deletes == 1);
    MPI_OK(MPI_Comm_get_attr(copy, keyval, &value, &flag));
    CHECK(!flag);
    int* tagUb = NULL;
    MPI_OK(MPI_Comm_get_attr(MPI_COMM_WORLD, MPI_TAG_UB, &tagUb, &flag));
    /* The value comes back as a pointer to the int. 32767 is the smallest upper bound for tags
       that the MPI standard allows. */
    CHECK(flag && *tagUb >= 32767);
    MPI_OK(MPI_Comm_free(&copy));
    MPI_OK(MPI_Comm_free(&dup));
    /* copy lost its attribute above, so freeing it adds nothing; the second deletion comes from
       freeing dup. */
    CHECK(deletes == 2 && dup == MPI_COMM_NULL);
    MPI_OK(MPI_Comm_free_keyval(&keyval));
    CHECK(keyval == MPI_KEYVAL_INVALID);
    MPI_OK(MPI_Comm_free(&idup));
    MPI_OK(MPI_Comm_free(&infoDup));

    MPI_Comm parent;
    MPI_OK(MPI_Comm_get_parent(&parent));
    /* The parent is null because these ranks were not started by MPI_Comm_spawn. */
    CHECK(parent == MPI_COMM_NULL);
}

static void splitting(int rank, int size) {
    /* Even and odd ranks, ordered by descending rank. */
    MPI_Comm half;
    /* The key size - rank falls as the rank rises, so the highest rank of each half becomes its
       rank 0. With 5 ranks, the even half 4, 2, 0 gets ranks 0, 1, 2. */
    MPI_OK(MPI_Comm_split(MPI_COMM_WORLD, rank % 2, size - rank, &half));
    int halfRank = -1, halfSize = -1, result = -1;
    MPI_OK(MPI_Comm_rank(half, &halfRank));
    MPI_OK(MPI_Comm_size(half, &halfSize));
    /* With 5 ranks the even half has 6 / 2 = 3 members and the odd half 5 / 2 = 2. */
    CHECK(halfSize == (size + 1 - rank % 2) / 2);
    CHECK(halfRank == halfSize - 1 - rank / 2);
    MPI_OK(MPI_Comm_compare(half, MPI_COMM_WORLD, &result));
    CHECK(result == (size == 1 ? MPI_CONGRUENT : MPI_UNEQUAL));

    MPI_Comm none;
    /* Rank 0 must still make the call, as it is collective, but MPI_UNDEFINED leaves it without a
       communicator. The free below therefore needs its null test. */
    MPI_OK(MPI_Comm_split(MPI_COMM_WORLD, rank == 0 ? MPI_UNDEFINED : 0, 0, &none));
    CHECK((rank == 0) == (none == MPI_COMM_NULL));
    if (none != MPI_COMM_NULL) MPI_OK(MPI_Comm_free(&none));

    /* All ranks of this job share one node. */
    MPI_Comm node;
    /* The equal keys keep the world order, which the congruent result needs besides equal
       membership. */
    MPI_OK(MPI_Comm_split_type(MPI_COMM_WORLD, MPI_COMM_TYPE_SHARED, 0, MPI_INFO_NULL, &node));
    MPI_OK(MPI_Comm_compare(node, MPI_COMM_WORLD, &result));
    CHECK(result == MPI_CONGRUENT);
    MPI_OK(MPI_Comm_free(&node));

    /* An intercommunicator between the halves, and its merge. */
    if (size >= 2) {
        MPI_Comm inter, merged;
        /* Each half's leader (its rank 0) is its highest world rank. */
        const int other = 1 - rank % 2;
        /* The remote leader is named by its rank in MPI_COMM_WORLD, the peer communicator. It is
           the highest rank of the other parity: with 5 ranks, the even half names 3 and the odd
           half 4. Both sides must pass the same tag. */
        int remoteLeader = (size - 1) % 2 == other ? size - 1 : size - 2, isInter = 0, remoteSize = -1;
        MPI_OK(MPI_Intercomm_create(half, 0, MPI_COMM_WORLD, remoteLeader, 9, &inter));
        MPI_OK(MPI_Comm_test_inter(inter, &isInter));
        CHECK(isInter);
        MPI_OK(MPI_Comm_remote_size(inter, &remoteSize));
        CHECK(remoteSize == size - halfSize);
        MPI_Group remote;
        int remoteGroupSize = -1;
        MPI_OK(MPI_Comm_remote_group(inter, &remote));
        MPI_OK(MPI_Group_size(remote, &remoteGroupSize));
        CHECK(remoteGroupSize == remoteSize);
        MPI_OK(MPI_Group_free(&remote));
        int value = rank, sum = -1;
        /* On an intercommunicator each side receives the sum of the other side's values: with 4
           ranks, the even ranks get 1 + 3 = 4 and the odd ones 0 + 2 = 2. */
        MPI_OK(MPI_Allreduce(&value, &sum, 1, MPI_INT, MPI_SUM, inter));
        int expected = 0;
        for (int r = 0; r < size; ++r)
            if (r % 2 != rank % 2) expected += r;
        CHECK(sum == expected);
        /* The odd half passes a true high argument and so is placed after the even one. With 5
           ranks, world rank 3 leads the odd half and becomes 3 + 0 = 3. */
        MPI_OK(MPI_Intercomm_merge(inter, rank % 2, &merged));
        int mergedRank = -1;
        MPI_OK(MPI_Comm_rank(merged, &mergedRank));
        CHECK(mergedRank == (rank % 2 ? (size + 1) / 2 : 0) + halfRank);
        MPI_OK(MPI_Comm_free(&merged));
        MPI_OK(MPI_Comm_free(&inter));
    }
    MPI_OK(MPI_Comm_free(&half));
}

static void groups(int rank, int size) {
    MPI_Group world, evens, odds, first, both, common, rest, reversed;
    MPI_OK(MPI_Comm_group(MPI_COMM_WORLD, &world));
    /* First rank, last rank and stride. The last rank need not be hit: with 4 ranks, {0, 3, 2}
       selects 0 and 2. Excluding the same range leaves the odd ranks. */
    int range[1][3] = {{0, size - 1, 2}};
    MPI_OK(MPI_Group_range_incl(world, 1, range, &evens));
    MPI_OK(MPI_Group_range_excl(world, 1, range, &odds));
    int n = -1, r = -2, result = -1;
    MPI_OK(MPI_Group_size(evens, &n));
    CHECK(n == (size + 1) / 2);
    MPI_OK(MPI_Group_rank(odds, &r));
    CHECK(r == (rank % 2 ? rank / 2 : MPI_UNDEFINED));
    MPI_OK(MPI_Group_union(evens, odds, &both));
    MPI_OK(MPI_Group_compare(both, world, &result));
    /* The union lists the even ranks first, then the odd ones. With 4 ranks that is 0, 2, 1, 3,
       the members of world in another order; up to 2 ranks the order agrees as well. */
    CHECK(result == (size > 2 ? MPI_SIMILAR : MPI_IDENT));
    MPI_OK(MPI_Group_intersection(evens, odds, &common));
    MPI_OK(MPI_Group_size(common, &n));
    CHECK(n == 0);
    int zero = 0;
    MPI_OK(MPI_Group_incl(world, 1, &zero, &first));
    MPI_OK(MPI_Group_difference(world, first, &rest));
    MPI_OK(MPI_Group_size(rest, &n));
    CHECK(n == size - 1);
    int* order = malloc(size * sizeof(int));
    int* translated = malloc(size * sizeof(int));
    for (int i = 0; i < size; ++i) order[i] = size - 1 - i;
    MPI_OK(MPI_Group_incl(world, size, order, &reversed));
    /* Rank i of reversed is world rank size - 1 - i, and order also serves as the ranks to
       translate. With 4 ranks, order[0] = 3 is rank 3 of reversed, which is world rank 0. */
    MPI_OK(MPI_Group_translate_ranks(reversed, size, order, world, translated));
    for (int i = 0; i < size; ++i) CHECK(translated[i] == i);
    MPI_Group excluded;
    MPI_OK(MPI_Group_excl(world, 1, &zero, &excluded));
    MPI_OK(MPI_Group_compare(excluded, rest, &result));
    /* Both groups drop rank 0 and keep the order of world, so they are identical and not merely
       similar. */
    CHECK(result == MPI_IDENT);

    /* A communicator of the even ranks: collectively over all ranks, and
     * over the even ranks only. */
    MPI_Comm evenComm, groupComm;
    /* Every rank of the parent must call this, and those outside the group get MPI_COMM_NULL.
       MPI_Comm_create_group below is called by the group's members only. */
    MPI_OK(MPI_Comm_create(MPI_COMM_WORLD, evens, &evenComm));
    CHECK((rank % 2 == 0) == (evenComm != MPI_COMM_NULL));
    if (rank % 2 == 0) {
        MPI_OK(MPI_Comm_create_group(MPI_COMM_WORLD, evens, 5, &groupComm));
        MPI_OK(MPI_Comm_compare(evenComm, groupComm, &result));
        CHECK(result == MPI_CONGRUENT);
        MPI_OK(MPI_Comm_free(&groupComm));
        MPI_OK(MPI_Comm_free(&evenComm));
    }
    MPI_Group groups[] = {world, evens, odds, first, both, common, rest, reversed, excluded};
    /* An empty result, such as common, may be the predefined MPI_GROUP_EMPTY, which is not ours to
       free. */
    for (unsigned i = 0; i < sizeof groups / sizeof groups[0]; ++i)
        if (groups[i] != MPI_GROUP_EMPTY) MPI_OK(MPI_Group_free(&groups[i]));
    free(order);
    free(translated);
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    const int rank = worldRank(), size = worldSize();
    /* Each of these makes collective calls on MPI_COMM_WORLD, so all ranks must run them in the
       same order. */
    duplicates(rank, size);
    splitting(rank, size);
    groups(rank, size);
    return finish();
}
