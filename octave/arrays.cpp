// The host array library (host/ky.hpp) over Octave values: tests, reads,
// creation and freeing. Serialisation is in serialise.cpp.
#include <octave/oct.h>
#include <octave/ov-bool-mat.h>
#include <octave/ov-cx-mat.h>
#include <octave/ov-flt-cx-mat.h>
#include <octave/ov-flt-re-mat.h>
#include <octave/ov-int16.h>
#include <octave/ov-int32.h>
#include <octave/ov-int64.h>
#include <octave/ov-int8.h>
#include <octave/ov-lazy-idx.h>
#include <octave/ov-re-mat.h>
#include <octave/ov-str-mat.h>
#include <octave/ov-uint16.h>
#include <octave/ov-uint32.h>
#include <octave/ov-uint64.h>
#include <octave/ov-uint8.h>

#include <cmath>
#include <cstring>
#include <limits>
#include <memory>
#include <new>

#include "hostsupport/class_names.hpp"
#include "octave/detail/octave_host.hpp"

namespace {

using qvoctave::format;
using qvoctave::raise;

// Ranges, diagonal and permutation matrices and lazy index results have no
// data block of their own; they become full arrays.
octave_value withDataBlock(octave_value value) {
    if (value.is_range() || value.is_diag_matrix() || value.is_perm_matrix() ||
        value.type_id() == octave_lazy_index::static_type_id()) {
        return value.full_value();
    }
    return value;
}

using qvhostsupport::className;
using qvhostsupport::hasDataBlocks;
using qvhostsupport::isNumericClass;

// Complexity is not part of the class: a complex double array is kyDOUBLE_CLASS here, so callers
// that care test iscomplex themselves. A value that passes none of the tests is kyUNKNOWN_CLASS.
kyClassID classOf(const octave_value& v) {
    if (v.iscell()) return kyCELL_CLASS;
    if (v.isstruct()) return kySTRUCT_CLASS;
    if (v.islogical()) return kyLOGICAL_CLASS;
    if (v.is_string() || v.is_char_matrix()) return kyCHAR_CLASS;
    if (v.is_double_type()) return kyDOUBLE_CLASS;
    if (v.is_single_type()) return kySINGLE_CLASS;
    if (v.is_int8_type()) return kyINT8_CLASS;
    if (v.is_uint8_type()) return kyUINT8_CLASS;
    if (v.is_int16_type()) return kyINT16_CLASS;
    if (v.is_uint16_type()) return kyUINT16_CLASS;
    if (v.is_int32_type()) return kyINT32_CLASS;
    if (v.is_uint32_type()) return kyUINT32_CLASS;
    if (v.is_int64_type()) return kyINT64_CLASS;
    if (v.is_uint64_type()) return kyUINT64_CLASS;
    if (v.is_function_handle()) return kyFUNCTION_CLASS;
    if (v.isobject() || v.is_classdef_object() || v.isjava()) return kyOBJECT_CLASS;
    return kyUNKNOWN_CLASS;
}

// Used by the reads that have no sensible answer for a null array; operation names the caller in
// the error text. The reference points into the array and lives no longer than it does.
const octave_value& valueOf(const kyArray* array, const char* operation) {
    if (array == nullptr) raise("kelmor:octave:nullArray", format("%s: the array is null", operation));
    return array->value;
}

bool fitsInt(double element, int* out) {
    // NaN and the infinities must be refused before the cast below, which is undefined for them.
    // 2.5 fails because truncation changes it.
    if (!std::isfinite(element) || std::trunc(element) != element) return false;
    // Both limits are exact in a double, so 2147483647.0 passes and 2147483648.0 is refused. On
    // refusal out keeps its old value.
    if (element < double(std::numeric_limits<int>::min()) || element > double(std::numeric_limits<int>::max())) {
        return false;
    }
    *out = int(element);
    return true;
}

// Compares each element at its own width before narrowing it, so 4294967297 is refused instead of
// wrapping to 1. Elements ahead of a refused one have already been written to out, so a caller
// must ignore the buffer when the result is false.
template <class IntArray>
bool exactInts(const IntArray& values, octave_idx_type count, int* out) {
    for (octave_idx_type i = 0; i < count; ++i) {
        auto element = values(i).value();
        if (element < std::numeric_limits<int>::min() || element > std::numeric_limits<int>::max()) return false;
        out[i] = int(element);
    }
    return true;
}

// The first count elements of a real numeric or logical array as ints;
// false when any is not an integral value within int's range. Complex
// elements count when their imaginary part is 0.
bool integralElements(const octave_value& v, octave_idx_type count, int* out) {
    kyClassID classId = classOf(v);
    if (!isNumericClass(classId) && classId != kyLOGICAL_CLASS) return false;
    // The loops below index without a check of their own against the array's size, so a count
    // beyond it has to be refused first.
    if (count > v.numel()) return false;
    if (classId == kyINT64_CLASS) return exactInts(v.int64_array_value(), count, out);
    // Unsigned 64-bit elements cannot go through exactInts: comparing them with int's negative
    // minimum would turn that minimum into a huge unsigned number, and small values such as 5
    // would fail as too low. Only the upper limit matters here.
    if (classId == kyUINT64_CLASS) {
        uint64NDArray values = v.uint64_array_value();
        for (octave_idx_type i = 0; i < count; ++i) {
            std::uint64_t element = values(i).value();
            if (element > std::uint64_t(std::numeric_limits<int>::max())) return false;
            out[i] = int(element);
        }
        return true;
    }
    // 3+0i is taken as 3, while 3+1i makes the whole call fail. Single and double complex arrays
    // share this path.
    if (v.iscomplex()) {
        ComplexNDArray values = v.complex_array_value();
        for (octave_idx_type i = 0; i < count; ++i) {
            if (values(i).imag() != 0.0 || !fitsInt(values(i).real(), &out[i])) return false;
        }
        return true;
    }
    // What is left is real double, single, logical or an integer class of at most 32 bits. A
    // double holds all of their values exactly, so the range test in fitsInt sees the true
    // element.
    NDArray values = v.array_value();
    for (octave_idx_type i = 0; i < count; ++i) {
        if (!fitsInt(values(i), &out[i])) return false;
    }
    return true;
}

// Runs a creation step, turning allocation failures into Octave errors.
template <class F>
kyArray* guardAllocation(F&& step) {
    // Only std::bad_alloc is translated; any other exception from the step passes through
    // unchanged.
    try {
        return step();
    } catch (const std::bad_alloc&) {
        raise("kelmor:octave:nomem", "Out of memory while creating an array");
    }
}

// Checks a caller's dimension list before Octave sees it, because Octave's dimensions are signed
// and its dimension count is an int. A null list is accepted only when numDims is 0.
dim_vector dimVector(kySize numDims, const kySize* dims) {
    if (numDims > 0 && dims == nullptr) raise("kelmor:octave:badDimensions", "A dimension list is missing");
    if (numDims > kySize(std::numeric_limits<int>::max())) {
        raise("kelmor:octave:tooLarge", format("Too many dimensions: %zu", std::size_t(numDims)));
    }
    dim_vector dv;
    dv.resize(std::max<int>(2, int(numDims)), 1);
    octave_idx_type count = 1;
    bool isEmpty = false;
    for (kySize i = 0; i < numDims; ++i) {
        // Checked before the cast below, which could otherwise turn a large unsigned size into a
        // negative one.
        if (dims[i] > kySize(std::numeric_limits<octave_idx_type>::max())) {
            raise("kelmor:octave:tooLarge", "Requested array has more elements than can be addressed");
        }
        octave_idx_type size = octave_idx_type(dims[i]);
        if (size == 0) isEmpty = true;
        // The product is formed only to detect overflow. With a 64-bit index, 2^40 by 2^40 is
        // refused, while 0 by 2^40 by 2^40 passes: after a zero the array is known to be empty and
        // the remaining sizes are no longer multiplied.
        if (!isEmpty && __builtin_mul_overflow(count, size, &count)) {
            raise("kelmor:octave:tooLarge", "Requested array has more elements than can be addressed");
        }
        dv(int(i)) = size;
    }
    // A 2-by-3-by-1-by-1 request becomes 2-by-3, the form in which Octave keeps its own arrays.
    dv.chop_trailing_singletons();
    return dv;
}

// Uninitialised is a request, not a promise: empty and complex arrays are built the ordinary way
// regardless. Where it is honoured, the elements are indeterminate and must be written before
// anything reads them.
enum class Fill { Zeroed, Uninitialised };

// Picks the allocator type out of Array's template arguments, so that uninitialisedArray follows
// whatever allocator Octave's Array uses. The general template has no definition, so using it with
// any other type fails to compile.
template <class>
struct AllocatorOf;
template <class T, class Alloc>
struct AllocatorOf<Array<T, Alloc>> {
    using type = Alloc;
};

// An array whose elements are left uninitialised. Octave's own constructors
// value-initialise every element (Array(dim_vector) too), so it is built on a
// block the array takes over, from the allocator its representation frees
// the block with. A large block is backed by huge pages before anything
// touches it (large_blocks.cpp).
template <class ArrayType>
ArrayType uninitialisedArray(const dim_vector& dv) {
    using Element = typename ArrayType::element_type;
    using Alloc = typename AllocatorOf<Array<Element>>::type;
    using Traits = std::allocator_traits<Alloc>;
    Alloc allocator;
    const std::size_t count = std::size_t(dv.numel());
    Element* block = Traits::allocate(allocator, count);
    qvoctave::backWithHugePages(block, count * sizeof(Element));
    try {
        return ArrayType(Array<Element>(block, dv, allocator));
    } catch (...) {
        Traits::deallocate(allocator, block, count);
        throw;
    }
}

// An array of the class built on its Octave matrix type, zero-filled unless
// asked otherwise, with the address of its data kept as the writable block.
template <class ArrayType, class Rep>
kyArray* createFull(const dim_vector& dv, Fill fill) {
    return guardAllocation([&] {
        ArrayType data =
            fill == Fill::Uninitialised && dv.numel() > 0 ? uninitialisedArray<ArrayType>(dv) : ArrayType(dv);
        // The address is taken while data is the sole holder of its block. The representation made
        // below shares that block, and data then goes out of scope, so the address stays good for
        // the array that is returned.
        void* block = data.fortran_vec();
        // The representation is wrapped directly because Octave's converting constructors would
        // narrow a 1-by-1 matrix to a scalar object, and the block recorded as writable would no
        // longer belong to the value.
        auto array = std::make_unique<kyArray_tag>(octave_value(new Rep(data)));
        array->writableData = block;
        return array.release();
    });
}

// Complex arrays are always zero-filled: Octave interleaves their real and
// imaginary parts in one block, and the imaginary part must read as zeros.
kyArray* createNumeric(const dim_vector& dv, kyClassID classId, kyComplexity complexity, Fill fill = Fill::Zeroed) {
    bool isComplex = complexity == kyCOMPLEX;
    // Refused up front, since the integer, logical and char cases below ignore complexity and
    // would quietly return a real array.
    if (isComplex && classId != kyDOUBLE_CLASS && classId != kySINGLE_CLASS) {
        raise("kelmor:octave:badComplexity", format("Octave has no complex %s arrays", className(classId)));
    }
    switch (classId) {
        case kyDOUBLE_CLASS:
            return isComplex ? createFull<ComplexNDArray, octave_complex_matrix>(dv, Fill::Zeroed)
                             : createFull<NDArray, octave_matrix>(dv, fill);
        case kySINGLE_CLASS:
            return isComplex ? createFull<FloatComplexNDArray, octave_float_complex_matrix>(dv, Fill::Zeroed)
                             : createFull<FloatNDArray, octave_float_matrix>(dv, fill);
        case kyINT8_CLASS:
            return createFull<int8NDArray, octave_int8_matrix>(dv, fill);
        case kyUINT8_CLASS:
            return createFull<uint8NDArray, octave_uint8_matrix>(dv, fill);
        case kyINT16_CLASS:
            return createFull<int16NDArray, octave_int16_matrix>(dv, fill);
        case kyUINT16_CLASS:
            return createFull<uint16NDArray, octave_uint16_matrix>(dv, fill);
        case kyINT32_CLASS:
            return createFull<int32NDArray, octave_int32_matrix>(dv, fill);
        case kyUINT32_CLASS:
            return createFull<uint32NDArray, octave_uint32_matrix>(dv, fill);
        case kyINT64_CLASS:
            return createFull<int64NDArray, octave_int64_matrix>(dv, fill);
        case kyUINT64_CLASS:
            return createFull<uint64NDArray, octave_uint64_matrix>(dv, fill);
        case kyLOGICAL_CLASS:
            return createFull<boolNDArray, octave_bool_matrix>(dv, fill);
        case kyCHAR_CLASS:
            return createFull<charNDArray, octave_char_matrix_sq_str>(dv, fill);
        default:
            raise("kelmor:octave:badClass",
                  format("Cannot create a numeric array of class %s (%d)", className(classId), int(classId)));
    }
}

}  // namespace

// Every value wrapped in a kyArray passes through withDataBlock, so the reads below do not meet a
// range or a lazy index. A writable block is not recorded here; createFull does that afterwards
// for arrays it builds itself.
kyArray_tag::kyArray_tag(octave_value v) : value(withDataBlock(std::move(v))) {}

// --- tests --------------------------------------------------------------------------

bool kyIsEmpty(const kyArray* array) { return array == nullptr || array->value.isempty(); }

// The test is on the value, not the class: a double 3.0 or a logical true passes, while 2.5, 2^31
// and a null array do not.
bool kyIsIntScalar(const kyArray* array) {
    int element = 0;
    return array != nullptr && array->value.numel() == 1 && integralElements(array->value, 1, &element);
}

// Narrower than the scalar test about classes: isNumericClass alone decides, without the exception
// integralElements makes for logical arrays.
bool kyIsIntVector(const kyArray* array) {
    if (array == nullptr || !isNumericClass(classOf(array->value))) return false;
    const dim_vector dv = array->value.dims();
    // Rows, columns and 1-by-1 arrays pass; a 2-by-2 matrix does not. A 1-by-0 array gets through
    // this line and is refused by the empty test below.
    if (dv.ndims() != 2 || (dv(0) != 1 && dv(1) != 1)) return false;
    octave_idx_type count = dv.numel();
    if (count == 0) return false;
    std::vector<int> elements(std::size_t(count), 0);
    return integralElements(array->value, count, elements.data());
}

// Null gives an answer here, as it does in the other tests, instead of raising.
kyClassID kyGetClassID(const kyArray* array) { return array == nullptr ? kyUNKNOWN_CLASS : classOf(array->value); }

kySize kyGetNumberOfElements(const kyArray* array) { return array == nullptr ? 0 : kySize(array->value.numel()); }

// Complex Octave arrays hold their real and imaginary parts interleaved, not
// as separate blocks, so only real arrays have the numeric layout.
bool kyIsNumeric(const kyArray* array) {
    return array != nullptr && array->value.isnumeric() && !array->value.iscomplex();
}

bool kyIsSparse(const kyArray* array) { return array != nullptr && array->value.issparse(); }

bool kyIsComplex(const kyArray* array) { return array != nullptr && array->value.iscomplex(); }

// --- reads ----------------------------------------------------------------------------

double kyGetScalar(const kyArray* array) {
    const octave_value& v = valueOf(array, "kyGetScalar");
    kyClassID classId = classOf(v);
    // Cells, structs and the like are refused here, before any attempt to convert an element.
    if (!hasDataBlocks(classId)) {
        raise("kelmor:octave:notNumeric", format("A %s array has no scalar value", className(classId)));
    }
    // An empty array reads as 0 and is not an error, which kyGetScalarInt inherits.
    if (v.isempty()) return 0.0;
    if (v.is_real_scalar()) return v.double_value(true);
    // Takes out just the first element without converting the whole array. Types that do not
    // support the quick extraction return an undefined value, and those go through ordinary
    // indexing, where the first element has index 1.
    octave_value first = v.fast_elem_extract(0);
    if (!first.is_defined()) first = octave_value(v).index_op(octave_value_list(octave_value(1.0)));
    // The imaginary part is dropped, so 3+4i reads as 3. The true argument lets a char convert to
    // its character code.
    return first.iscomplex() ? first.complex_value().real() : first.double_value(true);
}

int kyGetScalarInt(const kyArray* array) {
    const octave_value& v = valueOf(array, "kyGetScalarInt");
    int element = 0;
    // An element that already is an integer in range is returned directly. Everything else,
    // including chars, fractions and empty arrays, falls through to kyGetScalar.
    if (v.numel() > 0 && integralElements(v, 1, &element)) return element;
    // Truncation is toward zero: 2.7 gives 2 and -2.7 gives -2. NaN and 3e9 fail in fitsInt and
    // raise.
    if (!fitsInt(std::trunc(kyGetScalar(array)), &element)) {
        raise("kelmor:octave:notIntScalar", "The value does not fit in an integer");
    }
    return element;
}

void kyArgMustBeInts(const kyArray* array, int count, int* buffer) {
    const octave_value& v = valueOf(array, "kyArgMustBeInts");
    // A count of zero or less asks for nothing, so it succeeds even with a null buffer; a null
    // array has already raised above.
    if (count <= 0) return;
    if (buffer == nullptr) raise("kelmor:octave:nullArray", "kyArgMustBeInts: the buffer is null");
    if (octave_idx_type(count) > v.numel()) {
        raise("kelmor:octave:tooFewElements",
              format("Argument has %ld elements, %d integers are needed", long(v.numel()), count));
    }
    // integralElements may fail after writing some elements. Collecting them here first means the
    // caller's buffer is either filled completely or left untouched.
    std::vector<int> elements(std::size_t(count), 0);
    if (!integralElements(v, count, elements.data())) {
        raise("kelmor:octave:notInteger", "Argument must contain integer values");
    }
    std::memcpy(buffer, elements.data(), elements.size() * sizeof(int));
}

kySize kyGetNumberOfDimensions(const kyArray* array) {
    return kySize(valueOf(array, "kyGetNumberOfDimensions").ndims());
}

// The sizes are copied into storage inside the array, since Octave's own dimension type differs
// from kySize. The pointer belongs to the array: the next call rewrites what it points to, and
// destroying the array ends it.
const kySize* kyGetDimensions(const kyArray* array) {
    const dim_vector dv = valueOf(array, "kyGetDimensions").dims();
    array->dims.resize(std::size_t(dv.ndims()));
    for (int i = 0; i < dv.ndims(); ++i) array->dims[std::size_t(i)] = kySize(dv(i));
    return array->dims.data();
}

void* kyGetData(const kyArray* array) {
    if (array == nullptr) return nullptr;
    // Arrays built by createFull give their own block, which the caller may fill. For any other
    // array the pointer below may lead to data shared with other Octave values, so writing through
    // it would change those too.
    if (array->writableData != nullptr) return array->writableData;
    // Read only: the gateway reads the data of inputs in place.
    return const_cast<void*>(array->value.mex_get_data());
}

// There is no separate imaginary block to point to: for a complex array kyGetData returns both
// parts interleaved.
void* kyGetImagData(const kyArray*) { return nullptr; }

// The index counts from 0. The returned wrapper belongs to the parent array and must not be
// destroyed by the caller; asking for the same index again returns the same pointer.
const kyArray* kyGetCell(const kyArray* array, kySize index) {
    if (array == nullptr || !array->value.iscell() || index >= kySize(array->value.numel())) return nullptr;
    // One empty slot per element is set up on first use, and a wrapper is made only when its
    // element is asked for.
    if (array->cells.size() != std::size_t(array->value.numel()))
        array->cells.resize(std::size_t(array->value.numel()));
    std::unique_ptr<kyArray_tag>& element = array->cells[index];
    if (!element) element = std::make_unique<kyArray_tag>(array->value.cell_value()(octave_idx_type(index)));
    return element.get();
}

// --- text and memory ----------------------------------------------------------------

char* kyArrayToString(const kyArray* array) {
    // Characters are copied in Octave's column order, so a char matrix with rows ab and cd gives
    // acbd. A null or non-char array gives null, whereas an empty char array gives an empty
    // string. The block comes from kyMalloc and passes to the caller.
    if (array == nullptr || classOf(array->value) != kyCHAR_CLASS) return nullptr;
    charNDArray chars = array->value.char_array_value();
    std::size_t count = std::size_t(chars.numel());
    char* text = static_cast<char*>(kyMalloc(count + 1));
    if (count > 0) std::memcpy(text, chars.data(), count);
    text[count] = '\0';
    return text;
}

// --- creation ---------------------------------------------------------------------------

kyArray* kyCreateDoubleScalar(double value) {
    // Even a scalar is built as a 1-by-1 matrix, which is what gives it a writable block;
    // takeArray lets Octave narrow it later.
    kyArray* array = createNumeric(dim_vector(1, 1), kyDOUBLE_CLASS, kyREAL);
    *static_cast<double*>(array->writableData) = value;
    return array;
}

kyArray* kyCreateLogicalScalar(bool value) {
    kyArray* array = createNumeric(dim_vector(1, 1), kyLOGICAL_CLASS, kyREAL);
    *static_cast<bool*>(array->writableData) = value;
    return array;
}

// Null and empty text both give a 0-by-0 char array; abc gives a 1-by-3 one. The terminator is not
// stored.
kyArray* kyCreateString(const char* text) {
    std::size_t length = text == nullptr ? 0 : std::strlen(text);
    kyArray* array =
        createNumeric(length == 0 ? dim_vector(0, 0) : dim_vector(1, octave_idx_type(length)), kyCHAR_CLASS, kyREAL);
    if (length > 0) std::memcpy(array->writableData, text, length);
    return array;
}

// Copying an octave_value shares the data by reference count, so no elements are copied. The new
// wrapper is independent of the source and keeps the data alive after the source is destroyed,
// which TransferBuffers::keepAlive relies on. It starts without a writable block of its own.
kyArray* kyCreateSharedDataCopy(const kyArray* source) {
    const octave_value& v = valueOf(source, "kyCreateSharedDataCopy");
    return guardAllocation([&] { return new kyArray_tag(v); });
}

kyArray* kyCreateDoubleMatrix_730(kySize rows, kySize columns, kyComplexity complexity) {
    const kySize dims[2] = {rows, columns};
    return createNumeric(dimVector(2, dims), kyDOUBLE_CLASS, complexity);
}

kyArray* kyCreateNumericMatrix_730(kySize rows, kySize columns, kyClassID classId, kyComplexity complexity) {
    const kySize dims[2] = {rows, columns};
    return createNumeric(dimVector(2, dims), classId, complexity);
}

kyArray* kyCreateNumericArray_730(kySize numDims, const kySize* dims, kyClassID classId, kyComplexity complexity) {
    return createNumeric(dimVector(numDims, dims), classId, complexity);
}

// For a real array the caller must write every element before the array is read or handed on; a
// complex one still arrives zero-filled.
kyArray* kyCreateUninitNumericArray(kySize numDims, const kySize* dims, kyClassID classId, kyComplexity complexity) {
    return createNumeric(dimVector(numDims, dims), classId, complexity, Fill::Uninitialised);
}

kyArray* kyCreateNumericScalar(kyClassID classId, kyComplexity complexity) {
    return createNumeric(dim_vector(1, 1), classId, complexity);
}

kyArray* kyCreateCellRow(kySize count, kyArray* const* elements) {
    std::vector<std::unique_ptr<kyArray_tag>> owned;
    owned.reserve(std::size_t(count));
    // Ownership of the elements passes to this function. All of them are adopted before the null
    // check below, so when that raises, the others are still freed, and the caller must not
    // destroy them in either case.
    for (kySize i = 0; i < count; ++i) owned.emplace_back(elements[i]);
    return guardAllocation([&] {
        // With no elements the result is a 0-by-0 cell, otherwise a 1-by-count row.
        Cell cell(dim_vector(count == 0 ? 0 : 1, octave_idx_type(count)));
        for (kySize i = 0; i < count; ++i) {
            if (!owned[i]) raise("kelmor:octave:nullArray", "kyCreateCellRow: an element is null");
            // The cell shares each element's value, so the data survives when the wrappers are
            // deleted on return.
            cell(octave_idx_type(i)) = owned[i]->value;
        }
        return new kyArray_tag(octave_value(cell));
    });
}

// --- freeing ---------------------------------------------------------------------------

void kyDestroyArray(kyArray* array) { delete array; }

// Consumes the array: its value is moved out and the wrapper deleted on return. Pointers obtained
// earlier from the data, dimension or cell reads must not be used after this. A null array gives
// an undefined value.
octave_value qvoctave::takeArray(kyArray* array) {
    std::unique_ptr<kyArray_tag> owned(array);
    if (!owned) return octave_value();
    octave_value value = std::move(owned->value);
    // Arrays made here are built on matrix types; Octave narrows 1-by-1
    // real arrays to its scalar types itself. Complex values keep their
    // class even with a zero imaginary part.
    if (!value.iscomplex()) value.maybe_mutate();
    return value;
}
