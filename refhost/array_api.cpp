// The C++ API's arrays (include/qvmpi/refhost.hpp): qvhost::Array and the
// functions on arrays of every class (cells, structs, objects, sparse).
#include <cstring>
#include <ostream>
#include <sstream>

#include "qvmpi/refhost.hpp"
#include "refhost/detail/array_impl.hpp"
#include "refhost/detail/host_state.hpp"

namespace qvhost {

using detail::format;
using detail::OwnedArray;
using detail::raise;

namespace {

// Returns its argument so that a call can be chained, as in require(array_,
// "Array::classId")->classId. The operation name goes into the message so that the caller can tell
// which function refused the array.
const kyArray* require(const kyArray* array, const char* operation) {
    if (array == nullptr) raise("kelmor:array:null", format("%s: the array is null", operation));
    return array;
}

// The null check has to come before classId is read. Handing back the same pointer lets callers go
// straight on to the store that belongs to the class, such as cells, fields or object, which they
// use with no further check.
kyArray* requireClass(kyArray* array, kyClassID classId, const char* operation) {
    require(array, operation);
    if (array->classId != classId) {
        raise("kelmor:array:wrongClass", format("%s: expected a %s array, got a %s array", operation,
                                                detail::className(classId), detail::className(array->classId)));
    }
    return array;
}

// The cast only serves to reach the other overload, which reads the array and never writes to it;
// constness is back on the returned pointer.
const kyArray* requireClass(const kyArray* array, kyClassID classId, const char* operation) {
    return requireClass(const_cast<kyArray*>(array), classId, operation);
}

detail::Dims normalized(const std::vector<kySize>& dims) { return detail::normalizeDims(dims.size(), dims.data()); }

// Position of a field, or -1.
std::ptrdiff_t fieldPosition(const kyArray* structArray, std::string_view name) {
    // Callers check for a struct array first, since fields is dereferenced here without a test.
    // The search is linear and compares names exactly, so upper and lower case differ.
    const auto& names = structArray->fields->fieldNames;
    for (std::size_t i = 0; i < names.size(); ++i)
        if (names[i] == name) return static_cast<std::ptrdiff_t>(i);
    return -1;
}

// Checks a compressed-column layout before anything is allocated or copied. For 3 rows and 2
// columns, rowIndices {0, 2, 1} with columnStarts {0, 2, 3} passes: column 0 holds rows 0 and 2,
// column 1 holds row 1. Column c owns the positions from columnStarts[c] up to, but not including,
// columnStarts[c + 1].
void checkSparseLayout(kySize rows, kySize columns, const std::vector<kySize>& rowIndices,
                       const std::vector<kySize>& columnStarts, std::size_t valueCount) {
    // The length is compared first, so that front() and back() look at a vector of the expected
    // size. The last start must equal the number of row indices, because it closes the final
    // column.
    if (columnStarts.size() != columns + 1 || columnStarts.front() != 0 || columnStarts.back() != rowIndices.size() ||
        rowIndices.size() != valueCount) {
        raise("kelmor:array:badSparse",
              "Sparse layout: columnStarts needs columns + 1 entries from 0 to the number "
              "of stored elements, one row index and one value per stored element");
    }
    // All column starts first: only then do they bound the row-index reads below.
    for (kySize column = 0; column < columns; ++column) {
        // Equal neighbours are allowed and mean an empty column. Starts such as {0, 5, 3} with 3
        // stored elements get past the test of the ends, yet column 0 would then read row indices
        // 3 and 4, which do not exist.
        if (columnStarts[column] > columnStarts[column + 1]) {
            raise("kelmor:array:badSparse", "Sparse layout: columnStarts decreases");
        }
    }
    for (kySize column = 0; column < columns; ++column) {
        for (kySize k = columnStarts[column]; k < columnStarts[column + 1]; ++k) {
            // The first entry of a column is not compared with its predecessor, which belongs to
            // an earlier column. Using <= rejects duplicates as well as descending rows: {1, 1} in
            // one column fails, while a 1 that ends one column and a 1 that starts the next are
            // fine.
            if (rowIndices[k] >= rows || (k > columnStarts[column] && rowIndices[k] <= rowIndices[k - 1])) {
                raise("kelmor:array:badSparse",
                      "Sparse layout: row indices must be below the row count and increase "
                      "within each column");
            }
        }
    }
}

}  // namespace

// --- Array ------------------------------------------------------------------------

Array::~Array() { kyDestroyArray(array_); }

// Ownership moves through release() and reset(), so the array held until now is destroyed and
// other gives up its own. Moving an Array onto itself changes nothing.
Array& Array::operator=(Array&& other) noexcept {
    if (this != &other) reset(other.release());
    return *this;
}

// The new pointer is stored before the old array is destroyed, so array_ does not refer to a dead
// array during the call. Ownership passes to this object; owned must not be the array it already
// holds, as that one is destroyed here.
void Array::reset(kyArray* owned) noexcept {
    kyArray* old = array_;
    array_ = owned;
    kyDestroyArray(old);
}

Array Array::scalar(double value) { return Array(kyCreateDoubleScalar(value)); }

// Creates a real scalar of the class and writes the value through a pointer of the matching
// element type. Conversion to the integer classes is a plain C++ cast, which drops the fraction:
// 2.9 becomes 2 and -2.9 becomes -2. It neither rounds nor saturates, so the value must fit the
// class once truncated.
Array Array::scalar(kyClassID classId, double value) {
    Array result(kyCreateNumericScalar(classId, kyREAL));
    void* data = result.data<void>();
    switch (classId) {
        case kyDOUBLE_CLASS:
            *static_cast<double*>(data) = value;
            break;
        case kySINGLE_CLASS:
            *static_cast<float*>(data) = static_cast<float>(value);
            break;
        case kyINT8_CLASS:
            *static_cast<std::int8_t*>(data) = static_cast<std::int8_t>(value);
            break;
        case kyUINT8_CLASS:
            *static_cast<std::uint8_t*>(data) = static_cast<std::uint8_t>(value);
            break;
        case kyINT16_CLASS:
            *static_cast<std::int16_t*>(data) = static_cast<std::int16_t>(value);
            break;
        case kyUINT16_CLASS:
            *static_cast<std::uint16_t*>(data) = static_cast<std::uint16_t>(value);
            break;
        case kyINT32_CLASS:
            *static_cast<std::int32_t*>(data) = static_cast<std::int32_t>(value);
            break;
        case kyUINT32_CLASS:
            *static_cast<std::uint32_t*>(data) = static_cast<std::uint32_t>(value);
            break;
        case kyINT64_CLASS:
            *static_cast<std::int64_t*>(data) = static_cast<std::int64_t>(value);
            break;
        case kyUINT64_CLASS:
            *static_cast<std::uint64_t*>(data) = static_cast<std::uint64_t>(value);
            break;
        // A comparison, not a cast, so every nonzero value is stored as 1; casting 0.5 would have
        // given 0. NaN also compares unequal to zero and gives 1.
        case kyLOGICAL_CLASS:
            *static_cast<std::uint8_t*>(data) = value != 0.0;
            break;
        // The value is taken as the number of one 16-bit character unit: 65.0 is stored as unit
        // 65.
        case kyCHAR_CLASS:
            *static_cast<std::uint16_t*>(data) = static_cast<std::uint16_t>(value);
            break;
        default:
            break;
    }
    return result;
}

Array Array::complexScalar(double real, double imag) {
    Array result(kyCreateDoubleMatrix_730(1, 1, kyCOMPLEX));
    *result.data<double>() = real;
    *result.imagData<double>() = imag;
    return result;
}

Array Array::logicalScalar(bool value) { return Array(kyCreateLogicalScalar(value)); }

Array Array::string(std::string_view text) {
    // Empty text asks for 0 by 0, not 1 by 0; "abc" asks for 1 by 3.
    std::vector<kySize> dims{text.empty() ? 0u : 1u, text.size()};
    Array result(createArray(kyCHAR_CLASS, dims, kyREAL));
    auto* units = result.data<std::uint16_t>();
    // Each byte becomes one 16-bit unit, with no decoding of multi-byte characters. The step
    // through unsigned char keeps bytes above 127 positive: where char is signed, byte 0xE9 would
    // otherwise widen to 0xFFE9 instead of 0x00E9.
    for (std::size_t i = 0; i < text.size(); ++i) units[i] = static_cast<unsigned char>(text[i]);
    return result;
}

Array Array::numeric(kyClassID classId, const std::vector<kySize>& dims, kyComplexity complexity) {
    return Array(createArray(classId, dims, complexity));
}

Array Array::doubles(const std::vector<kySize>& dims, const std::vector<double>& values) {
    return of<double>(kyDOUBLE_CLASS, dims, values);
}

// The list length becomes the column count, so three values give 1 by 3 and an empty list asks for
// 1 by 0.
Array Array::row(std::initializer_list<double> values) {
    return doubles({1, values.size()}, std::vector<double>(values));
}

Array Array::complexDoubles(const std::vector<kySize>& dims, const std::vector<double>& real,
                            const std::vector<double>& imag) {
    return of<double>(kyDOUBLE_CLASS, dims, real, &imag);
}

Array Array::logical(const std::vector<kySize>& dims, const std::vector<bool>& values) {
    Array result(createArray(kyLOGICAL_CLASS, dims, kyREAL));
    // The count is compared with the element count of the finished array, so dimensions {2, 3}
    // need exactly 6 values. Without this test the loop below could write past the data or leave
    // elements unset.
    if (values.size() != result.numel()) {
        raise("kelmor:host:badValues", format("Array::logical: %zu values given for %zu elements", values.size(),
                                              static_cast<std::size_t>(result.numel())));
    }
    auto* data = result.data<std::uint8_t>();
    // std::vector<bool> packs its bits and has no plain array to copy from, so the elements are
    // widened to one byte each, holding 0 or 1.
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i] ? 1 : 0;
    return result;
}

Array Array::sparse(kySize rows, kySize columns, const std::vector<kySize>& rowIndices,
                    const std::vector<kySize>& columnStarts, const std::vector<double>& values,
                    const std::vector<double>& imagValues) {
    // The layout is checked before the array is created. The copies below rely on it: rowIndices
    // and values have the same length, and columnStarts has columns + 1 entries.
    checkSparseLayout(rows, columns, rowIndices, columnStarts, values.size());
    // Complexity follows from whether imaginary values were passed. As a result, a matrix with no
    // stored elements always comes out real here.
    bool isComplex = !imagValues.empty();
    if (isComplex && imagValues.size() != values.size()) {
        raise("kelmor:array:badSparse", "Sparse layout: one imaginary value per stored element");
    }
    // Capacity is requested for exactly the stored elements, which is also the number of row
    // indices and values copied next.
    Array result(createSparse(kyDOUBLE_CLASS, rows, columns, values.size(), isComplex ? kyCOMPLEX : kyREAL));
    std::copy(rowIndices.begin(), rowIndices.end(), sparseRowIndices(result.get()));
    std::copy(columnStarts.begin(), columnStarts.end(), sparseColumnStarts(result.get()));
    std::copy(values.begin(), values.end(), result.data<double>());
    if (isComplex) std::copy(imagValues.begin(), imagValues.end(), result.imagData<double>());
    return result;
}

// Uses the same layout rules as sparse(), but is always real. A false in values is not dropped: it
// stays a stored element with the value 0, so the layout arrays go in unchanged.
Array Array::sparseLogical(kySize rows, kySize columns, const std::vector<kySize>& rowIndices,
                           const std::vector<kySize>& columnStarts, const std::vector<bool>& values) {
    checkSparseLayout(rows, columns, rowIndices, columnStarts, values.size());
    Array result(createSparse(kyLOGICAL_CLASS, rows, columns, values.size(), kyREAL));
    std::copy(rowIndices.begin(), rowIndices.end(), sparseRowIndices(result.get()));
    std::copy(columnStarts.begin(), columnStarts.end(), sparseColumnStarts(result.get()));
    auto* data = result.data<std::uint8_t>();
    for (std::size_t i = 0; i < values.size(); ++i) data[i] = values[i] ? 1 : 0;
    return result;
}

Array Array::cellArray(const std::vector<kySize>& dims) { return Array(createCellArray(dims)); }

Array Array::cellRow(std::vector<Array> elements) {
    Array result = cellArray({1, elements.size()});
    // Each element is moved into its cell, so no array contents are duplicated; taking the vector
    // by value is what makes this possible. An element that holds no array is refused by setCell.
    for (std::size_t i = 0; i < elements.size(); ++i) result.setCell(i, std::move(elements[i]));
    return result;
}

Array Array::structArray(const std::vector<std::string>& fieldNames, const std::vector<kySize>& dims) {
    return Array(createStructArray(fieldNames, dims));
}

// The properties array is given away: release() hands it to createObject, which puts it under an
// OwnedArray at once.
Array Array::object(const std::string& className, Array properties) {
    return Array(createObject(className, properties.release()));
}

// The copy belongs to the new Array and the source stays with its owner. A null source raises an
// error in duplicateArray, which also applies to clone() on an Array that holds nothing.
Array Array::copyOf(const kyArray* array) { return Array(duplicateArray(array)); }

Array Array::clone() const { return copyOf(array_); }

kyClassID Array::classId() const { return require(array_, "Array::classId")->classId; }
std::vector<kySize> Array::dims() const { return dimsOf(array_); }
kySize Array::numel() const { return kyGetNumberOfElements(require(array_, "Array::numel")); }
bool Array::isEmpty() const { return kyIsEmpty(require(array_, "Array::isEmpty")); }
bool Array::isComplex() const { return kyIsComplex(require(array_, "Array::isComplex")); }
bool Array::isSparse() const { return kyIsSparse(require(array_, "Array::isSparse")); }
double Array::scalarValue() const { return kyGetScalar(array_); }
std::string Array::text() const { return textOf(array_); }

// The index is linear and starts at 0. The result is a borrowed pointer: the cell array still owns
// the element, so the pointer goes stale once that cell is replaced or the cell array is
// destroyed.
const kyArray* Array::cellAt(kySize index) const {
    const kyArray* cell = requireClass(static_cast<const kyArray*>(array_), kyCELL_CLASS, "Array::cellAt");
    if (index >= cell->cells->elements.size()) {
        raise("kelmor:array:indexOutOfRange",
              format("Cell index %zu is out of range", static_cast<std::size_t>(index)));
    }
    return cell->cells->elements[index].get();
}

// The qvhost:: prefix is needed because the member of the same name hides the free function. The
// element is released before any check has run, which works because the free function takes
// ownership in its first statement.
void Array::setCell(kySize index, Array element) { qvhost::setCell(array_, index, element.release()); }
std::vector<std::string> Array::fieldNames() const {
    return requireClass(static_cast<const kyArray*>(array_), kySTRUCT_CLASS, "Array::fieldNames")->fields->fieldNames;
}
const kyArray* Array::fieldAt(kySize index, std::string_view name) const {
    // getField looks up the name before it tests the index, so an unknown field is reported as
    // missing even if the index is out of range too.
    const kyArray* value = getField(array_, index, name);
    if (value == nullptr)
        raise("kelmor:array:noSuchField", format("No field '%.*s'", static_cast<int>(name.size()), name.data()));
    return value;
}
// Ownership passes as in setCell: the free function owns the value from its first statement,
// whether or not the call succeeds.
void Array::setField(kySize index, std::string_view name, Array value) {
    qvhost::setField(array_, index, name, value.release());
}
std::string Array::className() const { return objectClassName(array_); }
// Null for an object in saved form; savedObjectPayload() reaches the content in that case.
const kyArray* Array::properties() const { return objectProperties(array_); }

bool Array::operator==(const Array& other) const { return detail::deepEqual(array_, other.array_); }

std::ostream& operator<<(std::ostream& out, const Array& array) { return out << describe(array.get()); }

// This signature, with the stream as a pointer, is the one GoogleTest looks for when it prints a
// value in a failed assertion.
void PrintTo(const Array& array, std::ostream* out) { *out << describe(array.get()); }

// --- functions on arrays ----------------------------------------------------------------

std::string describe(const kyArray* array) {
    // Null gets a text of its own instead of an error, so printing an Array that holds nothing
    // works.
    if (array == nullptr) return "(no array)";
    std::ostringstream text;
    // An object shows the name of its own class, stored with it, where other arrays show the name
    // of their class id. The dimensions follow, joined by "x", as in 2x3.
    text << (array->classId == kyOBJECT_CLASS ? array->object->className : detail::className(array->classId)) << ' ';
    for (std::size_t i = 0; i < array->dims.size(); ++i) text << (i > 0 ? "x" : "") << array->dims[i];
    if (array->isSparse) text << " sparse";
    if (array->isComplex) text << " complex";
    if (array->classId == kyOBJECT_CLASS && array->object->isSavedForm) text << " (saved form)";
    kySize count = detail::countOf(array);
    // Contents are printed only for short arrays: up to 64 characters, or 1 to 8 elements for full
    // arrays with data blocks. Larger ones show just the class, size and flags. An empty char
    // array takes this branch as well.
    if (array->classId == kyCHAR_CLASS && count <= 64) {
        char* chars = kyArrayToString(array);
        text << " '" << chars << "'";
        // kyArrayToString returns a buffer that the caller has to free, so it is released once its
        // text is in the stream.
        kyFree(chars);
    } else if (detail::hasDataBlocks(array->classId) && !array->isSparse && count > 0 && count <= 8) {
        text << " [";
        // A 1 by 2 array holding 3 and 4 ends in "1x2 [3 4]". For a complex array, one realAt()
        // number is printed per element, and the word "complex" before the bracket is what shows
        // there is more.
        for (kySize i = 0; i < count; ++i) text << (i > 0 ? " " : "") << detail::realAt(array, i);
        text << "]";
    }
    return text.str();
}

bool arraysEqual(const kyArray* a, const kyArray* b) { return detail::deepEqual(a, b); }

std::vector<kySize> dimsOf(const kyArray* array) { return require(array, "dimsOf")->dims; }

std::string textOf(const kyArray* array) {
    // Other classes are refused, so a number is not silently turned into text.
    requireClass(array, kyCHAR_CLASS, "textOf");
    char* chars = kyArrayToString(array);
    // The characters are copied into the string before the buffer is freed on the next line.
    std::string text(chars);
    kyFree(chars);
    return text;
}

// The raw pointer is released to the caller, who must destroy it or hand it to an Array. The
// create functions below pass on ownership in the same way.
kyArray* duplicateArray(const kyArray* array) { return detail::deepCopy(require(array, "duplicateArray")).release(); }

std::size_t elementSize(kyClassID classId) { return detail::elementSize(classId); }

// The dimensions are normalized before the array is made, as for cell and struct arrays, so these
// three kinds treat a dimension list alike.
kyArray* createArray(kyClassID classId, const std::vector<kySize>& dims, kyComplexity complexity) {
    return detail::makeFull(classId, normalized(dims), complexity == kyCOMPLEX).release();
}

// Rows and columns go in directly, without a dimension list. nzmax is the capacity to request; the
// layout and values are for the caller to fill in, as Array::sparse does.
kyArray* createSparse(kyClassID classId, kySize rows, kySize columns, kySize nzmax, kyComplexity complexity) {
    return detail::makeSparse(classId, rows, columns, nzmax, complexity == kyCOMPLEX).release();
}

kyArray* createCellArray(const std::vector<kySize>& dims) { return detail::makeCell(normalized(dims)).release(); }

kyArray* createStructArray(const std::vector<std::string>& fieldNames, const std::vector<kySize>& dims) {
    return detail::makeStruct(normalized(dims), fieldNames).release();
}

kyArray* createObject(const std::string& className, kyArray* properties) {
    return detail::makeObject(className, OwnedArray(properties), false).release();
}

// Takes ownership of value whether or not the call succeeds, so the caller must not free it or
// keep using it as its own. The index is linear and starts at 0.
void setCell(kyArray* cell, kySize index, kyArray* value) {
    // Must stay ahead of the checks: when one of them raises an error, this owner frees the value
    // on the way out.
    OwnedArray owned(value);
    requireClass(cell, kyCELL_CLASS, "setCell");
    if (value == nullptr) raise("kelmor:array:null", "setCell: the value is null");
    if (index >= cell->cells->elements.size()) {
        raise("kelmor:array:indexOutOfRange",
              format("Cell index %zu is out of range", static_cast<std::size_t>(index)));
    }
    // Moving the new owner in also frees the element that was stored there, so pointers obtained
    // earlier for this cell become invalid.
    cell->cells->elements[index] = std::move(owned);
}

kySize fieldCount(const kyArray* structArray) {
    return requireClass(structArray, kySTRUCT_CLASS, "fieldCount")->fields->fieldNames.size();
}

std::string fieldName(const kyArray* structArray, kySize field) {
    // The reference avoids copying the whole name list; the caller still gets its own copy of the
    // one name, which a later addField cannot disturb.
    const auto& names = requireClass(structArray, kySTRUCT_CLASS, "fieldName")->fields->fieldNames;
    if (field >= names.size()) raise("kelmor:array:indexOutOfRange", "Field number out of range");
    return names[field];
}

// Returns a borrowed pointer that the struct array keeps owning. An unknown field gives null,
// while a bad index raises an error.
const kyArray* getField(const kyArray* structArray, kySize index, std::string_view name) {
    requireClass(structArray, kySTRUCT_CLASS, "getField");
    std::ptrdiff_t field = fieldPosition(structArray, name);
    // Comes before the index test, so a missing field gives null for every index, including on an
    // empty struct array.
    if (field < 0) return nullptr;
    if (index >= detail::countOf(structArray)) {
        raise("kelmor:array:indexOutOfRange",
              format("Struct index %zu is out of range", static_cast<std::size_t>(index)));
    }
    // Values are grouped by element, with one slot per field in the order of fieldNames. With 3
    // fields, field 1 of element 2 is at 2 * 3 + 1 = 7.
    return structArray->fields->values[index * structArray->fields->fieldNames.size() + static_cast<std::size_t>(field)]
        .get();
}

// A missing field is added first.
void setField(kyArray* structArray, kySize index, std::string_view name, kyArray* value) {
    // Takes the value first, so that each error below frees it instead of leaking it.
    OwnedArray owned(value);
    requireClass(structArray, kySTRUCT_CLASS, "setField");
    if (value == nullptr) raise("kelmor:array:null", "setField: the value is null");
    // Tested before a field can be added, so a bad index leaves the struct array as it was. On an
    // empty struct array every index fails here.
    if (index >= detail::countOf(structArray)) {
        raise("kelmor:array:indexOutOfRange",
              format("Struct index %zu is out of range", static_cast<std::size_t>(index)));
    }
    std::ptrdiff_t field = fieldPosition(structArray, name);
    if (field < 0) {
        // Adding a field rebuilds the value list with a wider stride, so the position is looked up
        // again afterwards. An empty name is refused inside addField.
        addField(structArray, name);
        field = fieldPosition(structArray, name);
    }
    // The field count is read after any addField, because the stride must include the new field.
    // Adding a third field for element 1 of a struct with two fields writes to slot 1 * 3 + 2 = 5.
    structArray->fields->values[index * structArray->fields->fieldNames.size() + static_cast<std::size_t>(field)] =
        std::move(owned);
}

void addField(kyArray* structArray, std::string_view name) {
    requireClass(structArray, kySTRUCT_CLASS, "addField");
    if (name.empty()) raise("kelmor:array:badFieldName", "A field name cannot be empty");
    // Adding an existing field does nothing, so its values survive and names stay unique when
    // fields are added this way.
    if (fieldPosition(structArray, name) >= 0) return;
    auto& store = *structArray->fields;
    // The old count has to be kept, since it is the stride of the existing values, while the new
    // list uses oldCount + 1.
    std::size_t oldCount = store.fieldNames.size();
    kySize elements = detail::countOf(structArray);
    std::vector<OwnedArray> values;
    values.reserve(elements * (oldCount + 1));
    // Appending at the end would break the grouping by element, so the list is rebuilt. With
    // fields a and b and two elements, a0 b0 a1 b1 becomes a0 b0 c0 a1 b1 c1. Only the owners
    // move, so the arrays themselves stay where they are and pointers from getField remain usable.
    for (kySize i = 0; i < elements; ++i) {
        for (std::size_t f = 0; f < oldCount; ++f) values.push_back(std::move(store.values[i * oldCount + f]));
        // Each element gets an empty array of its own for the new field, so the slots hold real
        // arrays and not null.
        values.push_back(detail::makeEmptyDouble());
    }
    // The name and the rebuilt values belong together: between these two statements the stride
    // taken from fieldNames does not match store.values, so nothing may look up a field here.
    store.fieldNames.emplace_back(name);
    store.values = std::move(values);
}

// Accepts null and answers false, which lets isSavedObject use it as a guard before reading the
// object store.
bool isObject(const kyArray* array) { return array != nullptr && array->classId == kyOBJECT_CLASS; }

std::string objectClassName(const kyArray* object) {
    return requireClass(object, kyOBJECT_CLASS, "objectClassName")->object->className;
}

// Properties and saved payload share one slot, and isSavedForm says which of the two it holds.
// This function and savedObjectPayload each return null for the other's case, so the two meanings
// are not mixed up.
const kyArray* objectProperties(const kyArray* object) {
    const auto& store = *requireClass(object, kyOBJECT_CLASS, "objectProperties")->object;
    return store.isSavedForm ? nullptr : store.payload.get();
}

bool isSavedObject(const kyArray* object) { return isObject(object) && object->object->isSavedForm; }

const kyArray* savedObjectPayload(const kyArray* object) {
    const auto& store = *requireClass(object, kyOBJECT_CLASS, "savedObjectPayload")->object;
    return store.isSavedForm ? store.payload.get() : nullptr;
}

namespace {
// Tests the flag and not the class, because double and logical arrays can each be sparse or full.
// The sparse store is read only after this test.
const kyArray* requireSparse(const kyArray* array, const char* operation) {
    require(array, operation);
    if (!array->isSparse) raise("kelmor:array:notSparse", format("%s: the array is not sparse", operation));
    return array;
}
}  // namespace

// The pointer is writable although the parameter is const; Array::sparse fills in the layout
// through it. It points into the array's own vector, so it must not be freed or used after the
// array is gone.
kySize* sparseRowIndices(const kyArray* sparse) {
    return requireSparse(sparse, "sparseRowIndices")->sparse->rowIndex.data();
}

// There is one entry more than there are columns: column c runs from entry c to entry c + 1, and
// the last entry closes the final column.
kySize* sparseColumnStarts(const kyArray* sparse) {
    return requireSparse(sparse, "sparseColumnStarts")->sparse->columnStart.data();
}

// Counts the allocated row-index slots, whether used or not; sparseStoredCount gives the number in
// use.
kySize sparseCapacity(const kyArray* sparse) {
    return requireSparse(sparse, "sparseCapacity")->sparse->rowIndex.size();
}

kySize sparseStoredCount(const kyArray* sparse) {
    return detail::storedCount(requireSparse(sparse, "sparseStoredCount"));
}

// Resets in one call the state kept outside any single array, so that warnings, captured output or
// a pending interrupt from one test do not show up in the next. Kept arrays are released too, so
// borrowed pointers to them must not be used afterwards.
void resetTestState() {
    detail::resetWarnings();
    detail::resetServices();
    detail::resetInterpreter();
    detail::resetMpiModule();
    detail::clearCommandWindowCaptures();
    clearInterruptPending();
    releaseCachedBlocks();
    detail::releaseKeptArrays();
}

}  // namespace qvhost
