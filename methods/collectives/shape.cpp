// The shapes and wire forms of the collectives' values.
#include <cstring>

#include "methods/collectives/shape.hpp"
#include "methods/detail/reduce_ops.hpp"

namespace Tavrix {
namespace QvMPI {
namespace collectives {

namespace {

// The wire form of a complex (or, promoted, real) array: the array's own
// block when it is interleaved already, else a copy in owner.
const unsigned char* complexWire(const kyArray* array, const Shape& shape, CallOwner& owner) {
    // This borrows the array's memory, so the array must stay alive and unchanged while the wire
    // bytes are in use.
    if (isInterleaved(array)) return static_cast<const unsigned char*>(kyGetData(array));
    const std::size_t width = shape.elementBytes;
    unsigned char* wire = owner.temporary(2 * shape.realBytes());
    const unsigned char* re = static_cast<const unsigned char*>(kyGetData(array));
    const unsigned char* im = static_cast<const unsigned char*>(kyGetImagData(array));
    // Real parts 1, 2 with imaginary parts 3, 4 become 1, 3, 2, 4 on the wire.
    for (std::size_t i = 0; i < shape.numel; ++i) {
        std::memcpy(wire + 2 * i * width, re + i * width, width);
        // Interleaved arrays have returned above, so a missing imaginary block here means a real
        // array, whose elements gain zero imaginary parts.
        if (im != nullptr) {
            std::memcpy(wire + (2 * i + 1) * width, im + i * width, width);
        } else {
            std::memset(wire + (2 * i + 1) * width, 0, width);
        }
    }
    return wire;
}

}  // namespace

Shape shapeOf(const kyArray* array) {
    Shape shape;
    // A null array gives the default shape: not raw, unknown class, no elements.
    if (array == nullptr) return shape;
    shape.classId = kyGetClassID(array);
    shape.isComplex = kyIsComplex(array);
    shape.elementBytes = classElementBytes(shape.classId);
    const bool isNumericOrLogical =
        (shape.classId >= kyDOUBLE_CLASS && shape.classId <= kyUINT64_CLASS) || shape.classId == kyLOGICAL_CLASS;
    const kySize numDims = kyGetNumberOfDimensions(array);
    shape.isRaw = isNumericOrLogical && !kyIsSparse(array) && numDims <= kySize(kMaxRawDims);
    // dims and numel stay empty for such values, so realBytes() and wireBytes() give 0 and say
    // nothing about the real size.
    if (!shape.isRaw) return shape;
    const kySize* dims = kyGetDimensions(array);
    shape.dims.assign(dims, dims + numDims);
    shape.numel = std::size_t(kyGetNumberOfElements(array));
    return shape;
}

// A real array has no imaginary block either, so the complex test must come with the null test.
bool isInterleaved(const kyArray* array) { return kyIsComplex(array) && kyGetImagData(array) == nullptr; }

OwnedKyArray newArrayOf(const Shape& shape, void*& wireTarget) {
    // The elements are uninitialized: the caller has to fill all of them before the array is
    // handed out.
    OwnedKyArray array(kyCreateUninitNumericArray(kySize(shape.dims.size()), shape.dims.data(), shape.classId,
                                                  shape.isComplex ? kyCOMPLEX : kyREAL));
    // The layout is asked of the new array itself, since the shape does not record how the host
    // stores complex values.
    wireTarget = !shape.isComplex || isInterleaved(array.get()) ? kyGetData(array.get()) : nullptr;
    return array;
}

// The array must have the given shape and complexity, as one from newArrayOf does; wire must hold
// shape.wireBytes() bytes.
void fillFromWire(kyArray* array, const Shape& shape, const unsigned char* wire) {
    if (!shape.isComplex || isInterleaved(array)) {
        std::memcpy(kyGetData(array), wire, shape.wireBytes());
        return;
    }
    const std::size_t width = shape.elementBytes;
    unsigned char* re = static_cast<unsigned char*>(kyGetData(array));
    unsigned char* im = static_cast<unsigned char*>(kyGetImagData(array));
    for (std::size_t i = 0; i < shape.numel; ++i) {
        // The reverse of complexWire: pair i is split into element i of each block.
        std::memcpy(re + i * width, wire + 2 * i * width, width);
        std::memcpy(im + i * width, wire + (2 * i + 1) * width, width);
    }
}

// The branch follows the shape, not the array: a real array under a complex shape is promoted to
// pairs. Under a real shape the result is the array's own block and nothing is copied.
const unsigned char* wireOf(const kyArray* array, const Shape& shape, CallOwner& owner) {
    if (shape.isComplex) return complexWire(array, shape, owner);
    return static_cast<const unsigned char*>(kyGetData(array));
}

OwnedKyArray asDoubles(const kyArray* logical) {
    const Shape shape = shapeOf(logical);
    OwnedKyArray doubles(
        kyCreateUninitNumericArray(kySize(shape.dims.size()), shape.dims.data(), kyDOUBLE_CLASS, kyREAL));
    const unsigned char* from = static_cast<const unsigned char*>(kyGetData(logical));
    double* to = static_cast<double*>(kyGetData(doubles.get()));
    // Logical elements are read as single bytes, and any nonzero byte counts as 1.0, so a sum
    // counts the true elements.
    for (std::size_t i = 0; i < shape.numel; ++i) to[i] = from[i] != 0 ? 1.0 : 0.0;
    return doubles;
}

bool convertsToDouble(ReduceOp op, kyClassID classId) {
    // Under the other operations logical arrays keep their class.
    return classId == kyLOGICAL_CLASS && (op == ReduceOp::Sum || op == ReduceOp::Prod);
}

// A real 0-by-0 double matrix, so these labs still return a valid array rather than null.
OwnedKyArray emptyResult() { return OwnedKyArray(kyCreateDoubleMatrix_730(0, 0, kyREAL)); }

}  // namespace collectives
}  // namespace QvMPI
}  // namespace Tavrix
