/*
 * Makes random arrays, hashes them, and brings the labs back to a working session after a provoked
 * failure. A sender wraps an array with withChecksum, the pair travels as one cell, and the
 * receiver hashes the array again in checksumMatches, so both ends must walk an array in the same
 * order. expectLabsGoOn relies on these pairs: it disarms faults, resets the labs, restarts the
 * session and then passes pairs around the ring. Its barriers pair up across the labs, so a lab
 * that skips the call leaves the others waiting.
 */
#include "tests/reliability/reliability_support.hpp"

#include <mpi.h>

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "comms/lab_communicators.hpp"
#include "tests/support/mpi_test.hpp"

namespace qvreliability {

using qvhost::Array;

// The object is built on the first call and shared by the whole process, so a fault armed through
// it in a test stays armed until clearFaults.
TestLayer& TestLayer::get() {
    static TestLayer layer;
    return layer;
}

// A fault that cannot be armed fails the test, since the test would otherwise pass without having
// met any failure. clearFaults, in contrast, does nothing without the layer, so cleanup can call
// it in both setups.
void TestLayer::failCall(const char* function, long callsFromNow, int code) const {
    if (!present() || !controls_.failCall(function, callsFromNow, code))
        ADD_FAILURE() << "cannot arm a fault of " << function;
}

void TestLayer::clearFaults() const {
    if (present()) controls_.clearFaults();
}

// The 0 returned without the layer is no measurement; check present() before comparing it.
long TestLayer::liveCommunicators() const { return present() ? controls_.liveCommunicators() : 0; }

std::string mpiErrorMessage(int code) {
    // Zeroed and one char longer than MPI's maximum, so text is terminated whatever the call
    // writes, and length can be ignored.
    char text[MPI_MAX_ERROR_STRING + 1] = {};
    int length = 0;
    MPI_Error_string(code, text, &length);
    return std::string("MPI Communication Error: ") + text;
}

namespace {

constexpr std::uint64_t kFnvOffset = 1469598103934665603ull;
constexpr std::uint64_t kFnvPrime = 1099511628211ull;

// Updates hash in place, so calls chain: two calls on adjacent pieces give the same result as one
// call on the whole. A size of 0 leaves hash as it was and does not read bytes.
void mix(std::uint64_t& hash, const void* bytes, std::size_t size) {
    const auto* p = static_cast<const unsigned char*>(bytes);
    for (std::size_t i = 0; i < size; ++i) hash = (hash ^ p[i]) * kFnvPrime;
}

// Hashes the value's own bytes, so the width of T counts: the same number as int and as a 64-bit
// type gives different hashes. A type with padding would bring in indeterminate bytes.
template <typename T>
void mixValue(std::uint64_t& hash, T value) {
    mix(hash, &value, sizeof value);
}

// Class and dimensions go in before the contents, so a 1-by-6 and a 2-by-3 array with equal bytes
// still differ.
void checksumInto(std::uint64_t& hash, const kyArray* array) {
    const kyClassID classId = kyGetClassID(array);
    mixValue(hash, static_cast<int>(classId));
    const std::vector<kySize> dims = qvhost::dimsOf(array);
    for (kySize size : dims) mixValue(hash, size);
    const kySize count = kyGetNumberOfElements(array);
    if (classId == kyCELL_CLASS) {
        for (kySize i = 0; i < count; ++i) checksumInto(hash, kyGetCell(array, i));
        return;
    }
    // Walks field by field, and within a field element by element. The order of the fields
    // therefore counts: the same fields in another order give another checksum.
    if (classId == kySTRUCT_CLASS) {
        const kySize fields = qvhost::fieldCount(array);
        for (kySize f = 0; f < fields; ++f) {
            const std::string name = qvhost::fieldName(array, f);
            mix(hash, name.data(), name.size());
            for (kySize i = 0; i < count; ++i) checksumInto(hash, qvhost::getField(array, i, name));
        }
        return;
    }
    const std::size_t element = qvhost::elementSize(classId);
    // Sparse data holds only the stored elements, so count, which covers the full matrix, would
    // read past its end. The column starts have one entry more than there are columns.
    if (kyIsSparse(array)) {
        const kySize stored = qvhost::sparseStoredCount(array);
        mix(hash, qvhost::sparseRowIndices(array), stored * sizeof(kySize));
        mix(hash, qvhost::sparseColumnStarts(array), (dims[1] + 1) * sizeof(kySize));
        mix(hash, kyGetData(array), stored * element);
        if (kyIsComplex(array)) mix(hash, kyGetImagData(array), stored * element);
        return;
    }
    // Mixed in before the return for empty arrays, so that an empty complex array differs from an
    // empty real one.
    mixValue(hash, kyIsComplex(array));
    if (count == 0 || element == 0) return;
    mix(hash, kyGetData(array), count * element);
    if (kyIsComplex(array)) mix(hash, kyGetImagData(array), count * element);
}

template <typename T>
void fillRandom(std::mt19937_64& random, void* data, kySize count) {
    auto* values = static_cast<T*>(data);
    for (kySize i = 0; i < count; ++i) values[i] = static_cast<T>(random());
}

// Takes 8 bytes from each draw and one draw for each byte of the tail: 13 bytes use 1 + 5 = 6
// draws. Floating-point data may thus hold NaNs, which is why arrays are compared by bytes and not
// by value.
void fillBytes(std::mt19937_64& random, void* data, std::size_t bytes) {
    auto* p = static_cast<unsigned char*>(data);
    std::size_t i = 0;
    for (; i + 8 <= bytes; i += 8) {
        const std::uint64_t value = random();
        std::memcpy(p + i, &value, 8);
    }
    for (; i < bytes; ++i) p[i] = static_cast<unsigned char>(random());
}

// Both ends are included, and low must not exceed high.
kySize pick(std::mt19937_64& random, kySize low, kySize high) {
    return std::uniform_int_distribution<kySize>(low, high)(random);
}

// Element count: mostly small, some medium, a few up to the bound.
kySize randomCount(std::mt19937_64& random, kySize maxCount) {
    const int band = int(random() % 16);
    // Bands 0 to 9 stop at 64 elements, 10 to 14 at 8192, and 15 alone reaches maxCount. The lower
    // limit is 0, so empty arrays occur as well.
    kySize cap = band < 10 ? 64 : band < 15 ? 8192 : maxCount;
    if (cap > maxCount) cap = maxCount;
    return pick(random, 0, cap);
}

// In each case the dimensions multiply to count, which the fill in randomNumeric relies on.
std::vector<kySize> randomShape(std::mt19937_64& random, kySize count) {
    switch (random() % 4) {
        case 0:
            return {1, count};
        case 1:
            return {count, 1};
        // The last divisor that fits wins: 12 gives 4-by-3, 11 gives 1-by-11. Each divisor fits 0,
        // so an empty array becomes 7-by-0.
        case 2: {
            kySize rows = 1;
            for (kySize d : {kySize(2), kySize(3), kySize(4), kySize(5), kySize(7)})
                if (count % d == 0) rows = d;
            return {rows, count / rows};
        }
        default: {
            const kySize a = count % 2 == 0 && count > 0 ? 2 : 1;
            return {a, 1, count / a};
        }
    }
}

// randomNumeric divides by the element size, so a class added here must have a size other than 0.
const kyClassID kNumericClasses[] = {kyDOUBLE_CLASS, kySINGLE_CLASS, kyINT8_CLASS,    kyUINT8_CLASS,
                                     kyINT16_CLASS,  kyUINT16_CLASS, kyINT32_CLASS,   kyUINT32_CLASS,
                                     kyINT64_CLASS,  kyUINT64_CLASS, kyLOGICAL_CLASS, kyCHAR_CLASS};

Array randomNumeric(std::mt19937_64& random, std::size_t maxBytes, bool allowComplex) {
    const kyClassID classId = kNumericClasses[random() % (sizeof kNumericClasses / sizeof kNumericClasses[0])];
    const std::size_t element = qvhost::elementSize(classId);
    const bool isComplex = allowComplex && classId != kyLOGICAL_CLASS && classId != kyCHAR_CLASS && random() % 6 == 0;
    // A complex array holds two parts, so its count is halved: with maxBytes 100, a complex double
    // gets at most 100 / 8 / 2 = 6 elements.
    const kySize count = randomCount(random, maxBytes / element / (isComplex ? 2 : 1));
    Array array(qvhost::createArray(classId, randomShape(random, count), isComplex ? kyCOMPLEX : kyREAL));
    // Logical elements are kept to 0 and 1; fillBytes would store other byte values in them.
    if (classId == kyLOGICAL_CLASS) {
        auto* values = static_cast<unsigned char*>(kyGetData(array.get()));
        for (kySize i = 0; i < count; ++i) values[i] = static_cast<unsigned char>(random() & 1);
    } else {
        fillBytes(random, kyGetData(array.get()), count * element);
        if (isComplex) fillBytes(random, kyGetImagData(array.get()), count * element);
    }
    return array;
}

}  // namespace

// One draw in ten goes to each of the scalar, sparse, cell and struct cases, the other six to a
// plain array. The sparse case does not look at maxBytes; its 40-by-40 limit bounds it instead.
Array randomArray(std::mt19937_64& random, std::size_t maxBytes) {
    switch (random() % 10) {
        case 0:
            return Array::scalar(std::uniform_real_distribution<double>(-1e6, 1e6)(random));
        case 1: {
            // Sparse double: a few stored elements.
            const kySize rows = pick(random, 1, 40);
            const kySize columns = pick(random, 1, 40);
            std::vector<kySize> rowIndices;
            std::vector<kySize> columnStarts{0};
            std::vector<double> values;
            for (kySize c = 0; c < columns; ++c) {
                for (kySize r = 0; r < rows; ++r) {
                    if (random() % 5 == 0) {
                        rowIndices.push_back(r);
                        values.push_back(double(random() % 1000) - 500.0);
                    }
                }
                // Running total of stored elements: columns holding 2, 0 and 1 of them give the
                // starts 0, 2, 2, 3. The inner loop keeps the row indices ascending within a
                // column.
                columnStarts.push_back(rowIndices.size());
            }
            return Array::sparse(rows, columns, rowIndices, columnStarts, values);
        }
        case 2: {
            std::vector<Array> cells;
            const int n = int(random() % 4);
            for (int i = 0; i < n; ++i) cells.push_back(randomNumeric(random, maxBytes / 4 + 1, true));
            return Array::cellRow(std::move(cells));
        }
        case 3: {
            // The names and the text hold bytes outside ASCII, to exercise their conversion. A hex
            // escape runs on through any hex digit, so the letter after it must not be one of a to
            // f.
            Array structure = Array::structArray({"alpha", "b\xc3\xa9ta"});
            structure.setField(0, "alpha", randomNumeric(random, maxBytes / 2 + 1, false));
            structure.setField(0, "b\xc3\xa9ta", Array::string("\xe2\x82\xac text"));
            return structure;
        }
        default:
            return randomNumeric(random, maxBytes, true);
    }
}

std::uint64_t checksumOf(const kyArray* array) {
    std::uint64_t hash = kFnvOffset;
    checksumInto(hash, array);
    return hash;
}

Array withChecksum(Array array) {
    // Taken before array is moved into the pair below, after which it must not be read.
    const std::uint64_t sum = checksumOf(array.get());
    Array checksum = Array::numeric(kyUINT64_CLASS, {1, 1});
    // Copies the raw 64 bits; passing through a double would round sums above 2^53.
    std::memcpy(kyGetData(checksum.get()), &sum, sizeof sum);
    std::vector<Array> pair;
    pair.push_back(std::move(array));
    pair.push_back(std::move(checksum));
    return Array::cellRow(std::move(pair));
}

bool checksumMatches(const Array& pair) {
    // These checks guard the accesses that follow, so a malformed or empty result counts as a
    // mismatch and does not crash the test.
    if (!pair || pair.classId() != kyCELL_CLASS || pair.numel() != 2) return false;
    const kyArray* checksum = pair.cellAt(1);
    if (kyGetClassID(checksum) != kyUINT64_CLASS || kyGetNumberOfElements(checksum) != 1) return false;
    std::uint64_t sent = 0;
    std::memcpy(&sent, kyGetData(checksum), sizeof sent);
    return sent == checksumOf(pair.cellAt(0));
}

namespace {

// After the return to running, nothing of the broken operation waits on the
// set's communicators: no header, no data message, no barrier token. (A
// leftover token would let a later barrier pass before its partner came.)
void expectNothingWaiting() {
    using Tavrix::QvMPI::getCurrentLabCommunicators;
    const auto set = getCurrentLabCommunicators();
    if (!set || set->getHeaderComm() == MPI_COMM_NULL) return;
    const struct {
        const char* name;
        MPI_Comm comm;
    } comms[] = {
        {"header", set->getHeaderComm()}, {"payload", set->getPayloadComm()}, {"barrier", set->getBarrierComm()}};
    for (const auto& c : comms) {
        int flag = 0;
        MPI_Status status;
        // Probed twice, since the first call may do no more than let MPI take in a message that is
        // just arriving. Only the flag of the second call is tested.
        MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, c.comm, &flag, &status);
        MPI_Iprobe(MPI_ANY_SOURCE, MPI_ANY_TAG, c.comm, &flag, &status);
        // The text is evaluated only when the check fails, that is when flag is set and status has
        // been filled in. MPI ranks count from 0, labs from 1.
        EXPECT_FALSE(flag) << "a message from lab " << status.MPI_SOURCE + 1 << " with tag " << status.MPI_TAG
                           << " waits on the " << c.name << " communicator after the return to running";
    }
    // Holds the labs until each has probed, so that nothing a faster lab does next can show up in
    // a slower lab's probe.
    qvtest::worldBarrier();
}

}  // namespace

void expectLabsGoOn(long baselineCommunicators, int tag, bool failedHere) {
    // Comes first, as a fault still armed would otherwise strike the recovery calls below.
    TestLayer::get().clearFaults();
    qvhost::clearInterruptPending();
    qvhost::setParforDepth(0);
    // As the host does after a failed block: a lab that failed goes idle
    // first, which releases any lab still waiting for it (it sees an idle
    // peer). The others must not: one may still be about to fail on its own.
    if (failedHere) {
        try {
            qvhost::mpigateway("setidle");
        } catch (const qvhost::HostError&) {}
    }
    // Past this barrier no lab is still inside its failing call, so all may go idle.
    qvtest::worldBarrier();
    // What the host does after a failed block: detection on, every lab idle,
    // then back to running (a collective reset that discards every transfer
    // left on the set), then detection off again.
    for (const char* command : {"dddon", "setidle", "setrunning", "dddoff"}) {
        try {
            qvhost::CommandWindowCapture discardWarnings;
            qvhost::mpigateway(command);
        } catch (const qvhost::HostError& error) {
            // A session that failed to start has no set with labs to reset.
            if (error.identifier() != "kelmor:mpigateway:nolabs") {
                ADD_FAILURE() << command << " after the failure: " << error.identifier() << ": " << error.message();
            }
        }
    }
    // Has to run before the session ends, while the set that was reset is still the current one.
    expectNothingWaiting();
    try {
        qvhost::sessionEnd();
    } catch (const qvhost::HostError&) {
        // A failure at the end of the broken session is no failure of the next.
    }
    qvtest::worldBarrier();
    // A failed ASSERT returns from this function only; the calling test runs on.
    ASSERT_NO_THROW(qvhost::sessionStart());

    const int labs = qvhost::numlabs();
    const int me = qvhost::labindex();
    ASSERT_EQ(labs, qvtest::numLabs());
    if (labs > 1) {
        std::mt19937_64 random(std::uint64_t(me) * 7919u);
        // Labs count from 1. With 4 labs, lab 4 has next 4 % 4 + 1 = 1, and lab 1 has previous (1
        // + 4 - 2) % 4 + 1 = 4.
        const int next = me % labs + 1;
        const int previous = (me + labs - 2) % labs + 1;
        for (int round = 0; round < 3; ++round) {
            Array sent = withChecksum(randomArray(random, 1 << 16));
            // Odd labs send first, so that a ring of any size cannot block.
            qvhost::Received got;
            // In a ring of 3, labs 1 and 3 both send first; lab 2 receives from lab 1, which frees
            // lab 1 to receive from lab 3.
            if (me % 2 == 1) {
                qvhost::labSend(sent, next, 77);
                got = qvhost::labReceive(previous, 77);
            } else {
                got = qvhost::labReceive(previous, 77);
                qvhost::labSend(sent, next, 77);
            }
            EXPECT_TRUE(checksumMatches(got.data)) << "round " << round;
            // The checksum travels with its array, so a pair from the wrong lab would still match;
            // only the source shows it.
            EXPECT_EQ(got.source, previous);
        }
        // A transfer on the tag of the failed one arrives whole: nothing of
        // the broken transfer is taken for part of it.
        if (tag >= 0) {
            if (me == 1) qvhost::labSend(withChecksum(randomArray(random, 1 << 12)), 2, tag);
            if (me == 2) {
                // The error is caught here so that lab 2 still reaches the barrier below, where
                // the other labs wait.
                try {
                    EXPECT_TRUE(checksumMatches(qvhost::labReceive(1, tag).data)) << "tag " << tag;
                } catch (const qvhost::HostError& error) {
                    ADD_FAILURE() << "transfer on tag " << tag << ": " << error.identifier() << ": " << error.message();
                }
            }
        }
        // Nothing of the broken session is left to be received.
        qvhost::labBarrier();
        // Each lab has finished its own receives before the barrier, so a message found now is not
        // one of the transfers above.
        EXPECT_FALSE(qvhost::labProbe().isAvailable);
    }
    qvhost::labBarrier();
    if (TestLayer::get().present()) {
        // Equality catches a communicator that was never freed as well as one freed too often.
        EXPECT_EQ(TestLayer::get().liveCommunicators(), baselineCommunicators);
    }
}

}  // namespace qvreliability
