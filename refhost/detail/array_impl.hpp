// The reference host's array layout. Only the reference host's own files see
// it; the gateway and host programs hold kyArray pointers and use the
// functions of host/ky.hpp and include/qvmpi/refhost.hpp.
//
// Layout. Every array has a class code and a dimension list (at least two
// sizes; trailing singleton sizes beyond the second are dropped). Its content
// lives in reference-counted stores, so a shared data copy
// (kyCreateSharedDataCopy) is a second header over the same stores:
//   - numeric, char and logical arrays: a real block and, when complex, an
//     imaginary block, each contiguous (count x element size bytes);
//   - sparse double and logical arrays (2-D only): compressed-column storage,
//     the value blocks above holding nzmax elements plus an index store with
//     the row index of each stored element and the start of each column;
//   - cell arrays: a store of one owned element array per element;
//   - struct arrays: a store of field names and, element after element, one
//     owned value per field;
//   - objects: a class name and one owned payload array, which is the
//     property struct, or, for an object in its saved form (the result of
//     its class's save hook, see interpreter.cpp), the array the hook made.
#ifndef QVMPI_REFHOST_DETAIL_ARRAY_IMPL_HPP
#define QVMPI_REFHOST_DETAIL_ARRAY_IMPL_HPP

#include <algorithm>
#include <cstddef>
#include <initializer_list>
#include <memory>
#include <string>
#include <vector>

#include "host/ky.hpp"
#include "hostsupport/class_names.hpp"
#include "refhost/detail/host_state.hpp"

namespace qvhost::detail {

// A contiguous data block. Never empty: a block of zero bytes still has an
// address, so memcpy and friends never see a null pointer. A block of up to
// kInlineBytes lives inside the DataBlock itself (which make_shared places in
// the shared pointer's own allocation), so a small array's data costs no
// allocation of its own; larger blocks come from the host's allocator
// (memory.cpp), which reuses large ones.
struct DataBlock {
    static constexpr std::size_t kInlineBytes = 16;
    void* bytes = nullptr;
    std::size_t size = 0;
    explicit DataBlock(std::size_t size, BlockFill fill = BlockFill::Zeroed);  // raises on exhaustion
    ~DataBlock();
    DataBlock(const DataBlock&) = delete;
    DataBlock& operator=(const DataBlock&) = delete;

private:
    alignas(std::max_align_t) unsigned char inlineBytes[kInlineBytes];
};

// A dimension list. Up to kInline sizes are held inside the array header, so
// creating a small array allocates no separate list; longer lists go on the
// heap. Converts to and from std::vector<kySize> for the C++ API.
class Dims {
public:
    static constexpr std::size_t kInline = 4;
    Dims() noexcept = default;
    Dims(std::initializer_list<kySize> sizes) { assign(sizes.begin(), sizes.size()); }
    Dims(const std::vector<kySize>& sizes) { assign(sizes.data(), sizes.size()); }  // NOLINT: implicit
    Dims(std::size_t count, kySize fill) {
        assign(nullptr, count);
        std::fill(begin(), end(), fill);
    }
    Dims(const Dims& other) { assign(other.data(), other.size()); }
    Dims(Dims&& other) noexcept { take(other); }
    Dims& operator=(const Dims& other) {
        if (this != &other) assign(other.data(), other.size());
        return *this;
    }
    Dims& operator=(Dims&& other) noexcept {
        if (this != &other) take(other);
        return *this;
    }
    ~Dims() = default;

    std::size_t size() const noexcept { return size_; }
    kySize* data() noexcept { return heap_ ? heap_.get() : inline_; }
    const kySize* data() const noexcept { return heap_ ? heap_.get() : inline_; }
    kySize& operator[](std::size_t i) noexcept { return data()[i]; }
    kySize operator[](std::size_t i) const noexcept { return data()[i]; }
    kySize* begin() noexcept { return data(); }
    kySize* end() noexcept { return data() + size_; }
    const kySize* begin() const noexcept { return data(); }
    const kySize* end() const noexcept { return data() + size_; }
    kySize back() const noexcept { return data()[size_ - 1]; }
    operator std::vector<kySize>() const { return std::vector<kySize>(begin(), end()); }  // NOLINT: implicit

    friend bool operator==(const Dims& a, const Dims& b) noexcept {
        return a.size_ == b.size_ && std::equal(a.begin(), a.end(), b.begin());
    }
    friend bool operator!=(const Dims& a, const Dims& b) noexcept { return !(a == b); }

private:
    // Makes room for count sizes and copies them from sizes unless it is null.
    // Throws std::bad_alloc when a long list cannot be allocated.
    void assign(const kySize* sizes, std::size_t count) {
        std::unique_ptr<kySize[]> heap;
        if (count > kInline) heap.reset(new kySize[count]);
        heap_ = std::move(heap);
        size_ = count;
        if (sizes == nullptr) return;
        // A matrix's two sizes, the common case, without a call to copy them.
        if (count == 2) {
            inline_[0] = sizes[0];
            inline_[1] = sizes[1];
            return;
        }
        std::copy(sizes, sizes + count, data());
    }
    void take(Dims& other) noexcept {
        heap_ = std::move(other.heap_);
        size_ = other.size_;
        std::copy(other.inline_, other.inline_ + kInline, inline_);
        other.size_ = 0;
    }

    std::unique_ptr<kySize[]> heap_;
    std::size_t size_ = 0;
    kySize inline_[kInline] = {};
};

struct ArrayDeleter {
    void operator()(kyArray* array) const noexcept;
};
// What kyDestroyArray does: small real arrays are kept for reuse (array.cpp),
// others deleted. releaseKeptArrays deletes the kept ones.
void destroyArray(kyArray* array) noexcept;
void releaseKeptArrays() noexcept;
using OwnedArray = std::unique_ptr<kyArray, ArrayDeleter>;

struct SparseIndex {
    std::vector<kySize> rowIndex;     // nzmax entries
    std::vector<kySize> columnStart;  // columns + 1 entries; columnStart[columns] = stored count
};

struct CellStore {
    std::vector<OwnedArray> elements;
};

struct StructStore {
    std::vector<std::string> fieldNames;
    std::vector<OwnedArray> values;  // element-major: values[element * fieldCount + field]
};

struct ObjectStore {
    std::string className;
    bool isSavedForm = false;
    OwnedArray payload;  // property struct, or the saved form's array
};

}  // namespace qvhost::detail

struct kyArray_tag {
    kyClassID classId = kyDOUBLE_CLASS;
    // Every creator sets the sizes (no default list, so creating an array
    // allocates no list that is thrown away at once).
    qvhost::detail::Dims dims;
    bool isComplex = false;
    bool isSparse = false;
    std::shared_ptr<qvhost::detail::DataBlock> real;
    std::shared_ptr<qvhost::detail::DataBlock> imag;
    std::shared_ptr<qvhost::detail::SparseIndex> sparse;
    std::shared_ptr<qvhost::detail::CellStore> cells;
    std::shared_ptr<qvhost::detail::StructStore> fields;
    std::shared_ptr<qvhost::detail::ObjectStore> object;
};

namespace qvhost::detail {

// Element size of a class with data blocks (numeric, char, logical); 0 otherwise.
std::size_t elementSize(kyClassID classId) noexcept;
using qvhostsupport::className;       // "double", "cell", ...
using qvhostsupport::hasDataBlocks;   // numeric, char, logical
using qvhostsupport::isNumericClass;  // double, single, integers

// At least two sizes (missing ones are 1); trailing 1s beyond the second dropped.
Dims normalizeDims(kySize numDims, const kySize* dims);
// Product of the sizes; raises "kelmor:array:tooLarge" on overflow.
kySize checkedCount(const Dims& dims);
// count x size; raises "kelmor:array:tooLarge" on overflow.
std::size_t checkedBytes(kySize count, std::size_t size);

// Creation of each kind; each raises on a bad class or a size that overflows.
// A full array's blocks are zero-filled unless the caller overwrites them all.
OwnedArray makeFull(kyClassID classId, Dims dims, bool isComplex, BlockFill realFill = BlockFill::Zeroed,
                    BlockFill imagFill = BlockFill::Zeroed);
OwnedArray makeSparse(kyClassID classId, kySize rows, kySize columns, kySize nzmax, bool isComplex);
OwnedArray makeCell(Dims dims);
OwnedArray makeStruct(Dims dims, std::vector<std::string> fieldNames);
// An object has its property struct's dimensions; a saved form has dims.
OwnedArray makeObject(std::string className, OwnedArray payload, bool isSavedForm, Dims dims = {1, 1});
OwnedArray makeEmptyDouble();

kySize countOf(const kyArray* array) noexcept;
// Number of elements a sparse array stores (columnStart of the last column).
kySize storedCount(const kyArray* array) noexcept;

// Real part of element index as a double (sparse arrays looked up), and the
// imaginary part (0 when real).
double realAt(const kyArray* array, kySize index);
double imagAt(const kyArray* array, kySize index);
// Element index as an int when it is an integral value that fits (imaginary
// part zero); false otherwise.
bool intAt(const kyArray* array, kySize index, int* value);

OwnedArray deepCopy(const kyArray* array);
bool deepEqual(const kyArray* a, const kyArray* b);

}  // namespace qvhost::detail

#endif
