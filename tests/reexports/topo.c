/* Process topologies: dims_create, Cartesian grids (coordinates, ranks,
 * shifts, subgrids, map), graphs, distributed graphs (adjacent and general),
 * and the neighbourhood collectives, blocking and nonblocking, on a ring.
 * Best on 4 ranks; any number >= 2. */
#include <stdlib.h>

#include "conformance.h"

/* Builds a two-dimensional grid, a ring as a graph and the same ring as a distributed graph, and
   compares what MPI reports with values computed from rank and size. The creation calls pass 0 for
   reorder, so a process keeps its world rank in the new communicator, and the checks depend on
   that. The groups share no state and each frees its communicators. They are collective, so all
   ranks must run them in the same order. */
static void cartesian(int rank, int size) {
    int dims[2] = {0, 0};
    /* Zeros leave both dimensions for MPI to choose, and it returns them in non-increasing order:
       6 ranks give 3 by 2. */
    MPI_OK(MPI_Dims_create(size, 2, dims));
    CHECK(dims[0] * dims[1] == size && dims[0] >= dims[1]);
    int periods[2] = {1, 0}, coords[2] = {-1, -1}, back = -1;
    MPI_Comm grid;
    MPI_OK(MPI_Cart_create(MPI_COMM_WORLD, 2, dims, periods, 0, &grid));
    int kind = -1, ndims = -1;
    MPI_OK(MPI_Topo_test(grid, &kind));
    CHECK(kind == MPI_CART);
    MPI_OK(MPI_Cartdim_get(grid, &ndims));
    CHECK(ndims == 2);
    MPI_OK(MPI_Cart_coords(grid, rank, 2, coords));
    /* On a 3 by 2 grid rank 5 is at (2, 1). */
    CHECK(coords[0] == rank / dims[1] && coords[1] == rank % dims[1]); /* row-major */
    MPI_OK(MPI_Cart_rank(grid, coords, &back));
    CHECK(back == rank);
    int gotDims[2], gotPeriods[2], gotCoords[2];
    MPI_OK(MPI_Cart_get(grid, 2, gotDims, gotPeriods, gotCoords));
    CHECK(gotDims[0] == dims[0] && gotPeriods[0] == 1 && gotPeriods[1] == 0 && gotCoords[1] == coords[1]);

    /* Periodic in dimension 0, not in dimension 1. */
    int source = -1, dest = -1;
    MPI_OK(MPI_Cart_shift(grid, 0, 1, &source, &dest));
    /* The shift along dimension 0 wraps, so the expected coordinate is taken modulo dims[0]: on a
       3 by 2 grid rank 4 at (2, 0) goes to (0, 0), rank 0. */
    int wrapped[2] = {(coords[0] + 1) % dims[0], coords[1]}, expected = -1;
    MPI_Cart_rank(grid, wrapped, &expected);
    CHECK(dest == expected);
    MPI_OK(MPI_Cart_shift(grid, 1, 1, &source, &dest));
    /* The last coordinate varies fastest, so neighbours in dimension 1 are one rank apart. At
       either end of a row there is no wrap and the shift gives MPI_PROC_NULL. */
    CHECK(dest == (coords[1] + 1 < dims[1] ? rank + 1 : MPI_PROC_NULL));
    CHECK(source == (coords[1] > 0 ? rank - 1 : MPI_PROC_NULL));

    /* Rows: keep dimension 1. */
    int remain[2] = {0, 1}, rowSize = -1;
    MPI_Comm row;
    /* Each row becomes a communicator of its own, with dims[1] ranks. */
    MPI_OK(MPI_Cart_sub(grid, remain, &row));
    MPI_OK(MPI_Comm_size(row, &rowSize));
    CHECK(rowSize == dims[1]);
    int newRank = -2;
    /* MPI_Cart_map creates no communicator and may suggest any placement, so only the range is
       checked. The grid has exactly size places, so no rank is left without one. */
    MPI_OK(MPI_Cart_map(MPI_COMM_WORLD, 2, dims, periods, &newRank));
    CHECK(newRank >= 0 && newRank < size);
    MPI_OK(MPI_Comm_free(&row));
    MPI_OK(MPI_Comm_free(&grid));
}

static void graphs(int rank, int size) {
    /* A ring as a graph: node i's neighbours are i-1 and i+1. */
    int* index = malloc(size * sizeof(int));
    int* edges = malloc(2 * size * sizeof(int));
    for (int i = 0; i < size; ++i) {
        /* index holds running totals of neighbours, not counts per node: 4 nodes give 2, 4, 6, 8.
           The neighbours of node i are therefore at 2 * i and 2 * i + 1, which for node 0 are 3
           and 1. */
        index[i] = 2 * (i + 1);
        edges[2 * i] = (i + size - 1) % size;
        edges[2 * i + 1] = (i + 1) % size;
    }
    MPI_Comm graph;
    MPI_OK(MPI_Graph_create(MPI_COMM_WORLD, size, index, edges, 0, &graph));
    int kind = -1, nnodes = -1, nedges = -1, count = -1, neighbours[2] = {-1, -1};
    MPI_OK(MPI_Topo_test(graph, &kind));
    CHECK(kind == MPI_GRAPH);
    MPI_OK(MPI_Graphdims_get(graph, &nnodes, &nedges));
    CHECK(nnodes == size && nedges == 2 * size);
    MPI_OK(MPI_Graph_neighbors_count(graph, rank, &count));
    CHECK(count == 2);
    MPI_OK(MPI_Graph_neighbors(graph, rank, 2, neighbours));
    CHECK(neighbours[0] == (rank + size - 1) % size && neighbours[1] == (rank + 1) % size);
    int* gotIndex = malloc(size * sizeof(int));
    int* gotEdges = malloc(2 * size * sizeof(int));
    MPI_OK(MPI_Graph_get(graph, size, 2 * size, gotIndex, gotEdges));
    /* The last index entry is the total number of edges, and edges[1] is the right neighbour of
       node 0. */
    CHECK(gotIndex[size - 1] == 2 * size && gotEdges[1] == 1 % size);
    int newRank = -2;
    MPI_OK(MPI_Graph_map(MPI_COMM_WORLD, size, index, edges, &newRank));
    CHECK(newRank >= 0 && newRank < size);
    MPI_OK(MPI_Comm_free(&graph));
    /* MPI_Graph_map still reads index and edges, so they are freed only after it. */
    free(index);
    free(edges);
    free(gotIndex);
    free(gotEdges);
}

/* The ring as a distributed graph, built both ways; neighbourhood
 * collectives then exchange with the left and right neighbours. */
static void distributedGraphs(int rank, int size) {
    const int left = (rank + size - 1) % size, right = (rank + 1) % size;
    /* The order of these arrays fixes the order of blocks in the collectives below: entry 0
       belongs to the left neighbour, entry 1 to the right. */
    int sources[2] = {left, right}, destinations[2] = {left, right}, weights[2] = {1, 1};
    MPI_Comm ring, general;
    MPI_OK(MPI_Dist_graph_create_adjacent(MPI_COMM_WORLD, 2, sources, weights, 2, destinations, weights, MPI_INFO_NULL,
                                          0, &ring));
    int kind = -1, indegree = -1, outdegree = -1, weighted = -1;
    MPI_OK(MPI_Topo_test(ring, &kind));
    CHECK(kind == MPI_DIST_GRAPH);
    MPI_OK(MPI_Dist_graph_neighbors_count(ring, &indegree, &outdegree, &weighted));
    CHECK(indegree == 2 && outdegree == 2 && weighted);
    int gotSources[2], gotWeights[2], gotDestinations[2], gotOutWeights[2];
    MPI_OK(MPI_Dist_graph_neighbors(ring, 2, gotSources, gotWeights, 2, gotDestinations, gotOutWeights));
    CHECK(gotSources[0] == left && gotSources[1] == right && gotDestinations[1] == right);

    /* Each rank names its edge to the right, weighted by its rank. */
    int degree = 1, fromWeight = -1, toWeight = -1;
    /* A rank states only its outgoing edge; MPI gathers the edges and tells each rank its incoming
       one. Hence from and fromWeight are both the left neighbour's rank, which this rank never
       passed. */
    MPI_OK(MPI_Dist_graph_create(MPI_COMM_WORLD, 1, &rank, &degree, &right, &rank, MPI_INFO_NULL, 0, &general));
    MPI_OK(MPI_Dist_graph_neighbors_count(general, &indegree, &outdegree, &weighted));
    CHECK(indegree == 1 && outdegree == 1 && weighted);
    int from = -1, to = -1;
    MPI_OK(MPI_Dist_graph_neighbors(general, 1, &from, &fromWeight, 1, &to, &toWeight));
    CHECK(from == left && to == right && fromWeight == left && toWeight == rank);
    MPI_OK(MPI_Comm_free(&general));

    int mine = 100 + rank, got[2] = {-1, -1}, send[2] = {rank * 10, rank * 10 + 1};
    MPI_OK(MPI_Neighbor_allgather(&mine, 1, MPI_INT, got, 1, MPI_INT, ring));
    CHECK(got[0] == 100 + left && got[1] == 100 + right);
    /* send[0] goes left, send[1] right: from the left comes its send[1]. */
    MPI_OK(MPI_Neighbor_alltoall(send, 1, MPI_INT, got, 1, MPI_INT, ring));
    /* For rank 1 of 4 this is 1 from rank 0 and 20 from rank 2. */
    CHECK(got[0] == left * 10 + 1 && got[1] == right * 10);
    /* The displacements are reversed on purpose: the left neighbour's block lands in got[1] and
       the right one's in got[0]. */
    int counts[2] = {1, 1}, displs[2] = {1, 0};
    MPI_OK(MPI_Neighbor_allgatherv(&mine, 1, MPI_INT, got, counts, displs, MPI_INT, ring));
    CHECK(got[1] == 100 + left && got[0] == 100 + right);
    /* The reversal applies to sending as well, so send[1] goes left and send[0] right. Rank 1 of 4
       gets 0 from rank 0 into got[1] and 21 from rank 2 into got[0]. */
    MPI_OK(MPI_Neighbor_alltoallv(send, counts, displs, MPI_INT, got, counts, displs, MPI_INT, ring));
    CHECK(got[1] == left * 10 && got[0] == right * 10 + 1);
    /* MPI_Neighbor_alltoallw takes displacements in bytes. These are in natural order, so the
       result is that of the plain alltoall again. */
    MPI_Aint byteDispls[2] = {0, sizeof(int)};
    MPI_Datatype types[2] = {MPI_INT, MPI_INT};
    MPI_OK(MPI_Neighbor_alltoallw(send, counts, byteDispls, types, got, counts, byteDispls, types, ring));
    CHECK(got[0] == left * 10 + 1 && got[1] == right * 10);

    MPI_Request requests[5];
    /* All five operations are pending together, so each has its own receive buffer. The send
       buffers, counts, displacements and types are shared, and must stay unchanged until
       MPI_Waitall returns. */
    int g1[2], g2[2], g3[2], g4[2], g5[2];
    /* Nonblocking collectives on one communicator are matched by the order they are started in, so
       every rank must start these five in the same order. */
    MPI_OK(MPI_Ineighbor_allgather(&mine, 1, MPI_INT, g1, 1, MPI_INT, ring, &requests[0]));
    MPI_OK(MPI_Ineighbor_alltoall(send, 1, MPI_INT, g2, 1, MPI_INT, ring, &requests[1]));
    MPI_OK(MPI_Ineighbor_allgatherv(&mine, 1, MPI_INT, g3, counts, displs, MPI_INT, ring, &requests[2]));
    MPI_OK(MPI_Ineighbor_alltoallv(send, counts, displs, MPI_INT, g4, counts, displs, MPI_INT, ring, &requests[3]));
    MPI_OK(MPI_Ineighbor_alltoallw(send, counts, byteDispls, types, g5, counts, byteDispls, types, ring, &requests[4]));
    MPI_OK(MPI_Waitall(5, requests, MPI_STATUSES_IGNORE));
    /* The expected values are those of the blocking calls above, including the swapped places in
       g3 and g4. */
    CHECK(g1[0] == 100 + left && g1[1] == 100 + right);
    CHECK(g2[0] == left * 10 + 1 && g2[1] == right * 10);
    CHECK(g3[1] == 100 + left && g3[0] == 100 + right);
    CHECK(g4[1] == left * 10 && g4[0] == right * 10 + 1);
    CHECK(g5[0] == left * 10 + 1 && g5[1] == right * 10);
    MPI_OK(MPI_Comm_free(&ring));
}

int main(int argc, char** argv) {
    MPI_Init(&argc, &argv);
    const int rank = worldRank(), size = worldSize();
    cartesian(rank, size);
    graphs(rank, size);
    if (size >= 3) distributedGraphs(rank, size); /* left and right differ */
    return finish();
}
