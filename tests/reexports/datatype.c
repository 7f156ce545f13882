/* Derived datatypes: the constructors (old and MPI-2/3 forms), extents and
 * sizes (also the _x queries), decoding with envelopes and contents, resized
 * types, packing (native and external32), element counts, names, and
 * sending a struct and a subarray between two ranks. */
#include <stddef.h>
#include <string.h>

#include "conformance.h"

/* Checks derived types against sizes, offsets and bytes worked out by hand, in three parts that
   share nothing but the errs counter. The first part only queries type objects, so it commits none
   of them. The second needs two ranks: it takes a committed struct type from a helper, sends real
   data from rank 0 to rank 1 and frees the type itself. The last part packs into a local buffer
   and reads it back, so it works on a single rank. MPI must be initialised before any part runs,
   and finish then sums errs over all ranks. */
struct Particle {
    double position[3];
    int id;
    char tag;
};

/* Builds types with element displacements and counterparts with byte displacements, so that the
   extents of a pair must agree. No type is committed, since size, extent and decoding queries do
   not need it. */
static void constructors(void) {
    MPI_Datatype contiguous, vector, hvector, indexed, hindexed, block, hblock, resized, dup;
    MPI_OK(MPI_Type_contiguous(4, MPI_INT, &contiguous));
    MPI_OK(MPI_Type_vector(3, 2, 4, MPI_DOUBLE, &vector));
    /* The stride is in bytes here, so 4 * sizeof(double) is the same step as the 4 elements of the
       vector above. */
    MPI_OK(MPI_Type_create_hvector(3, 2, 4 * sizeof(double), MPI_DOUBLE, &hvector));
    /* The blocks cover ints 0, 3 to 4 and 7 to 9: 6 ints of data within a span of 10. */
    int lengths[3] = {1, 2, 3}, displacements[3] = {0, 3, 7};
    MPI_Aint byteDisplacements[3] = {0, 3 * sizeof(int), 7 * sizeof(int)};
    MPI_OK(MPI_Type_indexed(3, lengths, displacements, MPI_INT, &indexed));
    MPI_OK(MPI_Type_create_hindexed(3, lengths, byteDisplacements, MPI_INT, &hindexed));
    /* With 2 ints per block the last block covers ints 7 and 8, so the span ends at 9 instead of
       10. */
    MPI_OK(MPI_Type_create_indexed_block(3, 2, displacements, MPI_INT, &block));
    MPI_OK(MPI_Type_create_hindexed_block(3, 2, byteDisplacements, MPI_INT, &hblock));

    int size = -1;
    MPI_Aint lb = -1, extent = -1, trueLb = -1, trueExtent = -1;
    MPI_OK(MPI_Type_size(contiguous, &size));
    CHECK(size == 4 * (int)sizeof(int));
    MPI_OK(MPI_Type_size(vector, &size));
    /* The size leaves out the gaps: 3 blocks of 2 doubles are 6. */
    CHECK(size == 6 * (int)sizeof(double));
    MPI_OK(MPI_Type_get_extent(vector, &lb, &extent));
    /* The last block starts at element 2 * 4 = 8 and is 2 long, which gives 10. No gap is counted
       after it. */
    CHECK(lb == 0 && extent == 10 * (MPI_Aint)sizeof(double));
    MPI_Aint hExtent = -1;
    MPI_OK(MPI_Type_get_extent(hvector, &lb, &hExtent));
    CHECK(hExtent == extent);
    MPI_OK(MPI_Type_size(indexed, &size));
    CHECK(size == 6 * (int)sizeof(int));
    MPI_OK(MPI_Type_get_extent(indexed, &lb, &extent));
    CHECK(extent == 10 * (MPI_Aint)sizeof(int));
    MPI_OK(MPI_Type_get_extent(hindexed, &lb, &hExtent));
    CHECK(hExtent == extent);
    MPI_OK(MPI_Type_size(block, &size));
    CHECK(size == 6 * (int)sizeof(int));
    MPI_OK(MPI_Type_get_extent(hblock, &lb, &extent));
    CHECK(extent == 9 * (MPI_Aint)sizeof(int));

    /* Large-count queries agree with the plain ones. */
    MPI_Count countSize = -1, countLb = -1, countExtent = -1;
    MPI_OK(MPI_Type_size_x(block, &countSize));
    CHECK(countSize == 6 * (MPI_Count)sizeof(int));
    MPI_OK(MPI_Type_get_extent_x(hblock, &countLb, &countExtent));
    CHECK(countLb == 0 && countExtent == extent);

    /* Resizing changes the extent, not the true extent. */
    MPI_OK(MPI_Type_create_resized(contiguous, -8, 64, &resized));
    MPI_OK(MPI_Type_get_extent(resized, &lb, &extent));
    CHECK(lb == -8 && extent == 64);
    MPI_OK(MPI_Type_get_true_extent(resized, &trueLb, &trueExtent));
    /* The data still starts at byte 0 and fills 4 ints, whatever bounds were set from outside. */
    CHECK(trueLb == 0 && trueExtent == 4 * (MPI_Aint)sizeof(int));
    MPI_OK(MPI_Type_get_true_extent_x(resized, &countLb, &countExtent));
    CHECK(countLb == 0 && countExtent == trueExtent);

    /* Decoding: an indexed block type gives back what made it. */
    int integers = -1, addresses = -1, types = -1, combiner = -1;
    MPI_OK(MPI_Type_get_envelope(block, &integers, &addresses, &types, &combiner));
    /* The 5 integers are the count, the block length and the 3 displacements. */
    CHECK(combiner == MPI_COMBINER_INDEXED_BLOCK && integers == 5 && addresses == 0 && types == 1);
    int ints[5];
    MPI_Aint aints[1];
    MPI_Datatype inner[1];
    /* The array capacities must be at least the numbers from the envelope. The inner type is
       predefined here, so it must not be freed. */
    MPI_OK(MPI_Type_get_contents(block, 5, 0, 1, ints, aints, inner));
    CHECK(ints[0] == 3 && ints[1] == 2 && ints[2] == 0 && ints[3] == 3 && ints[4] == 7 && inner[0] == MPI_INT);
    /* A predefined type has an envelope but no contents to ask for. */
    MPI_OK(MPI_Type_get_envelope(MPI_INT, &integers, &addresses, &types, &combiner));
    CHECK(combiner == MPI_COMBINER_NAMED);

    MPI_OK(MPI_Type_dup(vector, &dup));
    MPI_OK(MPI_Type_get_envelope(dup, &integers, &addresses, &types, &combiner));
    /* A duplicate decodes as a duplicate and not as the vector it was made from. */
    CHECK(combiner == MPI_COMBINER_DUP);
    char name[MPI_MAX_OBJECT_NAME];
    int length = -1;
    MPI_OK(MPI_Type_set_name(dup, "qv-vector"));
    MPI_OK(MPI_Type_get_name(dup, name, &length));
    /* The length leaves out the terminating null. */
    CHECK(strcmp(name, "qv-vector") == 0 && length == 9);
    MPI_OK(MPI_Type_get_name(MPI_DOUBLE, name, &length));
    CHECK(strcmp(name, "MPI_DOUBLE") == 0);

    MPI_Datatype all[] = {contiguous, vector, hvector, indexed, hindexed, block, hblock, resized, dup};
    /* Freeing a type does not disturb types built from it, so contiguous may go before resized.
       The null handles are written to the array, while the named variables keep their old values. */
    for (unsigned i = 0; i < sizeof all / sizeof all[0]; ++i) MPI_OK(MPI_Type_free(&all[i]));
    CHECK(all[0] == MPI_DATATYPE_NULL);
}

/* Gives a committed type for one struct Particle, which the caller must free. The offsets are
   measured on a local sample that is not needed afterwards. */
static MPI_Datatype particleType(void) {
    struct Particle sample;
    memset(&sample, 0, sizeof sample);
    int lengths[3] = {3, 1, 1};
    MPI_Aint base, displacements[3];
    MPI_Datatype types[3] = {MPI_DOUBLE, MPI_INT, MPI_CHAR}, type, resized;
    MPI_OK(MPI_Get_address(&sample, &base));
    MPI_OK(MPI_Get_address(&sample.position, &displacements[0]));
    MPI_OK(MPI_Get_address(&sample.id, &displacements[1]));
    MPI_OK(MPI_Get_address(&sample.tag, &displacements[2]));
    /* Offsets from the start of the struct make the type usable with any Particle buffer, not just
       the sample. */
    for (int i = 0; i < 3; ++i) displacements[i] = MPI_Aint_diff(displacements[i], base);
    CHECK(displacements[1] == offsetof(struct Particle, id));
    CHECK(MPI_Aint_add(base, displacements[2]) == base + (MPI_Aint)offsetof(struct Particle, tag));
    MPI_OK(MPI_Type_create_struct(3, lengths, displacements, types, &type));
    /* The extent must equal sizeof(struct Particle), or the second element of an array would be
       read from the wrong place. With 8-byte aligned doubles and 4-byte ints the members end at
       byte 29, but the struct takes 32. */
    MPI_OK(MPI_Type_create_resized(type, 0, sizeof(struct Particle), &resized));
    /* The resized type stays valid without its base, which was never used for communication and so
       needed no commit. */
    MPI_OK(MPI_Type_free(&type));
    MPI_OK(MPI_Type_commit(&resized));
    return resized;
}

/* Needs at least two ranks. Ranks above 1 build and free the types but send and receive nothing. */
static void exchange(int rank) {
    MPI_Datatype particle = particleType();
    struct Particle out[4], in[4];
    memset(in, 0, sizeof in);
    for (int i = 0; i < 4; ++i) {
        out[i].position[0] = i;
        out[i].position[1] = i * 0.5;
        out[i].position[2] = -i;
        out[i].id = 100 + i;
        out[i].tag = (char)('a' + i);
    }
    MPI_Status status;
    if (rank == 0) MPI_OK(MPI_Send(out, 4, particle, 1, 0, MPI_COMM_WORLD));
    if (rank == 1) {
        MPI_OK(MPI_Recv(in, 4, particle, 0, 0, MPI_COMM_WORLD, &status));
        for (int i = 0; i < 4; ++i) CHECK(in[i].position[1] == i * 0.5 && in[i].id == 100 + i && in[i].tag == 'a' + i);
        int count = -1, elements = -1;
        MPI_Count elementsX = -1;
        MPI_OK(MPI_Get_count(&status, particle, &count));
        MPI_OK(MPI_Get_elements(&status, particle, &elements));
        MPI_OK(MPI_Get_elements_x(&status, particle, &elementsX));
        /* The count is in whole particles, the elements in basic items: 3 doubles, an int and a
           char make 5, and 4 * 5 = 20. */
        CHECK(count == 4 && elements == 20 && elementsX == 20);
    }

    /* The inner 2x3 block of a 4x5 row-major matrix, and a darray block. */
    int sizes[2] = {4, 5}, subsizes[2] = {2, 3}, starts[2] = {1, 1};
    MPI_Datatype sub;
    /* The block starts at int 1 * 5 + 1 = 6 and takes 3 ints from each of two rows, 5 ints apart. */
    MPI_OK(MPI_Type_create_subarray(2, sizes, subsizes, starts, MPI_ORDER_C, MPI_INT, &sub));
    MPI_OK(MPI_Type_commit(&sub));
    int matrix[20], block[6] = {0};
    for (int i = 0; i < 20; ++i) matrix[i] = i;
    if (rank == 0) MPI_OK(MPI_Send(matrix, 1, sub, 1, 1, MPI_COMM_WORLD));
    if (rank == 1) {
        /* One subarray matches 6 plain ints, because only the sequence of basic types has to
           agree. The gaps are not sent. */
        MPI_OK(MPI_Recv(block, 6, MPI_INT, 0, 1, MPI_COMM_WORLD, MPI_STATUS_IGNORE));
        const int expected[6] = {6, 7, 8, 11, 12, 13};
        CHECK(memcmp(block, expected, sizeof block) == 0);
    }
    MPI_OK(MPI_Type_free(&sub));

    /* A 4x4 matrix distributed in blocks of rows over 2 processes: process 1
     * holds rows 2 and 3. */
    int gsizes[2] = {4, 4}, distribs[2] = {MPI_DISTRIBUTE_BLOCK, MPI_DISTRIBUTE_NONE};
    int dargs[2] = {MPI_DISTRIBUTE_DFLT_DARG, MPI_DISTRIBUTE_DFLT_DARG}, psizes[2] = {2, 1};
    MPI_Datatype darray;
    /* The process count 2 and the rank 1 are passed in, so every caller gets the part of process
       1, whatever its own rank. */
    MPI_OK(MPI_Type_create_darray(2, 1, 2, gsizes, distribs, dargs, psizes, MPI_ORDER_C, MPI_INT, &darray));
    MPI_Aint trueLb = -1, trueExtent = -1;
    int size = -1;
    MPI_OK(MPI_Type_size(darray, &size));
    MPI_OK(MPI_Type_get_true_extent(darray, &trueLb, &trueExtent));
    /* Two rows of 4 make 8 ints, and the two rows before them put the first one 8 ints in. */
    CHECK(size == 8 * (int)sizeof(int) && trueLb == 8 * (MPI_Aint)sizeof(int));
    MPI_OK(MPI_Type_free(&darray));
    MPI_OK(MPI_Type_free(&particle));
}

static void packing(void) {
    int values[5] = {1, -2, 3, -4, 5}, back[5] = {0};
    double d = 2.5, dBack = 0.0;
    char buffer[256];
    int position = 0, needed = -1;
    MPI_OK(MPI_Pack_size(5, MPI_INT, MPI_COMM_WORLD, &needed));
    /* MPI gives an upper bound, which may exceed the bytes really packed. */
    CHECK(needed >= 5 * (int)sizeof(int));
    MPI_OK(MPI_Pack(values, 5, MPI_INT, buffer, sizeof buffer, &position, MPI_COMM_WORLD));
    /* The position was moved on by the first call, so the double lands behind the ints. */
    MPI_OK(MPI_Pack(&d, 1, MPI_DOUBLE, buffer, sizeof buffer, &position, MPI_COMM_WORLD));
    /* Kept because position is reset and then serves as the read cursor. It must end at this value
       once everything is unpacked, in the order it was packed. */
    const int packed = position;
    position = 0;
    MPI_OK(MPI_Unpack(buffer, packed, &position, back, 5, MPI_INT, MPI_COMM_WORLD));
    MPI_OK(MPI_Unpack(buffer, packed, &position, &dBack, 1, MPI_DOUBLE, MPI_COMM_WORLD));
    CHECK(memcmp(values, back, sizeof values) == 0 && dBack == 2.5 && position == packed);

    /* external32 is big-endian with 4-byte ints. */
    MPI_Aint externalSize = -1, externalPosition = 0;
    MPI_OK(MPI_Pack_external_size("external32", 5, MPI_INT, &externalSize));
    CHECK(externalSize == 20);
    MPI_OK(MPI_Pack_external("external32", values, 5, MPI_INT, buffer, sizeof buffer, &externalPosition));
    /* The value 1 is stored as 00 00 00 01, so byte 3 is 1. The value -2 is ff ff ff fe, so byte 4
       is 0xff; the cast is needed where char is signed. */
    CHECK(externalPosition == 20 && buffer[3] == 1 && (unsigned char)buffer[4] == 0xff);
    memset(back, 0, sizeof back);
    externalPosition = 0;
    MPI_OK(MPI_Unpack_external("external32", buffer, 20, &externalPosition, back, 5, MPI_INT));
    CHECK(memcmp(values, back, sizeof values) == 0);

    /* Predefined types of a given size. */
    MPI_Datatype matched;
    int typeSize = -1;
    /* The result is a predefined type and must not be freed. */
    MPI_OK(MPI_Type_match_size(MPI_TYPECLASS_INTEGER, 8, &matched));
    MPI_OK(MPI_Type_size(matched, &typeSize));
    CHECK(typeSize == 8);
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    const int rank = worldRank();
    constructors();
    /* A single rank has no rank 1 to send to, so the exchange is skipped there. */
    if (worldSize() >= 2) exchange(rank);
    packing();
    return finish();
}
