// Serialisation (host/ky.hpp): kySerialize and kyDeserialize.
//
// Byte format, version 1. All integers are little-endian; sizes are in bytes.
//
//   Stream := Magic "QVHS" (4) | Version u8 (= 1) | Value
//   Value  := ClassCode u8 | Flags u8 | NumDims u32 (>= 2) | Dims (NumDims x u64) | Body
//   Flags  := bit 0 complex, bit 1 sparse, bit 2 saved-form object; other bits 0
//   Body, by class (count = product of Dims):
//     numeric, char, logical (full): Real (count x element size) [Imag (same)]
//         element sizes: logical 1, char 2 (one 16-bit code unit), int8/uint8 1,
//         int16/uint16 2, single/int32/uint32 4, double/int64/uint64 8
//     sparse double or logical (NumDims = 2): Stored u64 | ColumnStarts ((columns + 1) x u64)
//         | RowIndices (Stored x u64) | Real (Stored x element size) [Imag (same)]
//     cell:   count x Value, column-major
//     struct: FieldCount u32 | FieldCount x (NameLength u32 | Name) | count x FieldCount Values
//             (element after element, fields in order within an element)
//     object: NameLength u32 | ClassName | Value (the property struct, or, with the
//             saved-form flag, the array the class's save hook made)
//
// Writing computes the stream's size first, creates the 1-by-n uint8 result
// once, without zero-filling it, and writes every byte of it (checked);
// numeric blocks are copied whole with memcpy. Reading creates full numeric
// blocks without zero-filling them too, since each is read whole from the
// stream before the array is handed out.
// Objects whose class has a save hook are written in their saved form (the
// hooks run once, before the size is computed).
//
// Reading is total on hostile input: every length is checked against the
// bytes that remain before anything is allocated (a value takes at least 22
// bytes, which bounds element counts of cells and structs), nesting is
// limited to 256 levels, every failure raises "kelmor:deserialize:corrupt"
// (or "kelmor:deserialize:unsupportedVersion") with the reason, and partial
// results are owned by RAII holders, so nothing leaks.
#include <cstring>
#include <new>
#include <stdexcept>
#include <unordered_map>

#include "qvmpi/refhost.hpp"
#include "refhost/detail/array_impl.hpp"
#include "refhost/detail/host_state.hpp"

// Turns an array tree into one flat uint8 stream and back. Writing goes over the tree three times
// with one Writer: prepare runs the save hooks and refuses what has no stream form, sizeOf adds up
// the bytes, and write emits them into a block of that size. The passes share the table of saved
// forms that prepare fills, so prepare must come first and the other two must follow the same
// layout. Reading is a single recursive descent by Reader, which takes bytes from the front of the
// caller's buffer and builds each array as it goes. Saved forms come back marked as such; running
// load hooks is left to inRunLoadObjFunction.
static_assert(__BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__, "the stream format is written in host byte order");

namespace qvhost::detail {
namespace {

constexpr unsigned char kMagic[4] = {'Q', 'V', 'H', 'S'};
// Reader accepts this value alone, so a change to the layout needs a new number here, or old
// streams would be parsed by the new rules.
constexpr std::uint8_t kVersion = 1;
// Both directions count the top-level array as depth 0 and add one for each cell, struct or object
// entered, so depth 256 is still accepted and 257 is refused.
constexpr int kMaxDepth = 256;
// The flags are single bits that combine by OR: a complex sparse double carries 1 | 2 = 3. A new
// flag must also be added to the mask of known flags in Reader::value, which refuses other bits.
constexpr std::uint8_t kFlagComplex = 1;
constexpr std::uint8_t kFlagSparse = 2;
constexpr std::uint8_t kFlagSavedForm = 4;
// Class code, flags, dimension count and two dimensions: 1 + 1 + 4 + 16 = 22 bytes, exactly what
// an empty 0-by-0 double takes. If the value header ever shrinks, this must shrink too, or valid
// cells and structs would be refused.
constexpr std::size_t kMinValueBytes = 1 + 1 + 4 + 2 * 8;

// --- writing ------------------------------------------------------------------------

[[noreturn]] void cannotSerialize(const std::string& why) { raise("kelmor:serialize:unsupported", why); }

// Serves one kySerialize call. The source tree is never changed: saved forms are kept beside it
// and substituted while sizing and writing.
class Writer {
public:
    // Runs the save hooks of nested objects and checks what cannot be written.
    void prepare(const kyArray* array, int depth) {
        // The only depth check on the writing side; sizeOf and write recurse without one and rely
        // on prepare having walked the tree.
        if (depth > kMaxDepth) cannotSerialize("The array is nested more than 256 levels deep");
        switch (array->classId) {
            case kyCELL_CLASS:
                for (const auto& element : array->cells->elements) prepare(element.get(), depth + 1);
                return;
            case kySTRUCT_CLASS:
                for (const auto& value : array->fields->values) prepare(value.get(), depth + 1);
                return;
            case kyOBJECT_CLASS: {
                // Without this a shared object would have its hook run again and its stored form
                // replaced. The address identifies the object, which holds as long as the source
                // tree stays alive and unmoved during the call.
                if (savedForms_.count(array) > 0) return;  // met before (through a shared data copy)
                // An object that is already a saved form, such as one from inRunSaveObjFunction,
                // goes straight to its payload, so its hook is not applied twice.
                if (!array->object->isSavedForm) {
                    if (kyArray* saved = makeSavedForm(array)) {
                        // The table takes ownership before the recursion, so a raise further down
                        // still destroys the saved form. It also keeps the form's payload alive,
                        // and objects inside that payload become keys of the same table when they
                        // have hooks of their own.
                        OwnedArray& slot = savedForms_[array];
                        slot.reset(saved);
                        // The array a hook made may itself hold objects with save hooks, or
                        // content that cannot be written, so it gets the same treatment as the
                        // original tree.
                        prepare(saved->object->payload.get(), depth + 1);
                        return;
                    }
                }
                prepare(array->object->payload.get(), depth + 1);
                return;
            }
            default:
                break;
        }
        if (!hasDataBlocks(array->classId)) {
            cannotSerialize(format("Arrays of class %s cannot be serialised", className(array->classId)));
        }
        if (array->isSparse) {
            // The last column start is the number of stored elements. It may be smaller than the
            // row-index block, since spare capacity is not written, but never larger, or write
            // would read past the end of that block.
            const auto& jc = array->sparse->columnStart;
            kySize stored = jc.back();
            if (jc.size() != array->dims[1] + 1 || stored > array->sparse->rowIndex.size()) {
                cannotSerialize("The sparse array's column starts are inconsistent");
            }
        }
    }

    // Mirrors write term by term; a change to one needs the same change in the other. A real
    // 1-by-1 double gives 6 + 16 bytes of header and 8 of data, 30 in all.
    std::size_t sizeOf(const kyArray* array) const {
        array = resolved(array);
        std::size_t size = 1 + 1 + 4 + 8 * array->dims.size();
        switch (array->classId) {
            case kyCELL_CLASS:
                for (const auto& element : array->cells->elements) size += sizeOf(element.get());
                return size;
            case kySTRUCT_CLASS:
                size += 4;
                for (const auto& name : array->fields->fieldNames) size += 4 + name.size();
                for (const auto& value : array->fields->values) size += sizeOf(value.get());
                return size;
            case kyOBJECT_CLASS:
                return size + 4 + array->object->className.size() + sizeOf(array->object->payload.get());
            default:
                break;
        }
        std::size_t planes = array->isComplex ? 2 : 1;
        std::size_t element = elementSize(array->classId);
        if (array->isSparse) {
            // A real sparse 3-by-2 double with 2 stored elements takes 22 for the header, 8 for
            // the count, 8 x 3 for column starts, 8 x 2 for row indices and 8 x 2 for data: 86
            // bytes.
            kySize stored = storedCount(array);
            return size + 8 + 8 * array->sparse->columnStart.size() + 8 * stored + planes * element * stored;
        }
        return size + planes * element * countOf(array);
    }

    // Emits one value at out and leaves out just past it, so consecutive calls lay values end to
    // end. There is no bounds check here: the room was reckoned by sizeOf.
    void write(const kyArray* array, unsigned char*& out) const {
        // Done before the flags are formed, so a substituted object is written with the saved-form
        // bit and the hook's payload instead of its properties.
        array = resolved(array);
        std::uint8_t flags = (array->isComplex ? kFlagComplex : 0) | (array->isSparse ? kFlagSparse : 0) |
                             (array->classId == kyOBJECT_CLASS && array->object->isSavedForm ? kFlagSavedForm : 0);
        putU8(out, static_cast<std::uint8_t>(array->classId));
        putU8(out, flags);
        putU32(out, static_cast<std::uint32_t>(array->dims.size()));
        for (kySize size : array->dims) putU64(out, size);
        switch (array->classId) {
            case kyCELL_CLASS:
                for (const auto& element : array->cells->elements) write(element.get(), out);
                return;
            case kySTRUCT_CLASS:
                putU32(out, static_cast<std::uint32_t>(array->fields->fieldNames.size()));
                for (const auto& name : array->fields->fieldNames) putText(out, name);
                for (const auto& value : array->fields->values) write(value.get(), out);
                return;
            case kyOBJECT_CLASS:
                putText(out, array->object->className);
                write(array->object->payload.get(), out);
                return;
            default:
                break;
        }
        std::size_t element = elementSize(array->classId);
        if (array->isSparse) {
            kySize stored = storedCount(array);
            putU64(out, stored);
            putBytes(out, array->sparse->columnStart.data(), 8 * array->sparse->columnStart.size());
            putBytes(out, array->sparse->rowIndex.data(), 8 * stored);
            putBytes(out, array->real->bytes, element * stored);
            if (array->isComplex) putBytes(out, array->imag->bytes, element * stored);
            return;
        }
        std::size_t bytes = element * countOf(array);
        putBytes(out, array->real->bytes, bytes);
        if (array->isComplex) putBytes(out, array->imag->bytes, bytes);
    }

private:
    // Gives the array to write in place of the given one. One lookup is enough, because prepare
    // descends into a saved form's payload and never enters the form itself as a key.
    const kyArray* resolved(const kyArray* array) const {
        if (array->classId != kyOBJECT_CLASS || savedForms_.empty()) return array;
        auto found = savedForms_.find(array);
        return found == savedForms_.end() ? array : found->second.get();
    }
    static void putBytes(unsigned char*& out, const void* bytes, std::size_t size) {
        // An empty array or vector may have a null data pointer, which memcpy must not be given
        // even for zero bytes.
        if (size == 0) return;
        std::memcpy(out, bytes, size);
        out += size;
    }
    static void putU8(unsigned char*& out, std::uint8_t value) { *out++ = value; }
    // Copied through memcpy because out can stand at any offset, for instance after a class name
    // of odd length, where a direct integer store would be misaligned.
    static void putU32(unsigned char*& out, std::uint32_t value) { putBytes(out, &value, 4); }
    static void putU64(unsigned char*& out, std::uint64_t value) { putBytes(out, &value, 8); }
    static void putText(unsigned char*& out, const std::string& text) {
        putU32(out, static_cast<std::uint32_t>(text.size()));
        putBytes(out, text.data(), text.size());
    }

    // Source object to the saved form written in its place. Objects that are written as they are
    // have no entry. The forms are destroyed with the Writer, after the stream is complete.
    std::unordered_map<const kyArray*, OwnedArray> savedForms_;
};

// --- reading ------------------------------------------------------------------------

[[noreturn]] void corrupt(const std::string& why) {
    raise("kelmor:deserialize:corrupt", "Cannot deserialise the array: the byte stream is corrupt (" + why + ")");
}

// A cursor over a byte range it does not own: the buffer must outlive the Reader, while the arrays
// it returns hold copies. A failure raises from wherever it is found, and the OwnedArray holders
// on the way up destroy what was built so far.
class Reader {
public:
    Reader(const unsigned char* bytes, std::size_t length) : next_(bytes), remaining_(length) {}

    std::size_t remaining() const { return remaining_; }

    void take(void* destination, std::size_t size, const char* what) {
        // Compares before moving the cursor, so remaining_ cannot wrap below zero. The name in
        // what ends up in the error message.
        if (size > remaining_) corrupt(format("%s needs %zu bytes, %zu remain", what, size, remaining_));
        if (size > 0) std::memcpy(destination, next_, size);
        next_ += size;
        remaining_ -= size;
    }
    std::uint8_t u8(const char* what) {
        std::uint8_t value;
        take(&value, 1, what);
        return value;
    }
    std::uint32_t u32(const char* what) {
        std::uint32_t value;
        take(&value, 4, what);
        return value;
    }
    std::uint64_t u64(const char* what) {
        std::uint64_t value;
        take(&value, 8, what);
        return value;
    }
    std::string text(const char* what) {
        std::uint32_t length = u32(what);
        // Checked before the string is built, so a claimed length of 4 GiB in a short stream fails
        // here instead of allocating.
        if (length > remaining_)
            corrupt(format("%s of %u bytes is longer than the %zu bytes that remain", what, length, remaining_));
        std::string result(reinterpret_cast<const char*>(next_), length);
        next_ += length;
        remaining_ -= length;
        return result;
    }
    // Fails unless count items of itemSize bytes could still follow.
    void expect(kySize count, std::size_t itemSize, const char* what) const {
        // Consumes nothing; it only shows that a count is plausible before memory is reserved for
        // it. The product is checked for overflow first, since a wrapped one could look small:
        // 2^61 items of 8 bytes would come out as 0.
        kySize bytes = 0;
        if (__builtin_mul_overflow(count, itemSize, &bytes) || bytes > remaining_) {
            corrupt(format("%s of %zu elements cannot fit in the %zu bytes that remain", what,
                           static_cast<std::size_t>(count), remaining_));
        }
    }

    // Reads one complete value, header first, and calls itself through cell, structure and object
    // for nested ones. On return the cursor stands at the first byte after the value.
    OwnedArray value(int depth) {
        if (depth > kMaxDepth) corrupt("nesting deeper than 256 levels");
        auto classId = static_cast<kyClassID>(u8("class code"));
        std::uint8_t flags = u8("flags");
        bool isComplex = (flags & kFlagComplex) != 0;
        bool isSparse = (flags & kFlagSparse) != 0;
        bool isSavedForm = (flags & kFlagSavedForm) != 0;
        bool isKnownClass =
            hasDataBlocks(classId) || classId == kyCELL_CLASS || classId == kySTRUCT_CLASS || classId == kyOBJECT_CLASS;
        // The class code comes from a plain byte cast to the enum, so it is settled here before
        // the checks and size lookups below use it.
        if (!isKnownClass) corrupt(format("unknown class code %d", static_cast<int>(classId)));
        if ((flags & ~(kFlagComplex | kFlagSparse | kFlagSavedForm)) != 0) corrupt(format("unknown flags 0x%x", flags));
        if (isComplex && !isNumericClass(classId)) corrupt(format("a complex %s array", className(classId)));
        if (isSparse && classId != kyDOUBLE_CLASS && classId != kyLOGICAL_CLASS) {
            corrupt(format("a sparse %s array", className(classId)));
        }
        if (isSavedForm && classId != kyOBJECT_CLASS) corrupt("a saved form that is not an object");

        std::uint32_t numDims = u32("dimension count");
        if (numDims < 2) corrupt(format("%u dimensions", numDims));
        // Keeps the vector below in proportion to the stream: a dimension count of 2^32 - 1 would
        // otherwise ask for about 32 GiB.
        expect(numDims, 8, "dimension list");
        std::vector<kySize> dims(numDims);
        for (auto& size : dims) size = u64("dimension");
        // The product must fit in kySize, as the block sizes below and rows * columns in sparse
        // are computed from it.
        kySize count = 1;
        for (kySize size : dims)
            if (__builtin_mul_overflow(count, size, &count)) corrupt("the element count overflows");
        for (kySize size : dims)
            if (size == 0) count = 0;
        dims = normalizeDims(dims.size(), dims.data());

        switch (classId) {
            case kyCELL_CLASS:
                return cell(std::move(dims), count, depth);
            case kySTRUCT_CLASS:
                return structure(std::move(dims), count, depth);
            case kyOBJECT_CLASS:
                return object(std::move(dims), isSavedForm, depth);
            default:
                break;
        }
        if (isSparse) return sparse(classId, std::move(dims), isComplex);
        std::size_t element = elementSize(classId);
        // Covers both planes at once, so nothing is allocated for a complex array whose imaginary
        // half is cut off: 3 complex doubles need 48 bytes here. It also shows that element *
        // count below cannot overflow.
        expect(count, element * (isComplex ? 2 : 1), "data block");
        OwnedArray array =
            makeFull(classId, std::move(dims), isComplex, BlockFill::Uninitialised, BlockFill::Uninitialised);
        // Fills the uninitialised block completely or raises, and in that case the array is
        // destroyed without being handed out.
        take(array->real->bytes, element * count, "real data");
        if (isComplex) take(array->imag->bytes, element * count, "imaginary data");
        return array;
    }

private:
    OwnedArray cell(std::vector<kySize> dims, kySize count, int depth) {
        // Bounds the reserve below by the stream's length: with 220 bytes left, at most 10
        // elements pass. The elements' real sizes are checked as each is read.
        expect(count, kMinValueBytes, "cell array");
        OwnedArray array(new kyArray);
        array->classId = kyCELL_CLASS;
        array->dims = std::move(dims);
        array->cells = std::make_shared<CellStore>();
        array->cells->elements.reserve(count);
        for (kySize i = 0; i < count; ++i) array->cells->elements.push_back(value(depth + 1));
        return array;
    }

    OwnedArray structure(std::vector<kySize> dims, kySize count, int depth) {
        std::uint32_t fieldCount = u32("field count");
        // Each name has at least its 4-byte length, which bounds the reserve of names.
        expect(fieldCount, 4, "field name list");
        std::vector<std::string> names;
        names.reserve(fieldCount);
        for (std::uint32_t f = 0; f < fieldCount; ++f) {
            std::string name = text("field name");
            if (name.empty()) corrupt("an empty field name");
            for (const auto& earlier : names)
                if (earlier == name) corrupt("a duplicate field name");
            names.push_back(std::move(name));
        }
        // Values are stored flat, the fields of the first element, then those of the second: 3
        // elements with 2 fields make 6 values, which need at least 132 bytes. The product is
        // checked because both factors come from the stream.
        kySize values = 0;
        if (__builtin_mul_overflow(count, static_cast<kySize>(fieldCount), &values)) corrupt("too many field values");
        expect(values, kMinValueBytes, "struct array");
        OwnedArray array(new kyArray);
        array->classId = kySTRUCT_CLASS;
        array->dims = std::move(dims);
        array->fields = std::make_shared<StructStore>();
        array->fields->fieldNames = std::move(names);
        array->fields->values.reserve(values);
        for (kySize i = 0; i < values; ++i) array->fields->values.push_back(value(depth + 1));
        return array;
    }

    OwnedArray object(std::vector<kySize> dims, bool isSavedForm, int depth) {
        std::string className = text("class name");
        if (className.empty()) corrupt("an object without a class name");
        OwnedArray payload = value(depth + 1);
        // The properties must be a struct with the object's own dimensions; both lists have been
        // through normalizeDims, so they compare directly. A saved form is exempt, as its payload
        // is whatever array the save hook returned. Whether the class is known is not asked here
        // but in inValidateLoadedObject.
        if (!isSavedForm && (payload->classId != kySTRUCT_CLASS || payload->dims != dims)) {
            corrupt("an object whose properties are not a struct of its size");
        }
        return makeObject(std::move(className), std::move(payload), isSavedForm, std::move(dims));
    }

    // Checks the whole column structure before returning, so code that walks the array can use
    // column starts and row indices as positions without testing them.
    OwnedArray sparse(kyClassID classId, std::vector<kySize> dims, bool isComplex) {
        if (dims.size() != 2) corrupt("a sparse array with more than two dimensions");
        kySize rows = dims[0];
        kySize columns = dims[1];
        kySize stored = u64("stored element count");
        kySize count = rows * columns;  // no overflow: checked by the caller
        if (stored > count) corrupt("a sparse array storing more elements than it has");
        // A 0-by-(2^64 - 1) array has an element count of 0 and gets this far. Its columns + 1
        // would wrap to 0, and the size check below would then pass for nothing.
        if (columns == ~kySize{0}) corrupt("too many sparse columns");
        expect(columns + 1, 8, "sparse column starts");
        std::size_t element = elementSize(classId);
        // Row index and data together, so a stored real double counts 16 bytes and a complex one
        // 24. The column starts are not yet consumed at this point; the take calls below check
        // each block against what is really left.
        expect(stored, 8 + element * (isComplex ? 2 : 1), "sparse elements");
        OwnedArray array = makeSparse(classId, rows, columns, stored, isComplex);
        auto& jc = array->sparse->columnStart;
        auto& ir = array->sparse->rowIndex;
        take(jc.data(), 8 * jc.size(), "sparse column starts");
        take(ir.data(), 8 * stored, "sparse row indices");
        // Together with the non-decreasing order checked next, these two ends place each column
        // start between 0 and stored.
        if (jc[0] != 0 || jc[columns] != stored) corrupt("sparse column starts do not run from 0 to the stored count");
        // All column starts first: only then do they bound the row-index reads below.
        for (kySize column = 0; column < columns; ++column)
            if (jc[column] > jc[column + 1]) corrupt("sparse column starts decrease");
        for (kySize column = 0; column < columns; ++column) {
            for (kySize k = jc[column]; k < jc[column + 1]; ++k) {
                // Rows must rise strictly within a column, which also rules out duplicates, but
                // may fall back at a column's start. With column starts 0, 2, 3 and rows 0, 2, 1,
                // the last entry opens the second column and is not compared with the 2 before it.
                if (ir[k] >= rows || (k > jc[column] && ir[k] <= ir[k - 1])) {
                    corrupt("sparse row indices out of range or out of order");
                }
            }
        }
        take(array->real->bytes, element * stored, "sparse real data");
        if (isComplex) take(array->imag->bytes, element * stored, "sparse imaginary data");
        return array;
    }

    // Moves in step with remaining_: next_ + remaining_ is the end of the buffer throughout, so
    // code that advances one must reduce the other.
    const unsigned char* next_;
    std::size_t remaining_;
};

}  // namespace
}  // namespace qvhost::detail

// Returns a new array that the caller owns. A top-level object that is not yet in its saved form
// has its save hook applied here too, as prepare starts at the top.
kyArray* kySerialize(const kyArray* array) {
    using namespace qvhost::detail;
    if (array == nullptr) raise("kelmor:serialize:null", "kySerialize: the array is null");
    try {
        Writer writer;
        writer.prepare(array, 0);
        // Magic and version add 5 bytes to the value, so a real double scalar makes a stream of 5
        // + 30 = 35 bytes.
        std::size_t size = sizeof kMagic + 1 + writer.sizeOf(array);
        OwnedArray stream = makeFull(kyUINT8_CLASS, {1, size}, false, BlockFill::Uninitialised);
        auto* const begin = static_cast<unsigned char*>(stream->real->bytes);
        unsigned char* out = begin;
        std::memcpy(out, kMagic, sizeof kMagic);
        out += sizeof kMagic;
        *out++ = kVersion;
        writer.write(array, out);
        // The stream was not zero-filled: a size that disagreed with what was
        // written would leave stale memory in it (or overrun it).
        if (static_cast<std::size_t>(out - begin) != size) {
            raise("kelmor:serialize:internal", format("kySerialize wrote %zu bytes of a %zu-byte stream",
                                                      static_cast<std::size_t>(out - begin), size));
        }
        return stream.release();
    } catch (const std::bad_alloc&) {
        // Turns the C++ exception into a host error; the holders inside the try block have already
        // freed the partial stream and the saved forms.
        raise("kelmor:nomem", "Out of memory while serialising an array");
    }
}

kyArray* kyDeserialize(const void* bytes, std::size_t length) {
    using namespace qvhost::detail;
    // Caught before a Reader is made, so a null pointer is never read, whatever length comes with
    // it.
    if (bytes == nullptr || length == 0) corrupt("the stream is empty");
    Reader reader(static_cast<const unsigned char*>(bytes), length);
    unsigned char magic[sizeof kMagic];
    reader.take(magic, sizeof magic, "magic");
    if (std::memcmp(magic, kMagic, sizeof magic) != 0) corrupt("it does not start with the magic \"QVHS\"");
    std::uint8_t version = reader.u8("version");
    // Tested before any of the value is parsed and raised under its own identifier, so a caller
    // can tell an unsupported stream from a damaged one.
    if (version != kVersion) {
        raise("kelmor:deserialize:unsupportedVersion",
              format("Cannot deserialise the array: stream version %u is not supported (this host reads version %u)",
                     version, kVersion));
    }
    try {
        OwnedArray array = reader.value(0);
        // A stream holds exactly one value, so leftover bytes mean that some length in it was
        // wrong or that something was appended.
        if (reader.remaining() != 0) corrupt(format("%zu bytes follow the array", reader.remaining()));
        return array.release();
    } catch (const std::bad_alloc&) {
        raise("kelmor:nomem", "Out of memory while deserialising an array");
    } catch (const std::length_error&) {
        // A standard container throws length_error when asked for more than its max_size. The
        // sizes here come from the stream, so it is reported as corrupt and not as a lack of
        // memory.
        corrupt("a length exceeds what can be allocated");
    }
}
