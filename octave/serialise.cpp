// Serialisation of Octave values (kySerialize, kyDeserialize) in Octave's own
// binary save format: the bytes of a value are those of a binary file made by
// `save -binary` holding one variable, so a stream can be kept on disk and
// loaded by Octave as it is.
//
// A value goes straight into the data block of the uint8 array handed to the
// gateway: a first pass counts the bytes, a second writes them; large plain
// data are written once into a block of a size they are known to fit in.
// Values that hold objects or function handles are saved once into a chunk
// list and copied in, so that whatever Octave runs to save them runs once
// per send.
#include <octave/oct.h>
#include <octave/ls-oct-binary.h>
#include <octave/mach-info.h>
#include <octave/ov-uint8.h>

#include <cstring>
#include <istream>
#include <new>
#include <ostream>
#include <streambuf>

#include "octave/detail/octave_host.hpp"

namespace {

using qvoctave::format;
using qvoctave::raise;

constexpr std::size_t kMagicLength = 10;                     // "Octave-1-L" or "Octave-1-B"
constexpr std::size_t kFileHeaderLength = kMagicLength + 1;  // then the float format digit
const char* const kVariableName = "x";

// Counts what is written.
class CountingBuffer : public std::streambuf {
public:
    std::size_t count() const { return count_; }

protected:
    std::streamsize xsputn(const char*, std::streamsize n) override {
        count_ += std::size_t(n);
        return n;
    }
    int_type overflow(int_type c) override {
        if (!traits_type::eq_int_type(c, traits_type::eof())) ++count_;
        return traits_type::not_eof(c);
    }

private:
    std::size_t count_ = 0;
};

// Writes into a buffer of fixed size; writing past its end fails the stream.
class FixedBuffer : public std::streambuf {
public:
    FixedBuffer(char* begin, std::size_t size) { setp(begin, begin + size); }
    std::size_t written() const { return std::size_t(pptr() - pbase()); }
};

// Collects what is written in chunks that never move.
class ChunkBuffer : public std::streambuf {
public:
    std::size_t size() const { return size_; }
    void copyTo(char* destination) const {
        for (const std::string& chunk : chunks_) {
            std::memcpy(destination, chunk.data(), chunk.size());
            destination += chunk.size();
        }
    }

protected:
    std::streamsize xsputn(const char* s, std::streamsize n) override {
        std::size_t remaining = std::size_t(n);
        while (remaining > 0) {
            if (chunks_.empty() || chunks_.back().size() == kChunkBytes) {
                chunks_.emplace_back();
                chunks_.back().reserve(kChunkBytes);
            }
            std::string& chunk = chunks_.back();
            std::size_t part = std::min(remaining, kChunkBytes - chunk.size());
            chunk.append(s, part);
            s += part;
            remaining -= part;
        }
        size_ += std::size_t(n);
        return n;
    }
    int_type overflow(int_type c) override {
        if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
        char ch = traits_type::to_char_type(c);
        xsputn(&ch, 1);
        return c;
    }

private:
    static constexpr std::size_t kChunkBytes = std::size_t(1) << 20;
    std::vector<std::string> chunks_;
    std::size_t size_ = 0;
};

// Reads from bytes in place.
class ReadBuffer : public std::streambuf {
public:
    ReadBuffer(const char* begin, std::size_t size) {
        char* first = const_cast<char*>(begin);  // the get area is only read
        setg(first, first, first + size);
    }
    std::size_t consumed() const { return std::size_t(gptr() - eback()); }

protected:
    pos_type seekoff(off_type offset, std::ios_base::seekdir direction, std::ios_base::openmode which) override {
        if (!(which & std::ios_base::in)) return pos_type(off_type(-1));
        char* base = direction == std::ios_base::beg ? eback() : direction == std::ios_base::cur ? gptr() : egptr();
        if (offset < eback() - base || offset > egptr() - base) return pos_type(off_type(-1));
        setg(eback(), base + offset, egptr());
        return pos_type(gptr() - eback());
    }
    pos_type seekpos(pos_type position, std::ios_base::openmode which) override {
        return seekoff(off_type(position), std::ios_base::beg, which);
    }
};

void writeFileHeader(std::ostream& os) {
    os << (octave::mach_info::words_big_endian() ? "Octave-1-B" : "Octave-1-L");
    // Octave's float format digits: 0 IEEE little endian, 1 IEEE big endian.
    char digit = octave::mach_info::native_float_format() == octave::mach_info::flt_fmt_ieee_big_endian ? 1 : 0;
    os.write(&digit, 1);
}

// A classdef object anywhere in value (in cells, struct fields or the fields
// of old-style objects), or an undefined value.
octave_value findClassdefObject(const octave_value& value) {
    if (value.is_classdef_object()) return value;
    if (value.iscell()) {
        const Cell cells = value.cell_value();
        for (octave_idx_type i = 0; i < cells.numel(); ++i) {
            octave_value found = findClassdefObject(cells(i));
            if (found.is_defined()) return found;
        }
    } else if (value.isstruct() || value.isobject()) {
        const octave_map fields = value.map_value();
        for (octave_idx_type f = 0; f < fields.nfields(); ++f) {
            const Cell values = fields.contents(f);
            for (octave_idx_type i = 0; i < values.numel(); ++i) {
                octave_value found = findClassdefObject(values(i));
                if (found.is_defined()) return found;
            }
        }
    }
    return octave_value();
}

// True when saving value runs no user code: it holds only numeric, logical
// and char data, in cells and structs.
bool isPlainData(const octave_value& value) {
    if (value.isnumeric() || value.islogical() || value.is_string() || value.is_char_matrix()) return true;
    if (value.iscell()) {
        const Cell cells = value.cell_value();
        for (octave_idx_type i = 0; i < cells.numel(); ++i)
            if (!isPlainData(cells(i))) return false;
        return true;
    }
    if (value.isstruct()) {
        const octave_map fields = value.map_value();
        for (octave_idx_type f = 0; f < fields.nfields(); ++f) {
            const Cell values = fields.contents(f);
            for (octave_idx_type i = 0; i < values.numel(); ++i)
                if (!isPlainData(values(i))) return false;
        }
        return true;
    }
    return false;
}

bool trySave(std::ostream& os, const octave_value& value) {
    writeFileHeader(os);
    return save_binary_data(os, value, kVariableName, "", false, false) && bool(os);
}

void save(std::ostream& os, const octave_value& value) {
    if (!trySave(os, value)) {
        raise("kelmor:octave:serialiseFailed",
              format("Cannot serialise a value of class '%s'", value.class_name().c_str()));
    }
}

// Octave saves an array as a few fields (names, type, dimensions) and its
// elements at most as wide as they are in memory (integral values in a
// narrower type); a cell or struct as such fields and its contents. So
// plain data fit in the bound measured here, and large ones are saved once
// into a block of that size instead of counted first: saving scans and
// converts or copies every element. The bound is used only where the fields
// weigh little beside the elements, so that the block is not much larger
// than the stream.
constexpr std::size_t kMinOnePassBytes = std::size_t(1) << 16;
constexpr std::size_t kFieldBytes = 1024;  // more than any array's fields take

struct StreamBound {
    std::size_t elementBytes = 0;
    std::size_t fieldBytes = 0;
    bool isKnown = true;

    void add(const StreamBound& part) {
        elementBytes += part.elementBytes;
        fieldBytes += part.fieldBytes;
        isKnown = isKnown && part.isKnown;
    }
};

StreamBound streamBound(const octave_value& value) {
    StreamBound bound;
    bound.fieldBytes = kFieldBytes + 4 * std::size_t(value.ndims());
    if (value.issparse()) {
        bound.isKnown = false;
    } else if (value.iscell()) {
        const Cell cells = value.cell_value();
        for (octave_idx_type i = 0; i < cells.numel() && bound.isKnown; ++i) bound.add(streamBound(cells(i)));
    } else if (value.isstruct()) {
        const octave_map fields = value.map_value();
        for (octave_idx_type f = 0; f < fields.nfields() && bound.isKnown; ++f) {
            bound.fieldBytes += kFieldBytes;
            const Cell values = fields.contents(f);
            for (octave_idx_type i = 0; i < values.numel() && bound.isKnown; ++i) bound.add(streamBound(values(i)));
        }
    } else {
        bound.elementBytes = std::size_t(value.byte_size());
    }
    return bound;
}

// The size of the block to save plain data into at once, or 0 to count first.
std::size_t onePassBound(const octave_value& value) {
    const StreamBound bound = streamBound(value);
    if (!bound.isKnown || bound.elementBytes < kMinOnePassBytes || bound.fieldBytes > bound.elementBytes) return 0;
    return kFileHeaderLength + bound.fieldBytes + bound.elementBytes;
}

// A new uint8 row array of the given length; its data block is writable.
kyArray* createByteArray(std::size_t length, char** data) {
    kySize dims[2] = {1, kySize(length)};
    kyArray* bytes = kyCreateUninitNumericArray(2, dims, kyUINT8_CLASS, kyREAL);
    *data = static_cast<char*>(bytes->writableData);
    return bytes;
}

// The value saved once into a block of bound bytes, as a uint8 row of the
// bytes written that shares the block; null when it does not fit.
kyArray* saveOnce(const octave_value& value, std::size_t bound) {
    kySize dims[2] = {1, kySize(bound)};
    std::unique_ptr<kyArray_tag> block(kyCreateUninitNumericArray(2, dims, kyUINT8_CLASS, kyREAL));
    FixedBuffer fixed(static_cast<char*>(block->writableData), bound);
    std::ostream writing(&fixed);
    if (!trySave(writing, value)) return nullptr;
    uint8NDArray stream = block->value.uint8_array_value().index(idx_vector(0, octave_idx_type(fixed.written())));
    block.reset();
    // The slice alone holds the block now: its address stays the data of
    // the value made from it.
    void* data = stream.fortran_vec();
    auto bytes = std::make_unique<kyArray_tag>(octave_value(new octave_uint8_matrix(stream)));
    bytes->writableData = data;
    return bytes.release();
}

[[noreturn]] void raiseBadStream() {
    raise("kelmor:octave:badStream", "The received bytes are not a serialised Octave value");
}

}  // namespace

kyArray* kySerialize(const kyArray* array) {
    if (array == nullptr) raise("kelmor:octave:nullArray", "kySerialize: the array is null");
    const octave_value& value = array->value;
    octave_value classdef = findClassdefObject(value);
    if (classdef.is_defined()) {
        raise("kelmor:octave:classdefObject",
              format("Cannot send an object of the classdef class '%s': Octave cannot save classdef objects. "
                     "Send its properties as a struct instead.",
                     classdef.class_name().c_str()));
    }
    try {
        std::unique_ptr<kyArray_tag> bytes;
        char* data = nullptr;
        const bool isPlain = isPlainData(value);
        const std::size_t bound = isPlain ? onePassBound(value) : 0;
        if (bound > 0) bytes.reset(saveOnce(value, bound));
        if (bytes) {
            // saved in one pass
        } else if (isPlain) {
            CountingBuffer counter;
            std::ostream counting(&counter);
            save(counting, value);
            bytes.reset(createByteArray(counter.count(), &data));
            FixedBuffer fixed(data, counter.count());
            std::ostream writing(&fixed);
            save(writing, value);
            if (fixed.written() != counter.count()) {
                raise("kelmor:octave:serialiseFailed", "The serialised value changed size between passes");
            }
        } else {
            ChunkBuffer chunks;
            std::ostream writing(&chunks);
            save(writing, value);
            bytes.reset(createByteArray(chunks.size(), &data));
            chunks.copyTo(data);
        }
        return bytes.release();
    } catch (const std::bad_alloc&) {
        raise("kelmor:octave:nomem", "Out of memory while serialising a value");
    }
}

kyArray* kyDeserialize(const void* bytes, std::size_t length) {
    const char* begin = static_cast<const char*>(bytes);
    if (begin == nullptr || length < kFileHeaderLength || std::memcmp(begin, "Octave-1-", kMagicLength - 1) != 0) {
        raiseBadStream();
    }
    const char order = begin[kMagicLength - 1];
    if (order != 'L' && order != 'B') raiseBadStream();
    const bool swap = (order == 'B') != octave::mach_info::words_big_endian();
    octave::mach_info::float_format floatFormat;
    switch (begin[kMagicLength]) {
        case 0:
            floatFormat = octave::mach_info::flt_fmt_ieee_little_endian;
            break;
        case 1:
            floatFormat = octave::mach_info::flt_fmt_ieee_big_endian;
            break;
        default:
            raiseBadStream();
    }
    try {
        ReadBuffer reader(begin + kFileHeaderLength, length - kFileHeaderLength);
        std::istream is(&reader);
        bool isGlobal = false;
        octave_value value;
        std::string doc;
        std::string name = read_binary_data(is, swap, floatFormat, "", isGlobal, value, doc);
        if (name.empty() || !value.is_defined() || reader.consumed() != length - kFileHeaderLength) {
            raiseBadStream();
        }
        return new kyArray_tag(value);
    } catch (const std::bad_alloc&) {
        raise("kelmor:octave:nomem", "Out of memory while deserialising a value");
    }
}
