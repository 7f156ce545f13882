// The arithmetic of the reducing collectives: how one lab's array is laid out
// on the wire for an operation, and the elementwise kernels that combine two
// such buffers exactly as the host's own arithmetic does.
//
// Wire layouts (the "element" a kernel combines):
// - real double, single, logical, and max/min of the integer classes: the
//   array's own elements;
// - complex double and single: interleaved (real, imaginary) pairs;
// - sum and prod of the integer classes: one signed 128-bit integer per
//   element, so that the combination is exact; the result is saturated to
//   the class's range once, at the end (integer classes saturate, they never
//   wrap, and the answer does not depend on the order of the labs).
#ifndef QVMPI_METHODS_DETAIL_REDUCE_OPS_HPP
#define QVMPI_METHODS_DETAIL_REDUCE_OPS_HPP

#include <mpi.h>

#include <cstddef>

#include "host/ky.hpp"
#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {

// How one (operation, class, complexity) travels and combines.
struct OpSpec {
    // Bytes of one wire element.
    int elementBytes = 0;
    // MPI's own datatype and operation where they give exactly the host's
    // answer (MPI_OP_NULL otherwise: the kernel runs as a user operation on
    // a contiguous type of elementBytes bytes, or on mpiType when it is set).
    MPI_Datatype mpiType = MPI_DATATYPE_NULL;
    MPI_Op mpiOp = MPI_OP_NULL;
    // Always set: inout[i] = in[i] op inout[i] for *len wire elements.
    MPI_User_function* kernel = nullptr;
    // The wire is 128-bit integers (sum and prod of integer classes).
    bool isWide = false;
};

// How op combines arrays of classId (complex or not); false when the op
// cannot combine that class.
bool opSpecFor(ReduceOp op, kyClassID classId, bool isComplex, OpSpec& spec);

// Bytes of one element of a class with data blocks (0 otherwise).
std::size_t classElementBytes(kyClassID classId);

// 128-bit wire elements from count elements of an integer class, and back,
// saturated to the class's range.
void widenIntegers(kyClassID classId, const void* elements, std::size_t count, void* wide);
void narrowIntegers(kyClassID classId, const void* wide, std::size_t count, void* elements);

}  // namespace QvMPI
}  // namespace Tavrix

#endif
