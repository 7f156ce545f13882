/*
 * Builds starting inputs in two ways: sample arrays go through the real packing and serialising
 * calls, and short detection scripts are spelled out byte by byte. seedsFor picks the builder from
 * the target name. The header and stream builders draw on the same sample list, so a sample added
 * there reaches both targets. Strings serve as byte containers throughout, which keeps embedded
 * zero bytes.
 */
#include "tests/fuzz/seeds.hpp"

#include <cstdint>
#include <memory>

#include "messages/messages.hpp"
#include "qvmpi/refhost.hpp"

namespace qvfuzz {
namespace {

using qvhost::Array;

std::vector<Array> sampleArrays() {
    std::vector<Array> samples;
    samples.push_back(Array::scalar(3.5));
    samples.push_back(Array::row({1, 2, 3}));
    samples.push_back(Array::numeric(kyINT8_CLASS, {2, 3}));
    samples.push_back(Array::numeric(kyUINT32_CLASS, {2, 1, 3, 2}));
    samples.push_back(Array::numeric(kySINGLE_CLASS, {0, 4}));
    samples.push_back(Array::numeric(kyINT64_CLASS, {1, 2}));
    samples.push_back(Array::complexDoubles({1, 2}, {1, 2}, {3, 4}));
    samples.push_back(Array::string("hi"));
    samples.push_back(Array::logical({1, 2}, {true, false}));
    // In compressed column form, the row indices {0, 2} and column starts {0, 1, 2} put 5 at row 0
    // of column 0 and 6 at row 2 of column 1.
    samples.push_back(Array::sparse(3, 2, {0, 2}, {0, 1, 2}, {5, 6}));
    std::vector<Array> cells;
    cells.push_back(Array::scalar(1));
    cells.push_back(Array::string("x"));
    samples.push_back(Array::cellRow(std::move(cells)));
    Array structure = Array::structArray({"a", "bc"});
    // Field bc is left unset, so the sample also carries a field that was never assigned.
    structure.setField(0, "a", Array::row({7, 8}));
    samples.push_back(std::move(structure));
    samples.push_back(Array::object("fz", Array::structArray({"p"})));
    return samples;
}

std::vector<std::string> headerSeeds() {
    std::vector<std::string> seeds;
    for (const Array& array : sampleArrays()) {
        std::shared_ptr<Tavrix::QvMPI::Message> header;
        std::shared_ptr<Tavrix::QvMPI::Payload> payload;
        Tavrix::QvMPI::packArray(array.get(), header, payload);
        // The count is in 4-byte words, hence the factor 4. Only the words in use are copied, and
        // the explicit length keeps zero bytes from ending the string early.
        seeds.emplace_back(static_cast<const char*>(header->getData()), std::size_t(header->getCount()) * 4);
    }
    seeds.emplace_back();
    return seeds;
}

std::vector<std::string> deserializeSeeds() {
    std::vector<std::string> seeds;
    for (const Array& array : sampleArrays()) {
        // The wrapper owns the serialised stream and frees it at the end of each round, after its
        // bytes have been copied into the seed.
        Array bytes(kySerialize(array.get()));
        seeds.emplace_back(static_cast<const char*>(kyGetData(bytes.get())), bytes.numel());
    }
    return seeds;
}

// Scripts in the detection fuzzer's input language (see detection_fuzzer.cpp).
class DetectionScript {
public:
    // The size is stored less 2, and a negative peer is stored as the size, one past the last
    // rank: (4, 0, -1, 0) becomes the bytes 2, 0, 4, 0.
    DetectionScript(int size, int rank, int peer, int kind) {
        bytes_ += char(size - 2);
        bytes_ += char(rank);
        bytes_ += char(peer < 0 ? size : peer);
        bytes_ += char(kind);
    }
    // A whole detection message from source with the wait's own tag.
    DetectionScript& message(int source, int type, int initiator, int sequence, int sender) {
        // A message takes eleven bytes: four leading ones, then seven words each stored plus 8.
        // Type 1 becomes byte 9, and words down to -8 still give a byte that is not negative.
        bytes_ += char(0);
        bytes_ += char(source);
        bytes_ += char(0);
        bytes_ += char(7);
        for (int word : {type, initiator, sequence, sender, 0, 0, 0}) bytes_ += char(word + 8);
        return *this;
    }
    DetectionScript& checks(int eighths) {
        bytes_ += char(2);
        bytes_ += char(0);
        // Values up to 255 fit: char(200) may be negative where char is signed, but the stored
        // byte still reads as 200 when taken as unsigned.
        bytes_ += char(eighths);
        return *this;
    }
    DetectionScript& idleNotice(int source) {
        bytes_ += char(3);
        bytes_ += char(source);
        bytes_ += char(1);
        return *this;
    }
    DetectionScript& idleRoundTrip() {
        bytes_ += char(5);
        return *this;
    }
    // Returns a copy, so a chain begun on a temporary script can end here without referring to a
    // dead object.
    std::string bytes() const { return bytes_; }

private:
    std::string bytes_;
};

std::vector<std::string> detectionSeeds() {
    std::vector<std::string> seeds;
    // Another lab's query passes through; replies come back to this lab's own.
    seeds.push_back(DetectionScript(4, 0, -1, 0)
                        .checks(1)
                        .message(1, 0, 1, 1, 1)
                        .message(2, 1, 0, 1, 2)
                        .message(3, 1, 0, 1, 3)
                        .message(1, 1, 0, 1, 1)
                        .checks(200)
                        .bytes());
    // A wait on one peer answered until a verdict.
    DetectionScript paired(2, 1, 0, 1);
    for (int sequence = 1; sequence <= 4; ++sequence) paired.checks(1).message(0, 1, 1, sequence, 0);
    seeds.push_back(paired.checks(255).bytes());
    seeds.push_back(DetectionScript(3, 2, 0, 0).idleNotice(0).checks(1).idleRoundTrip().checks(2).bytes());
    return seeds;
}

}  // namespace

std::vector<std::string> seedsFor(const std::string& target) {
    if (target == "header_fuzzer") return headerSeeds();
    if (target == "deserialize_fuzzer") return deserializeSeeds();
    if (target == "detection_fuzzer") return detectionSeeds();
    return {};
}

}  // namespace qvfuzz
