// What one lab contributes to a collective: the shape of its value, and its
// raw elements in the wire form (complex values as interleaved pairs).
#ifndef QVMPI_METHODS_COLLECTIVES_SHAPE_HPP
#define QVMPI_METHODS_COLLECTIVES_SHAPE_HPP

#include <cstddef>
#include <vector>

#include "host/ky.hpp"
#include "methods/collectives/call_owner.hpp"
#include "methods/methods.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

// Longer dimension lists take the transfers (gathers) or are refused (reductions).
constexpr int kMaxRawDims = kMaxCombinedDims;

struct Shape {
    bool isRaw = false;  // full numeric or logical, at most kMaxRawDims dimensions
    kyClassID classId = kyUNKNOWN_CLASS;
    bool isComplex = false;
    std::vector<kySize> dims;
    std::size_t numel = 0;
    std::size_t elementBytes = 0;  // of one real element

    std::size_t realBytes() const { return numel * elementBytes; }
    std::size_t wireBytes() const { return realBytes() * (isComplex ? 2 : 1); }
};

Shape shapeOf(const kyArray* array);

// Complex arrays either keep separate real and imaginary blocks or one
// interleaved block (then the host gives no imaginary block); the wire
// always carries interleaved pairs.
bool isInterleaved(const kyArray* array);

// A new array of the shape whose block MPI may fill in place: the real
// block, or the interleaved block of a complex array (null when the host
// keeps complex parts apart: fill it with fillFromWire).
OwnedKyArray newArrayOf(const Shape& shape, void*& wireTarget);
void fillFromWire(kyArray* array, const Shape& shape, const unsigned char* wire);
// The array's elements in the wire form: its own block where it can, else a
// copy in owner.
const unsigned char* wireOf(const kyArray* array, const Shape& shape, CallOwner& owner);

// Logical arrays add and multiply as doubles (true + true is 2).
OwnedKyArray asDoubles(const kyArray* logical);
bool convertsToDouble(ReduceOp op, kyClassID classId);

// The result of labs that get none.
OwnedKyArray emptyResult();

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix

#endif
