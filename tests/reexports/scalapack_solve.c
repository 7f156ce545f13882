/* A real MPI library through the exports: ScaLAPACK (its BLACS layer is the
 * MPI user) solves a dense system A x = b distributed block-cyclically over
 * a process grid, and the solution is checked against the known one.
 *
 * BLACS initialises MPI itself, with the idiom of a library that shares MPI:
 * it asks MPI_Initialized and calls MPI_Init only when the answer is 0; it
 * finalises MPI in Cblacs_exit. Built against MPICH, the program runs either
 * directly or with the gateway and the init shim preloaded, so that every MPI
 * call of BLACS goes to the gateway's exports and MPI is initialised by the
 * host. Any number of ranks. */
#include <math.h>
#include <stdio.h>
#include <stdlib.h>

void Cblacs_pinfo(int* rank, int* size);
void Cblacs_get(int context, int what, int* value);
void Cblacs_gridinit(int* context, const char* order, int rows, int columns);
void Cblacs_gridinfo(int context, int* rows, int* columns, int* row, int* column);
void Cblacs_gridexit(int context);
void Cblacs_barrier(int context, const char* scope);
void Cblacs_exit(int notDone);
void Cdgsum2d(int context, const char* scope, const char* top, int m, int n, double* a, int lda, int rdest, int cdest);
int numroc_(const int* n, const int* nb, const int* iproc, const int* isrcproc, const int* nprocs);
void descinit_(int* desc, const int* m, const int* n, const int* mb, const int* nb, const int* irsrc, const int* icsrc,
               const int* context, const int* lld, int* info);
void pdgesv_(const int* n, const int* nrhs, double* a, const int* ia, const int* ja, const int* desca, int* ipiv,
             double* b, const int* ib, const int* jb, const int* descb, int* info);

enum { N = 96, NB = 8 };

/* A diagonally dominant matrix and x = (1, 2, ..., N): b = A x. */
static double element(int i, int j) { return i == j ? 2.0 * N : 1.0 / (1.0 + abs(i - j)) + 0.01 * ((i * 7 + j) % 5); }

static double rightSide(int i) {
    double sum = 0.0;
    for (int j = 0; j < N; ++j) sum += element(i, j) * (j + 1);
    return sum;
}

/* The global index of local index l in a dimension distributed in blocks of
 * NB over p processes, this process being number q. */
static int globalIndex(int l, int q, int p) { return (l / NB * p + q) * NB + l % NB; }

int main(void) {
    int rank = -1, size = -1, context = -1, rows = 0, columns = 0, row = -1, column = -1;
    Cblacs_pinfo(&rank, &size);
    if (size < 1) {
        fprintf(stderr, "BLACS sees %d processes\n", size);
        return 1;
    }
    /* The squarest grid with rows >= columns. */
    rows = size;
    columns = 1;
    for (int c = 1; c * c <= size; ++c)
        if (size % c == 0) {
            columns = c;
            rows = size / c;
        }
    Cblacs_get(0, 0, &context);
    Cblacs_gridinit(&context, "Row", rows, columns);
    Cblacs_gridinfo(context, &rows, &columns, &row, &column);

    const int n = N, nb = NB, one = 1, zero = 0, nrhs = 1;
    const int localRows = numroc_(&n, &nb, &row, &zero, &rows);
    const int localColumns = numroc_(&n, &nb, &column, &zero, &columns);
    const int lld = localRows > 1 ? localRows : 1;
    int descA[9], descB[9], info = -1;
    descinit_(descA, &n, &n, &nb, &nb, &zero, &zero, &context, &lld, &info);
    descinit_(descB, &n, &nrhs, &nb, &nb, &zero, &zero, &context, &lld, &info);
    double* a = malloc(sizeof(double) * lld * (localColumns > 0 ? localColumns : 1));
    double* b = malloc(sizeof(double) * lld);
    int* pivots = malloc(sizeof(int) * (localRows + NB));
    for (int lc = 0; lc < localColumns; ++lc)
        for (int lr = 0; lr < localRows; ++lr)
            a[lr + lc * lld] = element(globalIndex(lr, row, rows), globalIndex(lc, column, columns));
    /* b lives in process column 0. */
    for (int lr = 0; lr < localRows; ++lr) b[lr] = column == 0 ? rightSide(globalIndex(lr, row, rows)) : 0.0;

    pdgesv_(&n, &nrhs, a, &one, &one, descA, pivots, b, &one, &one, descB, &info);

    double error = 0.0;
    if (column == 0)
        for (int lr = 0; lr < localRows; ++lr) {
            const double e = fabs(b[lr] - (globalIndex(lr, row, rows) + 1));
            if (e > error) error = e;
        }
    /* The largest error over all processes, as a sum of maxima is enough: each
     * must be tiny. */
    Cdgsum2d(context, "All", " ", 1, 1, &error, 1, -1, -1);
    int failed = info != 0 || !(error < 1e-9);
    if (failed) fprintf(stderr, "rank %d: info %d, error %g\n", rank, info, error);
    if (rank == 0 && !failed) printf(" No Errors\n");
    fflush(stdout);
    free(a);
    free(b);
    free(pivots);
    Cblacs_gridexit(context);
    Cblacs_exit(0);
    return failed;
}
