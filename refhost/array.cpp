// Host arrays: layout helpers, creation, tests, reads and freeing (host/ky.hpp),
// plus deep copy and deep equality used by the C++ API and the serialiser.
#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <mutex>
#include <new>
#include <stdexcept>
#include <type_traits>

#include "qvmpi/refhost.hpp"
#include "refhost/detail/array_impl.hpp"
#include "refhost/detail/host_state.hpp"
#include "refhost/detail/poisoning.hpp"
#include "refhost/detail/spin_lock.hpp"

namespace qvhost::detail {

// Creates, reads, compares, copies and frees the host's arrays. A kyArray is a header of class,
// dimensions and flags over shared stores: data blocks, a sparse index, cells, struct values or an
// object. The make functions check class, element count and byte count in that order before they
// allocate, and the readers rely on those checks and repeat none of the arithmetic. Destroyed
// arrays pass through a small locked cache from which makeRealFull draws first, so a new array may
// come with stale data that must be zeroed or overwritten. The ky functions at the end are thin
// entry points that test for null and hand over to these helpers.
DataBlock::DataBlock(std::size_t byteCount, BlockFill fill) : size(byteCount) {
    if (byteCount <= kInlineBytes) {
        // The whole inline area is cleared, not just byteCount bytes; its size is fixed, so the
        // clearing needs no length.
        if (fill == BlockFill::Zeroed) std::memset(inlineBytes, 0, sizeof inlineBytes);
        // From here on bytes points into the block object itself, so a DataBlock has to stay at
        // one address. The arrays hold it through a shared_ptr, and deepCopy builds a new block
        // instead of copying this one.
        bytes = inlineBytes;
        return;
    }
    bytes = allocateBlock(byteCount, fill);
    // allocateBlock reports failure by returning null, and this turns it into a host error.
    // Callers therefore get either a usable block or no block at all.
    if (bytes == nullptr) {
        raise("kelmor:nomem", format("Out of memory: cannot allocate a data block of %zu bytes", byteCount));
    }
}

DataBlock::~DataBlock() {
    // The pointer itself tells the two kinds of storage apart: inline bytes go with the object,
    // and anything else came from allocateBlock and has to go back through freeBlock.
    if (bytes != inlineBytes) freeBlock(bytes);
}

namespace {

// Small real arrays are kept when destroyed, their data block with them, and
// handed out again for a new array of the same byte size, as an
// interpreter's allocator would: a program that receives or computes small
// arrays in a loop then creates them without allocating. Only an array that
// is the sole owner of its one real block (no shared data copy, not complex,
// not sparse) is kept, at most kKeptArrays of them, each of at most
// kKeptArrayBytes of data. Constant-initialised and never destroyed, like
// the large-block cache; kept arrays stay reachable from here.
constexpr std::size_t kKeptArrays = 16;
// The limit is compared with the block's size in bytes, inclusive: a real 8192-by-1 double array
// (65536 bytes) can be kept, one of 8193 elements cannot.
constexpr std::size_t kKeptArrayBytes = 64 * 1024;

// Holds up to kKeptArrays destroyed arrays in the first count_ slots, in no particular order. keep
// puts one in, take removes one by exact byte size, and clear empties the lot. An array in here
// belongs to the cache, and its block stays poisoned until it leaves.
class SmallArrayCache {
public:
    constexpr SmallArrayCache() = default;

    // True when array is kept (the caller must not free it).
    bool keep(kyArray* array) noexcept {
        // Tested before the lock is taken: the array is being destroyed by its owner, so nothing
        // here depends on the shared slots.
        if (!isKeepable(array)) return false;
        std::lock_guard<SpinLock> guard(lock_);
        // A full cache refuses the array instead of pushing out an older one; destroyArray then
        // deletes it.
        if (count_ == kKeptArrays) return false;
        // Poisoned over exactly the range that take and clear unpoison later. The three ranges
        // must stay equal, or part of a block handed out again would remain marked.
        QVHOST_POISON(array->real->bytes, array->real->size);
        kept_[count_++] = array;
        return true;
    }

    // A kept array whose real block holds bytes, taken out; null when none.
    // Its class and dimensions are the caller's to set; its data are stale.
    kyArray* take(std::size_t bytes) noexcept {
        std::lock_guard<SpinLock> guard(lock_);
        // Searches from the newest slot down, so the array destroyed last is reused first when
        // several have the same size.
        for (std::size_t i = count_; i-- > 0;) {
            kyArray* array = kept_[i];
            // The size must match exactly, because a block's size is never adjusted on reuse.
            // Class does not matter: the 8-byte block of a double scalar can serve a 1-by-8 int8
            // array.
            if (array->real->size != bytes) continue;
            // The last kept array fills the gap, so the slots below count_ stay contiguous. If the
            // match was itself the last one, this assigns it to its own slot and only the count
            // drops.
            kept_[i] = kept_[--count_];
            QVHOST_UNPOISON(array->real->bytes, bytes);
            return array;
        }
        return nullptr;
    }

    // The pointers are copied out under the lock and the arrays deleted after it is released, so
    // other threads do not spin while memory is being freed. Arrays kept by another thread
    // meanwhile remain in the cache.
    void clear() noexcept {
        std::array<kyArray*, kKeptArrays> all;
        std::size_t allCount = 0;
        {
            std::lock_guard<SpinLock> guard(lock_);
            for (std::size_t i = 0; i < count_; ++i) all[allCount++] = kept_[i];
            count_ = 0;
        }
        for (std::size_t i = 0; i < allCount; ++i) {
            // The poison is lifted before the delete, so the storage is given back in its ordinary
            // state.
            QVHOST_UNPOISON(all[i]->real->bytes, all[i]->real->size);
            delete all[i];
        }
    }

private:
    // What this demands is also what makeRealFull counts on: it resets only class and dimensions
    // of a taken array, so the flags must already be false and the other stores absent. The use
    // count of 1 excludes an array whose block a shared data copy still uses; reusing that block
    // would overwrite the copy's data.
    static bool isKeepable(const kyArray* array) noexcept {
        return hasDataBlocks(array->classId) && !array->isComplex && !array->isSparse && array->real &&
               array->real.use_count() == 1 && array->real->size <= kKeptArrayBytes && !array->imag && !array->sparse &&
               !array->cells && !array->fields && !array->object;
    }

    SpinLock lock_;
    std::array<kyArray*, kKeptArrays> kept_{};
    std::size_t count_ = 0;
};

// With no destructor to run at exit, arrays destroyed late, for instance by other static objects,
// can still go through the cache.
static_assert(std::is_trivially_destructible_v<SmallArrayCache>);
SmallArrayCache smallArrays;

}  // namespace

// The one way to give up an array: the cache gets the first chance and whatever it refuses is
// deleted. Null is accepted and ignored.
void destroyArray(kyArray* array) noexcept {
    if (array == nullptr || smallArrays.keep(array)) return;
    delete array;
}

void releaseKeptArrays() noexcept { smallArrays.clear(); }

// Arrays held by a smart pointer with this deleter take the same way through the cache as those
// passed to kyDestroyArray.
void ArrayDeleter::operator()(kyArray* array) const noexcept { destroyArray(array); }

// Bytes of one real element in a data block. Characters take 2, being stored as 16-bit units; a
// class not listed gives 0, so it must not be used to size a block.
std::size_t elementSize(kyClassID classId) noexcept {
    switch (classId) {
        case kyLOGICAL_CLASS:
        case kyINT8_CLASS:
        case kyUINT8_CLASS:
            return 1;
        case kyCHAR_CLASS:
        case kyINT16_CLASS:
        case kyUINT16_CLASS:
            return 2;
        case kySINGLE_CLASS:
        case kyINT32_CLASS:
        case kyUINT32_CLASS:
            return 4;
        case kyDOUBLE_CLASS:
        case kyINT64_CLASS:
        case kyUINT64_CLASS:
            return 8;
        default:
            return 0;
    }
}

// Brings a dimension list to the form the rest of the code expects: at least two sizes, with no
// trailing ones beyond the second. {3, 4, 1, 1} becomes {3, 4}, {5} becomes {5, 1} and an empty
// list becomes {1, 1}. deepEqual compares the lists directly, so equal shapes need equal lists.
Dims normalizeDims(kySize numDims, const kySize* dims) {
    if (numDims > 0 && dims == nullptr) raise("kelmor:array:badDimensions", "A dimension list is missing");
    if (numDims == 2) return Dims{dims[0], dims[1]};
    kySize kept = numDims;
    while (kept > 2 && dims[kept - 1] == 1) --kept;
    try {
        // Filled with ones first, so that sizes the caller did not give count as 1.
        Dims result(std::max<kySize>(kept, 2), 1);
        std::copy(dims, dims + std::min<kySize>(kept, numDims), result.begin());
        return result;
    } catch (const std::bad_alloc&) {
        raise("kelmor:array:tooLarge", format("Too many dimensions: %zu", static_cast<std::size_t>(numDims)));
    }
}

namespace {

[[noreturn]] void raiseTooManyElements() {
    raise("kelmor:array:tooLarge", "Requested array has more elements than can be addressed");
}

}  // namespace

// The number of elements, or a host error if the product overflows. Each creation function runs
// this first, which is what lets countOf multiply without checking.
kySize checkedCount(const Dims& dims) {
    kySize count = 1;
    // A matrix, the common case, without the loop.
    if (dims.size() == 2) {
        if (__builtin_mul_overflow(dims[0], dims[1], &count)) raiseTooManyElements();
        return count;
    }
    bool hasZero = false;
    for (kySize size : dims) {
        hasZero |= size == 0;
        if (__builtin_mul_overflow(count, size, &count)) raiseTooManyElements();
    }
    // A zero anywhere makes the array empty, whatever the other sizes.
    return hasZero ? 0 : count;
}

// Bounds the byte count by PTRDIFF_MAX as well as by overflow, so that pointer differences within
// a block remain representable. With 64-bit sizes, 2^61 doubles overflow the product, while 2^60
// doubles give 2^63 bytes and are refused by the second test.
std::size_t checkedBytes(kySize count, std::size_t size) {
    std::size_t bytes = 0;
    if (__builtin_mul_overflow(count, size, &bytes) || bytes > static_cast<std::size_t>(PTRDIFF_MAX)) {
        raise("kelmor:array:tooLarge", format("Requested array of %zu elements of %zu bytes exceeds the maximum size",
                                              static_cast<std::size_t>(count), size));
    }
    return bytes;
}

namespace {

[[noreturn]] void raiseNoMemory() { raise("kelmor:nomem", "Out of memory while creating an array"); }

// Runs a creation step, turning the standard library's allocation failures
// into host errors.
template <class F>
auto guardAllocation(F&& step) -> decltype(step()) {
    try {
        return step();
    } catch (const std::bad_alloc&) {
        raiseNoMemory();
    } catch (const std::length_error&) {
        raise("kelmor:array:tooLarge", "Requested array exceeds the maximum size");
    }
}

}  // namespace

namespace {

// A real full array of a class with data blocks, with dims whose elements
// take bytes (all checked by the caller); a kept array of that size when
// there is one.
OwnedArray makeRealFull(kyClassID classId, Dims&& dims, std::size_t bytes, BlockFill fill) {
    // Tried for every size; a request above kKeptArrayBytes finds nothing, since no block that
    // large is kept.
    if (kyArray* kept = smallArrays.take(bytes)) {
        OwnedArray array(kept);
        array->classId = classId;
        array->dims = std::move(dims);
        // A kept block holds the data of its former array, so zeroing has to be done here. For an
        // uninitialised request the stale bytes stay, and the caller must write every element
        // before reading.
        if (fill == BlockFill::Zeroed) std::memset(array->real->bytes, 0, bytes);
        return array;
    }
    return guardAllocation([&] {
        OwnedArray array(new kyArray);
        array->classId = classId;
        array->dims = std::move(dims);
        array->real = std::make_shared<DataBlock>(bytes, fill);
        return array;
    });
}

}  // namespace

// Class and complexity are checked before the sizes, so elementSize is asked only about classes
// that have data blocks. Real arrays may come from the cache; complex ones are built new, with two
// blocks of the same size.
OwnedArray makeFull(kyClassID classId, Dims dims, bool isComplex, BlockFill realFill, BlockFill imagFill) {
    if (!hasDataBlocks(classId)) {
        raise("kelmor:array:badClass",
              format("Cannot create a numeric array of class %s (%d)", className(classId), static_cast<int>(classId)));
    }
    if (isComplex && !isNumericClass(classId)) {
        raise("kelmor:array:badComplexity", format("A %s array cannot be complex", className(classId)));
    }
    std::size_t bytes = checkedBytes(checkedCount(dims), elementSize(classId));
    if (!isComplex) return makeRealFull(classId, std::move(dims), bytes, realFill);
    return guardAllocation([&] {
        OwnedArray array(new kyArray);
        array->classId = classId;
        array->dims = std::move(dims);
        array->isComplex = true;
        array->real = std::make_shared<DataBlock>(bytes, realFill);
        array->imag = std::make_shared<DataBlock>(bytes, imagFill);
        return array;
    });
}

// Builds a sparse matrix with room for nzmax elements but none stored yet. Only double and logical
// are accepted, and only double may be complex.
OwnedArray makeSparse(kyClassID classId, kySize rows, kySize columns, kySize nzmax, bool isComplex) {
    if (classId != kyDOUBLE_CLASS && classId != kyLOGICAL_CLASS) {
        raise("kelmor:array:badClass", format("Sparse arrays are double or logical, not %s", className(classId)));
    }
    if (isComplex && classId != kyDOUBLE_CLASS) {
        raise("kelmor:array:badComplexity", "A sparse logical array cannot be complex");
    }
    Dims dims{rows, columns};
    kySize count = checkedCount(dims);
    // No more elements can be stored than the matrix has, so a 2-by-3 matrix asked for 10 gets
    // room for 6. An empty matrix keeps the requested room.
    if (nzmax > count && count > 0) nzmax = count;
    std::size_t bytes = checkedBytes(nzmax, elementSize(classId));
    // One entry per column plus a final one, so that the elements of column c lie between entries
    // c and c + 1 and the last entry is the number stored. All entries start at zero, which means
    // every column is empty.
    kySize columnEntries = 0;
    if (__builtin_add_overflow(columns, 1, &columnEntries)) raise("kelmor:array:tooLarge", "Too many columns");
    // Called only for their checks: the index vectors must fit in the address range too, not just
    // the data block.
    checkedBytes(columnEntries, sizeof(kySize));
    checkedBytes(nzmax, sizeof(kySize));
    return guardAllocation([&] {
        OwnedArray array(new kyArray);
        array->classId = classId;
        array->dims = std::move(dims);
        array->isComplex = isComplex;
        array->isSparse = true;
        array->sparse = std::make_shared<SparseIndex>();
        array->sparse->rowIndex.assign(nzmax, 0);
        array->sparse->columnStart.assign(columnEntries, 0);
        array->real = std::make_shared<DataBlock>(bytes);
        if (isComplex) array->imag = std::make_shared<DataBlock>(bytes);
        return array;
    });
}

OwnedArray makeEmptyDouble() { return makeFull(kyDOUBLE_CLASS, {0, 0}, false); }

// Each cell gets its own empty 0-by-0 double, so the elements are not null from the start and
// deepCopy can follow them without a test.
OwnedArray makeCell(Dims dims) {
    kySize count = checkedCount(dims);
    checkedBytes(count, sizeof(kyArray*));
    return guardAllocation([&] {
        OwnedArray array(new kyArray);
        array->classId = kyCELL_CLASS;
        array->dims = std::move(dims);
        array->cells = std::make_shared<CellStore>();
        // Room for all elements is reserved before the first is made, so push_back does not
        // reallocate.
        array->cells->elements.reserve(count);
        for (kySize i = 0; i < count; ++i) array->cells->elements.push_back(makeEmptyDouble());
        return array;
    });
}

// Field names must be non-empty and distinct. They are compared pairwise and before any
// allocation, so a bad list is refused without building anything.
OwnedArray makeStruct(Dims dims, std::vector<std::string> fieldNames) {
    for (std::size_t i = 0; i < fieldNames.size(); ++i) {
        if (fieldNames[i].empty()) raise("kelmor:array:badFieldName", "A field name cannot be empty");
        for (std::size_t j = 0; j < i; ++j) {
            if (fieldNames[i] == fieldNames[j]) {
                raise("kelmor:array:duplicateField", format("Duplicate field name '%s'", fieldNames[i].c_str()));
            }
        }
    }
    // The values lie in one flat list of elements times fields: a 2-by-1 struct array with 3
    // fields holds 6. This product can overflow even where the element count does not, hence its
    // own check.
    kySize count = checkedCount(dims);
    kySize values = 0;
    if (__builtin_mul_overflow(count, static_cast<kySize>(fieldNames.size()), &values)) {
        raise("kelmor:array:tooLarge", "Requested struct array has too many values");
    }
    checkedBytes(values, sizeof(kyArray*));
    return guardAllocation([&] {
        OwnedArray array(new kyArray);
        array->classId = kySTRUCT_CLASS;
        array->dims = std::move(dims);
        array->fields = std::make_shared<StructStore>();
        array->fields->fieldNames = std::move(fieldNames);
        array->fields->values.reserve(values);
        for (kySize i = 0; i < values; ++i) array->fields->values.push_back(makeEmptyDouble());
        return array;
    });
}

// Takes ownership of the payload, also when it raises. An object in saved form may have a payload
// of any class and gets its dimensions from the caller; otherwise the payload is the struct array
// of properties and dims is ignored.
OwnedArray makeObject(std::string className, OwnedArray payload, bool isSavedForm, Dims dims) {
    if (className.empty()) raise("kelmor:array:badClassName", "An object needs a class name");
    if (!payload) raise("kelmor:array:badObject", "An object needs a payload array");
    if (!isSavedForm && payload->classId != kySTRUCT_CLASS) {
        raise("kelmor:array:badObject", "The properties of an object must be a struct array");
    }
    return guardAllocation([&] {
        OwnedArray array(new kyArray);
        array->classId = kyOBJECT_CLASS;
        // Has to come before the payload is moved into the store below, as it still reads the
        // payload's dimensions.
        array->dims = isSavedForm ? std::move(dims) : payload->dims;
        array->object = std::make_shared<ObjectStore>();
        array->object->className = std::move(className);
        array->object->isSavedForm = isSavedForm;
        array->object->payload = std::move(payload);
        return array;
    });
}

kySize countOf(const kyArray* array) noexcept {
    // Products cannot overflow: checked at creation.
    const kySize* sizes = array->dims.data();
    const std::size_t numDims = array->dims.size();
    // Nearly every array is a matrix.
    if (numDims == 2) return sizes[0] * sizes[1];
    kySize count = 1;
    for (std::size_t i = 0; i < numDims; ++i) count *= sizes[i];
    return count;
}

// The elements that are really in the data block. For a sparse array that is the last column
// start, which can be less than the room allocated.
kySize storedCount(const kyArray* array) noexcept {
    if (!array->isSparse) return countOf(array);
    return array->sparse->columnStart.back();
}

namespace {

// Copied out with memcpy, so the block needs no particular alignment or declared type. The result
// is a double, so 64-bit integers beyond 2^53 may be rounded.
template <class T>
double readAs(const void* block, kySize index) {
    T value;
    std::memcpy(&value, static_cast<const unsigned char*>(block) + index * sizeof(T), sizeof(T));
    return static_cast<double>(value);
}

double readBlock(kyClassID classId, const void* block, kySize index) {
    switch (classId) {
        case kyLOGICAL_CLASS:
            return readAs<std::uint8_t>(block, index);
        case kyCHAR_CLASS:
            return readAs<std::uint16_t>(block, index);
        case kyDOUBLE_CLASS:
            return readAs<double>(block, index);
        case kySINGLE_CLASS:
            return readAs<float>(block, index);
        case kyINT8_CLASS:
            return readAs<std::int8_t>(block, index);
        case kyUINT8_CLASS:
            return readAs<std::uint8_t>(block, index);
        case kyINT16_CLASS:
            return readAs<std::int16_t>(block, index);
        case kyUINT16_CLASS:
            return readAs<std::uint16_t>(block, index);
        case kyINT32_CLASS:
            return readAs<std::int32_t>(block, index);
        case kyUINT32_CLASS:
            return readAs<std::uint32_t>(block, index);
        case kyINT64_CLASS:
            return readAs<std::int64_t>(block, index);
        case kyUINT64_CLASS:
            return readAs<std::uint64_t>(block, index);
        default:
            return 0.0;
    }
}

// Position of element index in a sparse array's stored elements, or -1.
std::ptrdiff_t sparsePosition(const kyArray* array, kySize index) {
    // Indexes run down the columns: with 3 rows, index 7 is column 2, row 1, both counted from
    // zero. The index must lie within the array, which also guarantees that rows is not zero.
    kySize rows = array->dims[0];
    kySize column = index / rows;
    kySize row = index % rows;
    const auto& ir = array->sparse->rowIndex;
    const auto& jc = array->sparse->columnStart;
    auto first = ir.begin() + static_cast<std::ptrdiff_t>(jc[column]);
    auto last = ir.begin() + static_cast<std::ptrdiff_t>(jc[column + 1]);
    // A binary search, so the row indexes within each column must be in ascending order; otherwise
    // a stored element could be missed and read as zero.
    auto found = std::lower_bound(first, last, row);
    if (found == last || *found != row) return -1;
    return found - ir.begin();
}

double valueAt(const kyArray* array, const std::shared_ptr<DataBlock>& block, kySize index) {
    if (!block) return 0.0;
    if (array->isSparse) {
        std::ptrdiff_t position = sparsePosition(array, index);
        // An element that is not stored in a sparse array has the value zero.
        return position < 0 ? 0.0 : readBlock(array->classId, block->bytes, static_cast<kySize>(position));
    }
    return readBlock(array->classId, block->bytes, index);
}

// Compares the element with int's limits in an integer type instead of going through double. On
// failure value is left as it was.
template <class T>
bool exactInt(const void* block, kySize index, int* value) {
    T element;
    std::memcpy(&element, static_cast<const unsigned char*>(block) + index * sizeof(T), sizeof(T));
    if constexpr (std::is_signed_v<T>) {
        if (element < std::numeric_limits<int>::min() || element > std::numeric_limits<int>::max()) return false;
    } else {
        // For an unsigned type only the upper limit matters. It is made unsigned first, so both
        // sides of the comparison are unsigned.
        if (element > static_cast<std::make_unsigned_t<int>>(std::numeric_limits<int>::max())) return false;
    }
    *value = static_cast<int>(element);
    return true;
}

// Accepts finite whole numbers in int's range: 3.0 gives 3, while 2.5, NaN and 2147483648.0 are
// refused and leave value alone. The range test must come before the cast, since converting an
// out-of-range double to int is undefined.
bool doubleToInt(double element, int* value) {
    if (!std::isfinite(element) || std::trunc(element) != element) return false;
    if (element < static_cast<double>(std::numeric_limits<int>::min()) ||
        element > static_cast<double>(std::numeric_limits<int>::max())) {
        return false;
    }
    *value = static_cast<int>(element);
    return true;
}

}  // namespace

double realAt(const kyArray* array, kySize index) { return valueAt(array, array->real, index); }

// A real array reads as having zero imaginary parts, so callers need not ask about complexity
// first.
double imagAt(const kyArray* array, kySize index) {
    return array->isComplex ? valueAt(array, array->imag, index) : 0.0;
}

// The one test of whether an element is an int, used by all the integer readers below. It reports
// failure by returning false and does not raise; index must be within the array.
bool intAt(const kyArray* array, kySize index, int* value) {
    if (array->classId == kyDOUBLE_CLASS && !array->isSparse && !array->isComplex) {
        double element;
        std::memcpy(&element, static_cast<const unsigned char*>(array->real->bytes) + index * sizeof element,
                    sizeof element);
        return doubleToInt(element, value);
    }
    // Characters are refused here even though they have numeric codes; kyGetScalarInt picks them
    // up by another route.
    if (!isNumericClass(array->classId) && array->classId != kyLOGICAL_CLASS) return false;
    // A complex element still counts as an integer if its imaginary part is zero.
    if (array->isComplex && imagAt(array, index) != 0.0) return false;
    if (!array->isSparse) {
        const void* block = array->real->bytes;
        // Only the types that can exceed int's upper limit without being floating point are
        // handled here; the narrower ones and int32 fit in a double exactly and use the general
        // path.
        switch (array->classId) {
            case kyINT64_CLASS:
                return exactInt<std::int64_t>(block, index, value);
            case kyUINT64_CLASS:
                return exactInt<std::uint64_t>(block, index, value);
            case kyUINT32_CLASS:
                return exactInt<std::uint32_t>(block, index, value);
            default:
                break;
        }
    }
    return doubleToInt(realAt(array, index), value);
}

namespace {

std::vector<OwnedArray> deepCopies(const std::vector<OwnedArray>& arrays) {
    std::vector<OwnedArray> copies;
    copies.reserve(arrays.size());
    for (const auto& array : arrays) copies.push_back(deepCopy(array.get()));
    return copies;
}

bool allDeepEqual(const std::vector<OwnedArray>& x, const std::vector<OwnedArray>& y) {
    return std::equal(x.begin(), x.end(), y.begin(), y.end(),
                      [](const OwnedArray& a, const OwnedArray& b) { return deepEqual(a.get(), b.get()); });
}

}  // namespace

// Copies everything the source reaches, so the result shares no store with it. Cells, struct
// values and object payloads are copied by recursion, and a copy left half built by a failed
// allocation is freed by its owner. The source must not be null.
OwnedArray deepCopy(const kyArray* source) {
    return guardAllocation([&]() -> OwnedArray {
        OwnedArray copy(new kyArray);
        copy->classId = source->classId;
        copy->dims = source->dims;
        copy->isComplex = source->isComplex;
        copy->isSparse = source->isSparse;
        auto copyBlock = [](const std::shared_ptr<DataBlock>& block) -> std::shared_ptr<DataBlock> {
            if (!block) return nullptr;
            // The block's full size is copied, not just the elements in use, so a sparse copy
            // keeps its spare room. Every byte is overwritten at once, which is why the new block
            // need not be zeroed.
            auto result = std::make_shared<DataBlock>(block->size, BlockFill::Uninitialised);
            std::memcpy(result->bytes, block->bytes, block->size);
            return result;
        };
        copy->real = copyBlock(source->real);
        copy->imag = copyBlock(source->imag);
        if (source->sparse) copy->sparse = std::make_shared<SparseIndex>(*source->sparse);
        if (source->cells) copy->cells = std::make_shared<CellStore>(CellStore{deepCopies(source->cells->elements)});
        if (source->fields) {
            copy->fields = std::make_shared<StructStore>(
                StructStore{source->fields->fieldNames, deepCopies(source->fields->values)});
        }
        if (source->object) {
            copy->object = std::make_shared<ObjectStore>();
            copy->object->className = source->object->className;
            copy->object->isSavedForm = source->object->isSavedForm;
            copy->object->payload = deepCopy(source->object->payload.get());
        }
        return copy;
    });
}

// Compares stored bytes, not numeric values: two NaNs with the same bits are equal, while 0.0 and
// -0.0 differ. Two null pointers count as equal, one null as different.
bool deepEqual(const kyArray* a, const kyArray* b) {
    if (a == b) return true;
    if (a == nullptr || b == nullptr) return false;
    if (a->classId != b->classId || a->dims != b->dims || a->isComplex != b->isComplex || a->isSparse != b->isSparse) {
        return false;
    }
    if (a->isSparse) {
        kySize stored = storedCount(a);
        // Must precede the row comparison: equal column starts mean that both arrays store the
        // same number of elements, so b's row indexes can be read up to a's count. Spare room is
        // not compared, so arrays with different nzmax can be equal.
        if (a->sparse->columnStart != b->sparse->columnStart) return false;
        if (!std::equal(a->sparse->rowIndex.begin(), a->sparse->rowIndex.begin() + static_cast<std::ptrdiff_t>(stored),
                        b->sparse->rowIndex.begin())) {
            return false;
        }
        std::size_t bytes = stored * elementSize(a->classId);
        if (std::memcmp(a->real->bytes, b->real->bytes, bytes) != 0) return false;
        return !a->isComplex || std::memcmp(a->imag->bytes, b->imag->bytes, bytes) == 0;
    }
    if (hasDataBlocks(a->classId)) {
        std::size_t bytes = countOf(a) * elementSize(a->classId);
        if (std::memcmp(a->real->bytes, b->real->bytes, bytes) != 0) return false;
        return !a->isComplex || std::memcmp(a->imag->bytes, b->imag->bytes, bytes) == 0;
    }
    if (a->classId == kyCELL_CLASS) return allDeepEqual(a->cells->elements, b->cells->elements);
    if (a->classId == kySTRUCT_CLASS) {
        return a->fields->fieldNames == b->fields->fieldNames && allDeepEqual(a->fields->values, b->fields->values);
    }
    if (a->classId == kyOBJECT_CLASS) {
        return a->object->className == b->object->className && a->object->isSavedForm == b->object->isSavedForm &&
               deepEqual(a->object->payload.get(), b->object->payload.get());
    }
    return true;
}

}  // namespace qvhost::detail

using namespace qvhost::detail;

namespace {

void requireArray(const kyArray* array, const char* operation) {
    if (array == nullptr) raise("kelmor:array:null", format("%s: the array is null", operation));
}

// A real, full double array of one element: the common case of the scalar
// reads, answered without the general element lookup.
bool isFullDoubleScalar(const kyArray* array) noexcept {
    // Sparse and complex have to be excluded: the callers read the first 8 bytes of the block
    // directly, which would miss an unstored element or an imaginary part.
    return array->classId == kyDOUBLE_CLASS && !array->isSparse && !array->isComplex && array->dims.size() == 2 &&
           array->dims[0] == 1 && array->dims[1] == 1;
}

}  // namespace

// --- tests --------------------------------------------------------------------------

bool kyIsEmpty(const kyArray* array) { return array == nullptr || countOf(array) == 0; }

// Any class intAt accepts will do, so a logical 1-by-1 qualifies while a character does not.
bool kyIsIntScalar(const kyArray* array) {
    int value = 0;
    if (array != nullptr && isFullDoubleScalar(array)) {
        return doubleToInt(readAs<double>(array->real->bytes, 0), &value);
    }
    return array != nullptr && countOf(array) == 1 && intAt(array, 0, &value);
}

// True for a non-empty row or column of a numeric class whose elements all fit in an int; a 1-by-1
// counts as a vector. Logical arrays are refused here, unlike in kyIsIntScalar.
bool kyIsIntVector(const kyArray* array) {
    if (array == nullptr || !isNumericClass(array->classId) || array->dims.size() != 2) return false;
    if (array->dims[0] != 1 && array->dims[1] != 1) return false;
    kySize count = countOf(array);
    if (count == 0) return false;
    int value = 0;
    for (kySize i = 0; i < count; ++i)
        if (!intAt(array, i, &value)) return false;
    return true;
}

kyClassID kyGetClassID(const kyArray* array) { return array == nullptr ? kyUNKNOWN_CLASS : array->classId; }

kySize kyGetNumberOfElements(const kyArray* array) { return array == nullptr ? 0 : countOf(array); }

bool kyIsNumeric(const kyArray* array) { return array != nullptr && isNumericClass(array->classId); }

bool kyIsSparse(const kyArray* array) { return array != nullptr && array->isSparse; }

bool kyIsComplex(const kyArray* array) { return array != nullptr && array->isComplex; }

// --- reads ----------------------------------------------------------------------------

double kyGetScalar(const kyArray* array) {
    requireArray(array, "kyGetScalar");
    if (isFullDoubleScalar(array)) return readAs<double>(array->real->bytes, 0);
    if (!hasDataBlocks(array->classId)) {
        raise("kelmor:array:notNumeric",
              format("A %s array has no scalar value", qvhost::detail::className(array->classId)));
    }
    // An empty array of a class with data blocks reads as 0 and is not an error. This also keeps
    // realAt from being given an index that does not exist.
    if (countOf(array) == 0) return 0.0;
    return realAt(array, 0);
}

int kyGetScalarInt(const kyArray* array) {
    requireArray(array, "kyGetScalarInt");
    int value = 0;
    if (isFullDoubleScalar(array) && doubleToInt(readAs<double>(array->real->bytes, 0), &value)) return value;
    if (countOf(array) > 0 && intAt(array, 0, &value)) return value;
    double scalar = std::trunc(kyGetScalar(array));
    if (!doubleToInt(scalar, &value)) {
        raise("kelmor:array:notIntScalar", "The value does not fit in an integer");
    }
    return value;
}

// Reads the first count elements as ints; the array may have more, and those are not examined.
void kyArgMustBeInts(const kyArray* array, int count, int* buffer) {
    requireArray(array, "kyArgMustBeInts");
    if (count < 0) raise("kelmor:array:badCount", format("kyArgMustBeInts: negative count %d", count));
    // With nothing to read, neither the buffer nor the array's class is looked at, so a null
    // buffer is accepted here.
    if (count == 0) return;
    if (buffer == nullptr) raise("kelmor:array:null", "kyArgMustBeInts: the buffer is null");
    if (!isNumericClass(array->classId) && array->classId != kyLOGICAL_CLASS) {
        raise("kelmor:array:notInteger",
              format("Argument must contain integer values (it is a %s array)", className(array->classId)));
    }
    // The cast to an unsigned size relies on the negative counts having been refused above.
    if (static_cast<kySize>(count) > countOf(array)) {
        raise("kelmor:array:tooFewElements", format("Argument has %zu elements, %d integers are needed",
                                                    static_cast<std::size_t>(countOf(array)), count));
    }
    // The values are gathered aside and copied out only when all are integers,
    // so a refused argument leaves the caller's buffer untouched. A few fit on
    // the stack; more take a vector.
    constexpr int kOnStack = 16;
    int small[kOnStack];
    std::vector<int> large;
    int* values = small;
    if (count > kOnStack) {
        large.resize(static_cast<std::size_t>(count));
        values = large.data();
    }
    for (int i = 0; i < count; ++i) {
        if (!intAt(array, static_cast<kySize>(i), &values[i])) {
            // The message counts elements from 1, whereas the loop counts from 0.
            raise("kelmor:array:notInteger",
                  format("Argument must contain integer values (element %d is %g)", i + 1, realAt(array, i)));
        }
    }
    std::memcpy(buffer, values, static_cast<std::size_t>(count) * sizeof(int));
}

kySize kyGetNumberOfDimensions(const kyArray* array) {
    requireArray(array, "kyGetNumberOfDimensions");
    return array->dims.size();
}

// Points into the array's own header, so it is valid only while the array lives and its dimensions
// are unchanged. kyGetNumberOfDimensions tells how many sizes may be read.
const kySize* kyGetDimensions(const kyArray* array) {
    requireArray(array, "kyGetDimensions");
    return array->dims.data();
}

// Null for an array without a real block, such as a cell or struct. The block may be shared with
// copies from kyCreateSharedDataCopy, and a write through this pointer then shows in them too.
void* kyGetData(const kyArray* array) { return array != nullptr && array->real ? array->real->bytes : nullptr; }

void* kyGetImagData(const kyArray* array) { return array != nullptr && array->imag ? array->imag->bytes : nullptr; }

// The element remains the property of the cell, so the caller must not destroy it. A wrong class
// or an index past the end gives null, not an error.
const kyArray* kyGetCell(const kyArray* array, kySize index) {
    if (array == nullptr || array->classId != kyCELL_CLASS || index >= array->cells->elements.size()) return nullptr;
    return array->cells->elements[index].get();
}

// --- text and memory ----------------------------------------------------------------

char* kyArrayToString(const kyArray* array) {
    if (array == nullptr || array->classId != kyCHAR_CLASS) return nullptr;
    kySize count = countOf(array);
    char* text = static_cast<char*>(kyMalloc(count + 1));
    const auto* units = static_cast<const unsigned char*>(array->real->bytes);
    for (kySize i = 0; i < count; ++i) {
        std::uint16_t unit;
        std::memcpy(&unit, units + 2 * i, 2);
        // Only units below 256 fit in one byte, the inverse of what kyCreateString stores; larger
        // ones become a question mark.
        text[i] = unit < 256 ? static_cast<char>(static_cast<unsigned char>(unit)) : '?';
    }
    text[count] = '\0';
    return text;
}

// --- creation ---------------------------------------------------------------------------

// The commonest creations skip makeFull's checks, which a real 1-by-1 of
// these classes passes, and fill their one element themselves.
kyArray* kyCreateDoubleScalar(double value) {
    OwnedArray array = makeRealFull(kyDOUBLE_CLASS, {1, 1}, sizeof value, BlockFill::Uninitialised);
    std::memcpy(array->real->bytes, &value, sizeof value);
    return array.release();
}

kyArray* kyCreateLogicalScalar(bool value) {
    OwnedArray array = makeRealFull(kyLOGICAL_CLASS, {1, 1}, 1, BlockFill::Uninitialised);
    *static_cast<std::uint8_t*>(array->real->bytes) = value ? 1 : 0;
    return array.release();
}

// Stores one 16-bit unit per byte of text, without decoding multibyte characters. Null and the
// empty text both give a 0-by-0 array.
kyArray* kyCreateString(const char* text) {
    std::size_t length = text == nullptr ? 0 : std::strlen(text);
    OwnedArray array = makeFull(kyCHAR_CLASS, length == 0 ? Dims{0, 0} : Dims{1, length}, false);
    auto* units = static_cast<unsigned char*>(array->real->bytes);
    for (std::size_t i = 0; i < length; ++i) {
        // The cast to unsigned comes first, so that where char is signed a byte such as 0xE9
        // becomes 233 and is not sign-extended to 65513.
        std::uint16_t unit = static_cast<unsigned char>(text[i]);
        std::memcpy(units + 2 * i, &unit, 2);
    }
    return array.release();
}

// Changes to the data are seen by both arrays, while each has its own dimensions. The raised use
// count keeps the shared block out of the small-array cache until a single owner is left.
kyArray* kyCreateSharedDataCopy(const kyArray* source) {
    requireArray(source, "kyCreateSharedDataCopy");
    try {
        return new kyArray(*source);  // copies the header; the stores are shared
    } catch (const std::bad_alloc&) {
        raiseNoMemory();
    }
}

kyArray* kyCreateDoubleMatrix_730(kySize rows, kySize columns, kyComplexity complexity) {
    return makeFull(kyDOUBLE_CLASS, {rows, columns}, complexity == kyCOMPLEX).release();
}

kyArray* kyCreateNumericMatrix_730(kySize rows, kySize columns, kyClassID classId, kyComplexity complexity) {
    return makeFull(classId, {rows, columns}, complexity == kyCOMPLEX).release();
}

kyArray* kyCreateNumericArray_730(kySize numDims, const kySize* dims, kyClassID classId, kyComplexity complexity) {
    return makeFull(classId, normalizeDims(numDims, dims), complexity == kyCOMPLEX).release();
}

// Only the real block is asked for uninitialised; the imaginary block of a complex array gets
// makeFull's default fill.
kyArray* kyCreateUninitNumericArray(kySize numDims, const kySize* dims, kyClassID classId, kyComplexity complexity) {
    return makeFull(classId, normalizeDims(numDims, dims), complexity == kyCOMPLEX, BlockFill::Uninitialised).release();
}

kyArray* kyCreateNumericScalar(kyClassID classId, kyComplexity complexity) {
    return makeFull(classId, {1, 1}, complexity == kyCOMPLEX).release();
}

kyArray* kyCreateCellRow(kySize count, kyArray* const* elements) {
    std::vector<OwnedArray> owned;
    owned.reserve(static_cast<std::size_t>(count));
    // All elements are put under ownership before the cell is created, so they are freed if that
    // step throws. The room reserved above means that adding them does not allocate.
    for (kySize i = 0; i < count; ++i) owned.emplace_back(elements[i]);
    // No elements give a 0-by-0 cell, not a 1-by-0 one.
    OwnedArray cell(qvhost::createCellArray({count == 0 ? kySize(0) : kySize(1), count}));
    // Each element is released just as it is handed to the cell, so those not yet handed over stay
    // owned by the vector.
    for (kySize i = 0; i < count; ++i) qvhost::setCell(cell.get(), i, owned[i].release());
    return cell.release();
}

// --- freeing ---------------------------------------------------------------------------

void kyDestroyArray(kyArray* array) { destroyArray(array); }
