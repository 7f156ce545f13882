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

#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include "host/ky.hpp"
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

struct ArrayDeleter {
    void operator()(kyArray* array) const noexcept;
};
using OwnedArray = std::unique_ptr<kyArray, ArrayDeleter>;

struct SparseIndex {
    std::vector<kySize> rowIndex;      // nzmax entries
    std::vector<kySize> columnStart;   // columns + 1 entries; columnStart[columns] = stored count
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
    std::vector<kySize> dims;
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
bool isNumericClass(kyClassID classId) noexcept;  // double, single, integers
const char* classNameOf(kyClassID classId) noexcept;  // "double", "cell", ...
bool hasDataBlocks(kyClassID classId) noexcept;   // numeric, char, logical

// At least two sizes (missing ones are 1); trailing 1s beyond the second dropped.
std::vector<kySize> normalizeDims(kySize numDims, const kySize* dims);
// Product of the sizes; raises "kelmor:array:tooLarge" on overflow.
kySize checkedCount(const std::vector<kySize>& dims);
// count x size; raises "kelmor:array:tooLarge" on overflow.
std::size_t checkedBytes(kySize count, std::size_t size);

// Creation of each kind; each raises on a bad class or a size that overflows.
// A full array's blocks are zero-filled unless the caller overwrites them all.
OwnedArray makeFull(kyClassID classId, std::vector<kySize> dims, bool isComplex,
                    BlockFill realFill = BlockFill::Zeroed, BlockFill imagFill = BlockFill::Zeroed);
OwnedArray makeSparse(kyClassID classId, kySize rows, kySize columns, kySize nzmax, bool isComplex);
OwnedArray makeCell(std::vector<kySize> dims);
OwnedArray makeStruct(std::vector<kySize> dims, std::vector<std::string> fieldNames);
// An object has its property struct's dimensions; a saved form has dims.
OwnedArray makeObject(std::string className, OwnedArray payload, bool isSavedForm, std::vector<kySize> dims = {1, 1});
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
