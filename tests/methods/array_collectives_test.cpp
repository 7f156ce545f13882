// The array collectives (labReduce, labAllReduce, labGather, labAllGather,
// labScatter) in both method sets: results against the serial answer each
// lab computes for itself, refusals on every lab, the current set after a
// split, user messages left alone, Ctrl-C, and the message log.
#include <mpi.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cmath>
#include <complex>
#include <csignal>
#include <cstring>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "checking/checking.hpp"
#include "comms/lab_communicators.hpp"
#include "logging/logging.hpp"
#include "methods/collectives/collective_view.hpp"
#include "methods/methods.hpp"
#include "qvmpi/refhost.hpp"
#include "tests/support/host_errors.hpp"
#include "tests/support/mpi_test.hpp"

namespace {

using namespace Tavrix::QvMPI;
using qvhost::Array;

// Labs count from 1 to n(). Both keep referring to the world set after another set is selected,
// which the split test relies on when it works out its expected sums.
int me() { return qvtest::labIndex(); }
int n() { return qvtest::numLabs(); }

using qvtest::errorOf;

// --- the serial answer ------------------------------------------------------------

// Lab k's element i, for a class: integers that overflow the small classes
// when added or multiplied over a few labs, NaN now and then in floating
// classes (for max and min), booleans for logical.
double elementOf(kyClassID classId, int lab, std::size_t i) {
    // The sign flips from element to element and from lab to lab: element 0 is negative on lab 1
    // and positive on lab 2.
    const double sign = (i + std::size_t(lab)) % 2 == 0 ? 1.0 : -1.0;
    switch (classId) {
        case kyLOGICAL_CLASS:
            // For a given element, one of any three consecutive labs holds false, so from three
            // labs on "and" gives false and "or" gives true throughout.
            return (i + std::size_t(lab)) % 3 != 0 ? 1.0 : 0.0;
        case kyUINT8_CLASS:
        case kyUINT16_CLASS:
        case kyUINT32_CLASS:
        case kyUINT64_CLASS:
            // Element 0 is 150 on lab 1 and 200 on lab 2; as uint8 their sum of 350 already has to
            // saturate at 255.
            return double(100 + 50 * lab + 7 * i);
        case kyINT8_CLASS:
            return sign * double(60 + 20 * lab + i);
        case kyDOUBLE_CLASS:
        case kySINGLE_CLASS:
            // Lab 1 has its NaN at element 3, lab 4 at element 0. Sums and products carry the NaN
            // through, while max and min must pass over it.
            if ((i + std::size_t(lab)) % 4 == 0) return std::nan("");
            // Small whole numbers keep sums, and products over a few labs, exact even in single
            // precision, so the collective may combine the labs in another order than serialAnswer
            // and still match.
            return sign * double(lab + 2 * i);
        default:
            return sign * double(1000 * lab + 3 * i);
    }
}

// The result depends on nothing but the arguments, so a lab can rebuild what any other lab passed
// without communicating. serialAnswer rests on this. The factors below stretch the elements
// towards the limits of each class, so that combining a few labs reaches saturation.
Array valueOf(kyClassID classId, bool isComplex, const std::vector<kySize>& dims, int lab) {
    Array array = Array::numeric(classId, dims, isComplex ? kyCOMPLEX : kyREAL);
    const std::size_t count = array.numel();
    for (std::size_t i = 0; i < count; ++i) {
        const double v = elementOf(classId, lab, i);
        switch (classId) {
            case kyDOUBLE_CLASS:
                array.data<double>()[i] = v;
                if (isComplex) array.imagData<double>()[i] = double(lab) - double(i % 3);
                break;
            case kySINGLE_CLASS:
                array.data<float>()[i] = float(v);
                if (isComplex) array.imagData<float>()[i] = float(lab) - float(i % 3);
                break;
            case kyLOGICAL_CLASS:
                array.data<std::uint8_t>()[i] = v != 0.0;
                break;
            case kyINT8_CLASS:
                array.data<std::int8_t>()[i] = std::int8_t(v);
                break;
            case kyUINT8_CLASS:
                // Lab 4's element 0 is 300, which wraps to 44 here. The wrap comes before the cast
                // because converting an out-of-range double to an integer type is undefined.
                array.data<std::uint8_t>()[i] = std::uint8_t(std::fmod(v, 256));
                break;
            case kyINT16_CLASS:
                array.data<std::int16_t>()[i] = std::int16_t(v * 8);
                break;
            case kyUINT16_CLASS:
                array.data<std::uint16_t>()[i] = std::uint16_t(v * 100);
                break;
            case kyINT32_CLASS:
                array.data<std::int32_t>()[i] = std::int32_t(v * 600000);
                break;
            case kyUINT32_CLASS:
                array.data<std::uint32_t>()[i] = std::uint32_t(v * 7000000);
                break;
            case kyINT64_CLASS:
                // The cast comes before the multiplication so that the large factor is applied in
                // exact integer arithmetic; doubles cannot represent every whole number of this
                // size.
                array.data<std::int64_t>()[i] = std::int64_t(v) * 2000000000000000LL;
                break;
            case kyUINT64_CLASS:
                // Lab 1's element 0 becomes 9e18 and lab 2's 1.2e19, so the sum over two labs
                // already exceeds the largest uint64, about 1.84e19.
                array.data<std::uint64_t>()[i] = std::uint64_t(v) * 60000000000000000ULL;
                break;
            default:
                break;
        }
    }
    return array;
}

// Element i of an integer array, exactly.
__int128 integerAt(const Array& a, std::size_t i) {
    switch (a.classId()) {
        case kyINT8_CLASS:
            return a.data<std::int8_t>()[i];
        case kyUINT8_CLASS:
            return a.data<std::uint8_t>()[i];
        case kyINT16_CLASS:
            return a.data<std::int16_t>()[i];
        case kyUINT16_CLASS:
            return a.data<std::uint16_t>()[i];
        case kyINT32_CLASS:
            return a.data<std::int32_t>()[i];
        case kyUINT32_CLASS:
            return a.data<std::uint32_t>()[i];
        case kyINT64_CLASS:
            return a.data<std::int64_t>()[i];
        // Any class not listed is read as uint64, so callers must have dealt with logical and
        // floating arrays first, as serialAnswer does.
        default:
            return a.data<std::uint64_t>()[i];
    }
}

template <class T>
void storeSaturated(Array& a, std::size_t i, __int128 v) {
    // The limits are held in 128 bits so that one comparison works for every class, uint64
    // included. For example, 350 stored as uint8 becomes 255, and -8000 stored as int8 becomes
    // -128.
    const __int128 low = std::numeric_limits<T>::min(), high = std::numeric_limits<T>::max();
    a.data<T>()[i] = T(v < low ? low : (v > high ? high : v));
}

// The class of the destination array picks the limits, so v may be any value the exact arithmetic
// produced. As in integerAt, an unlisted class is treated as uint64.
void storeInteger(Array& a, std::size_t i, __int128 v) {
    switch (a.classId()) {
        case kyINT8_CLASS:
            storeSaturated<std::int8_t>(a, i, v);
            break;
        case kyUINT8_CLASS:
            storeSaturated<std::uint8_t>(a, i, v);
            break;
        case kyINT16_CLASS:
            storeSaturated<std::int16_t>(a, i, v);
            break;
        case kyUINT16_CLASS:
            storeSaturated<std::uint16_t>(a, i, v);
            break;
        case kyINT32_CLASS:
            storeSaturated<std::int32_t>(a, i, v);
            break;
        case kyUINT32_CLASS:
            storeSaturated<std::uint32_t>(a, i, v);
            break;
        case kyINT64_CLASS:
            storeSaturated<std::int64_t>(a, i, v);
            break;
        default:
            storeSaturated<std::uint64_t>(a, i, v);
            break;
    }
}

// Both floating classes are combined in this one type and rounded to their own precision once,
// when serialAnswer stores the result.
typedef std::complex<long double> Complex;

Complex complexAt(const Array& a, std::size_t i) {
    if (a.classId() == kySINGLE_CLASS) {
        // A real array yields a zero imaginary part, so the same code handles real and complex
        // input. Any class other than single is read as double.
        return Complex(a.data<float>()[i], a.isComplex() ? a.imagData<float>()[i] : 0.0f);
    }
    return Complex(a.data<double>()[i], a.isComplex() ? a.imagData<double>()[i] : 0.0);
}

bool isNan(Complex z) { return std::isnan(double(z.real())) || std::isnan(double(z.imag())); }

// max and min as the host has them: NaN skipped, complex by magnitude then angle.
bool greater(Complex a, Complex b) {
    // The angle decides between equal magnitudes: 3+4i and 5 both have magnitude 5, and 3+4i is
    // the greater because its angle is positive while that of 5 is zero.
    if (std::abs(a) != std::abs(b)) return std::abs(a) > std::abs(b);
    return std::arg(a) > std::arg(b);
}

// A NaN operand loses to the other one, and two NaNs give NaN. Real operands compare by signed
// value, complex ones by magnitude first: the max of -5 and 3 is 3 for real arrays but -5 for
// complex ones. On a tie b is returned.
Complex pick(const std::string& op, Complex a, Complex b, bool isComplex) {
    if (isNan(a)) return b;
    if (isNan(b)) return a;
    const bool aGreater = isComplex ? greater(a, b) : a.real() > b.real();
    const bool bGreater = isComplex ? greater(b, a) : b.real() > a.real();
    return (op == "max" ? aGreater : bGreater) ? a : b;
}

// The combination of every lab's value, computed here, one element at a
// time, in exact arithmetic where the operands are integers.
Array serialAnswer(const std::string& op, kyClassID classId, bool isComplex, const std::vector<kySize>& dims) {
    std::vector<Array> inputs;
    for (int k = 1; k <= n(); ++k) inputs.push_back(valueOf(classId, isComplex, dims, k));
    // Summing or multiplying logicals yields a double, such as the count of true values. The other
    // four operations keep the logical class.
    const bool toDouble = classId == kyLOGICAL_CLASS && (op == "sum" || op == "prod");
    Array answer = Array::numeric(toDouble ? kyDOUBLE_CLASS : classId, dims, isComplex ? kyCOMPLEX : kyREAL);
    for (std::size_t i = 0; i < answer.numel(); ++i) {
        if (classId == kyLOGICAL_CLASS) {
            // Each accumulator starts at the value that leaves its operation unchanged, so all
            // four are computed in one pass and the operation just selects one. For booleans "min"
            // is the same as "and", and "max" the same as "or".
            bool all = true, any = false;
            double count = 0, product = 1;
            for (const Array& input : inputs) {
                const bool v = input.data<std::uint8_t>()[i] != 0;
                all = all && v;
                any = any || v;
                count += v;
                product *= v;
            }
            if (toDouble) {
                answer.data<double>()[i] = op == "sum" ? count : product;
            } else {
                answer.data<std::uint8_t>()[i] = op == "and" || op == "min" ? all : any;
            }
        } else if (classId == kyDOUBLE_CLASS || classId == kySINGLE_CLASS) {
            Complex z = complexAt(inputs[0], i);
            for (std::size_t k = 1; k < inputs.size(); ++k) {
                const Complex w = complexAt(inputs[k], i);
                z = op == "sum" ? z + w : op == "prod" ? z * w : pick(op, z, w, isComplex);
            }
            if (classId == kyDOUBLE_CLASS) {
                answer.data<double>()[i] = double(z.real());
                if (isComplex) answer.imagData<double>()[i] = double(z.imag());
            } else {
                answer.data<float>()[i] = float(z.real());
                if (isComplex) answer.imagData<float>()[i] = float(z.imag());
            }
        } else {
            // The running value is not clamped; saturation happens once, when it is stored. For
            // int8 inputs 100, 100 and -100 the sum is therefore 100, whereas clamping after every
            // step would give 127 - 100 = 27.
            __int128 v = integerAt(inputs[0], i);
            for (std::size_t k = 1; k < inputs.size(); ++k) {
                const __int128 w = integerAt(inputs[k], i);
                if (op == "sum") v += w;
                // Far outside every class's range, a product only keeps its sign.
                const long double far = std::ldexp(1.0L, 100);
                if (op == "prod") {
                    // Two 64-bit factors can multiply to nearly 2^128, too much for a signed
                    // 128-bit integer, so the size is estimated in floating point first. Beyond
                    // 2^100 the value is replaced by 2^100 with the right sign, which still
                    // saturates in every class. A later factor of zero still brings it to zero,
                    // and a negative one still flips its sign.
                    const long double estimate = (long double)v * (long double)w;
                    v = estimate > far ? __int128(1) << 100 : estimate < -far ? -(__int128(1) << 100) : v * w;
                }
                if (op == "max") v = v > w ? v : w;
                if (op == "min") v = v < w ? v : w;
            }
            storeInteger(answer, i, v);
        }
    }
    return answer;
}

// --- fixture ---------------------------------------------------------------------------

class Collectives : public ::testing::TestWithParam<bool> {
protected:
    // The parameter picks the method set: true turns deadlock detection on, which is the polling
    // set, and false leaves the blocking set. The barrier comes after the switch so that no lab
    // starts a collective while another has yet to change over.
    void SetUp() override {
        setDeadlockDetectionDisabled(GetParam() ? 0 : 1);
        qvtest::worldBarrier();
    }
    void TearDown() override {
        // Detection goes back off for whichever test follows, and the barrier again holds the labs
        // until all of them have switched.
        setDeadlockDetectionDisabled(1);
        qvtest::worldBarrier();
    }
};

struct ClassCase {
    kyClassID classId;
    bool isComplex;
    // These are the operations the class accepts. "and" and "or" are listed for logical alone,
    // since the refusal test expects doubles to be turned down for "and".
    std::vector<std::string> ops;
};

// Each call is collective, so all labs must walk classes, operations and shapes in the same order.
// The checks are EXPECT and not ASSERT: a lab that returned early would leave the others waiting
// in the next call.
TEST_P(Collectives, EveryOpClassAndShapeMatchesTheSerialAnswer) {
    const std::vector<std::string> numeric = {"sum", "prod", "max", "min"};
    const std::vector<ClassCase> classes = {
        {kyDOUBLE_CLASS, false, numeric},
        {kySINGLE_CLASS, false, numeric},
        {kyINT8_CLASS, false, numeric},
        {kyUINT8_CLASS, false, numeric},
        {kyINT16_CLASS, false, numeric},
        {kyUINT16_CLASS, false, numeric},
        {kyINT32_CLASS, false, numeric},
        {kyUINT32_CLASS, false, numeric},
        {kyINT64_CLASS, false, numeric},
        {kyUINT64_CLASS, false, numeric},
        {kyDOUBLE_CLASS, true, numeric},
        {kySINGLE_CLASS, true, numeric},
        {kyLOGICAL_CLASS, false, {"and", "or", "max", "min", "sum", "prod"}},
    };
    // These are a scalar, a row, a 3-D array of 12 elements and an array without elements, whose
    // 0-by-3 size must still come back.
    const std::vector<std::vector<kySize>> shapes = {{1, 1}, {1, 7}, {2, 3, 2}, {0, 3}};
    for (const ClassCase& c : classes) {
        for (const std::string& op : c.ops) {
            for (const std::vector<kySize>& dims : shapes) {
                const Array mine = valueOf(c.classId, c.isComplex, dims, me());
                const Array expected = serialAnswer(op, c.classId, c.isComplex, dims);
                const std::string what =
                    qvhost::describe(mine.get()) + " " + op + " expected " + qvhost::describe(expected.get());
                const Array all = qvhost::labAllReduce(mine, op);
                EXPECT_EQ(all, expected) << what << " got " << qvhost::describe(all.get());
                // With several labs the root is not lab 1, so a reduction that ignored its root
                // argument would fail.
                const int root = n();
                const Array reduced = qvhost::labReduce(mine, op, root);
                if (me() == root) {
                    EXPECT_EQ(reduced, expected) << what;
                } else {
                    // Labs other than the root get a 0-by-0 double whatever class was reduced.
                    EXPECT_EQ(reduced, Array::numeric(kyDOUBLE_CLASS, {0, 0})) << what;
                }
            }
        }
    }
}

TEST_P(Collectives, IntegersSaturateAndMaxMinSkipNan) {
    // Two labs' worth of 100 overflows int8 whatever the other labs add.
    const Array big = Array::of<std::int8_t>(kyINT8_CLASS, {1, 2}, {100, -100});
    const Array sum = qvhost::labAllReduce(big, "sum");
    // With one lab the sum is just its own input, so the check is skipped, though the call above
    // still runs on every lab.
    if (n() >= 2) {
        EXPECT_EQ(sum, (Array::of<std::int8_t>(kyINT8_CLASS, {1, 2}, {127, -128})));
    }
    const Array huge = Array::of<std::uint64_t>(kyUINT64_CLASS, {1, 1}, {std::numeric_limits<std::uint64_t>::max()});
    // This needs no such condition: the largest uint64 is its own product on one lab and the
    // saturated product on several.
    EXPECT_EQ(qvhost::labAllReduce(huge, "prod"), huge);
    // NaN on every lab but the last: the last lab's number wins.
    const double value = me() == n() ? -5.0 : std::nan("");
    EXPECT_EQ(qvhost::labAllReduce(Array::scalar(value), "max"), Array::scalar(-5.0));
    EXPECT_EQ(qvhost::labAllReduce(Array::scalar(kySINGLE_CLASS, value), "min"), Array::scalar(kySINGLE_CLASS, -5));
    // NaN everywhere stays NaN.
    const Array nan = qvhost::labAllReduce(Array::scalar(std::nan("")), "max");
    EXPECT_TRUE(std::isnan(nan.scalarValue()));
}

TEST_P(Collectives, AllReduceGivesTheSameBitsOnEveryLab) {
    // Values whose sum depends on the order of the additions.
    std::vector<double> values(1000);
    // Most of these reciprocals, from 1/10 on lab 1 onwards, have no exact binary form, so each
    // addition rounds. Which bits come out depends on the order, so the test compares the labs
    // with each other and not with a serial sum.
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = 1.0 / double(me() * 7 + i + 3);
    const Array sum = qvhost::labAllReduce(Array::doubles({1, values.size()}, values), "sum");
    // Gathering every lab's sum lets each lab compare all of them with its own; cell k belongs to
    // lab k + 1.
    const Array all = qvhost::labAllGather(sum);
    for (int k = 0; k < n(); ++k) EXPECT_TRUE(qvhost::arraysEqual(all.cellAt(kySize(k)), sum.get())) << k;
}

// Ties that compare equal but differ in their bits: signed zeros, and NaN
// of different payloads where every lab has NaN. Whatever order MPI combines
// the labs in, max keeps +0 and min -0 wherever some lab has that zero, two
// NaNs keep the one of smaller bits, and every lab gets the same bits.
template <class T, class Bits>
void checkTiesOnEveryLab(kyClassID classId, std::size_t count) {
    auto bitsOf = [](T v) {
        Bits b;
        std::memcpy(&b, &v, sizeof b);
        return b;
    };
    auto fromBits = [](Bits b) {
        T v;
        std::memcpy(&v, &b, sizeof v);
        return v;
    };
    const Bits quietNan = bitsOf(std::numeric_limits<T>::quiet_NaN());
    // Element i: a zero whose sign depends on the lab and i, or (every
    // fifth) a NaN whose payload does.
    auto element = [&](int lab, std::size_t i) {
        if (i % 5 == 4) return fromBits(Bits(quietNan | Bits((lab * 7 + i) % 11 + 1)));
        return ((lab + i) % 3 == 0) ? T(-0.0) : T(0.0);
    };
    std::vector<T> mine(count);
    for (std::size_t i = 0; i < count; ++i) mine[i] = element(me(), i);
    Array value = Array::numeric(classId, {1, count});
    std::memcpy(kyGetData(value.get()), mine.data(), count * sizeof(T));
    for (const std::string op : {"max", "min"}) {
        const Array all = qvhost::labAllReduce(value, op);
        const Array reduced = qvhost::labReduce(value, op, 1);
        const Array gathered = qvhost::labAllGather(all);
        for (std::size_t i = 0; i < count; ++i) {
            Bits expected = 0;
            bool any = false;
            for (int lab = 1; lab <= n(); ++lab) {
                const T v = element(lab, i);
                if (!any || (std::isnan(v) && bitsOf(v) < expected) ||
                    (!std::isnan(v) && (op == "max") == !std::signbit(v)))
                    expected = bitsOf(v);
                any = true;
            }
            const T got = static_cast<const T*>(kyGetData(all.get()))[i];
            EXPECT_EQ(bitsOf(got), expected) << op << " element " << i << " of " << count;
            if (me() == 1) {
                EXPECT_EQ(bitsOf(static_cast<const T*>(kyGetData(reduced.get()))[i]), expected) << op << " " << i;
            }
        }
        for (int k = 0; k < n(); ++k) {
            EXPECT_EQ(std::memcmp(kyGetData(gathered.cellAt(kySize(k))), kyGetData(all.get()), count * sizeof(T)), 0)
                << op << ": lab " << k + 1 << " got other bits";
        }
    }
}

TEST_P(Collectives, MaxMinTiesGiveTheSameBitsOnEveryLab) {
    // 4 elements travel inline in the agreement; 16 and 1000 through MPI's
    // reduction (or the polling set's tree).
    for (std::size_t count : {std::size_t(4), std::size_t(16), std::size_t(1000)}) {
        checkTiesOnEveryLab<double, std::uint64_t>(kyDOUBLE_CLASS, count);
        checkTiesOnEveryLab<float, std::uint32_t>(kySINGLE_CLASS, count);
    }
}

TEST_P(Collectives, LargeArraysTakeTheRawPath) {
    // 8 MiB of doubles, reduced and gathered.
    const std::size_t count = std::size_t(1) << 20;
    std::vector<double> values(count);
    for (std::size_t i = 0; i < count; ++i) values[i] = double(i % 1000) + me();
    const Array x = Array::doubles({1, count}, values);
    const Array total = qvhost::labAllReduce(x, "sum");
    // First, middle and last elements are sampled, so a transfer that lost or shifted part of the
    // data is likely to show.
    for (std::size_t i : {std::size_t(0), count / 2, count - 1}) {
        // Each lab adds i % 1000 plus its own index, and the indices sum to n(n+1)/2. With four
        // labs, element 524288 gives 4 * 288 + 10 = 1162.
        EXPECT_EQ(total.data<double>()[i], n() * double(i % 1000) + n() * (n() + 1) / 2.0) << i;
    }
    const Array cell = qvhost::labGather(x, 1);
    if (me() == 1) {
        ASSERT_EQ(cell.numel(), kySize(n()));
        EXPECT_EQ(qvhost::dimsOf(cell.cellAt(kySize(n() - 1)))[1], count);
        // The last element of the last lab's array is the far end of everything gathered: 1048575
        // % 1000 = 575, plus that lab's index.
        EXPECT_EQ(static_cast<const double*>(kyGetData(cell.cellAt(kySize(n() - 1))))[count - 1],
                  double((count - 1) % 1000) + n());
    }
}

// Each lab's value for the gathers: the same class and size on every lab
// (the raw path), or mixed classes and sizes (the transfers).
Array uniformValue(int lab) { return Array::complexDoubles({2, 2}, {1.0 * lab, 2, 3, 4}, {-1, -2, -3, -1.0 * lab}); }

Array mixedValue(int lab) {
    // Labs 1 to 4 contribute a double, a struct, a cell and text in turn. With more labs a class
    // comes round again, but text and double rows take their length from the lab, so their sizes
    // differ: lab 1 has one double, lab 5 has five.
    switch (lab % 4) {
        case 0:
            return Array::string(std::string(std::size_t(lab), 'x'));
        case 1:
            return Array::doubles({1, std::size_t(lab)}, std::vector<double>(std::size_t(lab), lab));
        case 2: {
            Array record = Array::structArray({"lab"});
            record.setField(0, "lab", Array::scalar(lab));
            return record;
        }
        default: {
            std::vector<Array> cells;
            cells.push_back(Array::scalar(kyINT64_CLASS, lab));
            cells.push_back(Array::logicalScalar(true));
            return Array::cellRow(std::move(cells));
        }
    }
}

// Each lab takes a turn as root. Scattering is checked as the inverse of gathering: the root
// passes the cell it would have gathered, and each lab must get back its own value.
TEST_P(Collectives, GatherAndScatterUniformAndMixedValues) {
    for (const auto& make : std::vector<std::function<Array(int)>>{uniformValue, mixedValue}) {
        for (int root = 1; root <= n(); ++root) {
            const Array gathered = qvhost::labGather(make(me()), root);
            if (me() == root) {
                ASSERT_EQ(gathered.dims(), (std::vector<kySize>{1, kySize(n())}));
                for (int k = 1; k <= n(); ++k) {
                    EXPECT_TRUE(qvhost::arraysEqual(gathered.cellAt(kySize(k - 1)), make(k).get())) << k;
                }
            } else {
                EXPECT_EQ(gathered, Array::cellArray({0, 0}));
            }
            // The root hands lab k what lab k had.
            std::vector<Array> elements;
            for (int k = 1; k <= n(); ++k) elements.push_back(make(k));
            // The other labs pass an empty double, which must be accepted because the root's cell
            // is the one handed out.
            const Array cell =
                me() == root ? Array::cellRow(std::move(elements)) : Array::numeric(kyDOUBLE_CLASS, {0, 0});
            EXPECT_EQ(qvhost::labScatter(cell, root), make(me())) << root;
        }
        const Array everything = qvhost::labAllGather(make(me()));
        ASSERT_EQ(everything.numel(), kySize(n()));
        for (int k = 1; k <= n(); ++k)
            EXPECT_TRUE(qvhost::arraysEqual(everything.cellAt(kySize(k - 1)), make(k).get()));
    }
}

// Values that take the raw path (one class and size on every lab) or the
// transfers (class and size depend on the lab), each element telling its
// lab and place apart.
Array rawValue(int lab) {
    std::vector<double> re(150), im(150);
    for (std::size_t i = 0; i < re.size(); ++i) {
        re[i] = lab * 1000.0 + double(i);
        im[i] = -re[i];
    }
    return Array::complexDoubles({3, 50}, re, im);
}

Array rawIntegers(int lab) {
    std::vector<std::int16_t> values(300);
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = std::int16_t(lab * 400 + int(i));
    return Array::of<std::int16_t>(kyINT16_CLASS, {1, 300}, values);
}

Array labDependentValue(int lab) {
    if (lab % 2 == 0) {
        std::vector<std::int32_t> values(std::size_t(30 + lab));
        for (std::size_t i = 0; i < values.size(); ++i) values[i] = lab * 100 + int(i);
        return Array::of<std::int32_t>(kyINT32_CLASS, {1, values.size()}, values);
    }
    std::vector<double> values(std::size_t(20 * lab));
    for (std::size_t i = 0; i < values.size(); ++i) values[i] = lab + double(i) / 8;
    return Array::doubles({values.size(), 1}, values);
}

TEST_P(Collectives, GathersWriteEveryLabsElementsIntoItsOwnCell) {
    for (const auto& make : std::vector<std::function<Array(int)>>{rawValue, rawIntegers, labDependentValue}) {
        for (int root : {1, n()}) {
            const Array gathered = qvhost::labGather(make(me()), root);
            if (me() == root) {
                ASSERT_EQ(gathered.numel(), kySize(n()));
                for (int k = 1; k <= n(); ++k) {
                    EXPECT_EQ(Array::copyOf(gathered.cellAt(kySize(k - 1))), make(k)) << "from lab " << k;
                }
            }
        }
        const Array everything = qvhost::labAllGather(make(me()));
        ASSERT_EQ(everything.numel(), kySize(n()));
        for (int k = 1; k <= n(); ++k) {
            EXPECT_EQ(Array::copyOf(everything.cellAt(kySize(k - 1))), make(k)) << "from lab " << k;
        }
    }
}

TEST_P(Collectives, ScatterLeavesTheRootsSharedElementsAlone) {
    for (const auto& make : std::vector<std::function<Array(int)>>{rawValue, rawIntegers}) {
        const int root = n();
        // The root's cell holds shared-data copies of arrays it keeps.
        std::vector<Array> kept;
        Array cell = Array::numeric(kyDOUBLE_CLASS, {0, 0});
        if (me() == root) {
            std::vector<Array> elements;
            for (int k = 1; k <= n(); ++k) {
                kept.push_back(make(k));
                elements.emplace_back(kyCreateSharedDataCopy(kept.back().get()));
            }
            cell = Array::cellRow(std::move(elements));
        }
        const Array mine = qvhost::labScatter(cell, root);
        EXPECT_EQ(Array::copyOf(mine.get()), make(me()));
        for (int k = 1; k <= int(kept.size()); ++k) EXPECT_EQ(kept[std::size_t(k - 1)], make(k)) << k;
        if (me() == root) {
            for (int k = 1; k <= n(); ++k) EXPECT_EQ(Array::copyOf(cell.cellAt(kySize(k - 1))), make(k)) << k;
        }
    }
}

// --- refusals ------------------------------------------------------------------------------

struct RefusalCase {
    std::string name;
    // The call every lab makes; which lab passes what is up to it.
    std::function<void()> call;
    // Identifier on the lab at fault (or on every lab when faultyLab is 0).
    std::string identifier;
    // Lab index, counted from 1, of the one lab whose arguments are bad; 0 means that every lab
    // sees the same error.
    int faultyLab;
    // The message on the lab at fault (every lab when faultyLab is 0).
    std::string message;
};

TEST_P(Collectives, RefusalsReachEveryLabAndNothingIsLeftBehind) {
    const Array one = Array::scalar(1);
    const int last = n();
    const std::vector<RefusalCase> cases = {
        {"unknown op on the last lab", [&] { qvhost::labAllReduce(one, me() == last ? "add" : "sum"); },
         "kelmor:labAllReduce:unknownop", last,
         "Unknown operation 'add': use 'sum', 'prod', 'max', 'min', 'and', 'or' or a function handle"},
        {"root out of range", [&] { qvhost::labReduce(one, "sum", last + 1); }, "kelmor:labReduce:invalidroot", 0,
         "The root lab " + std::to_string(last + 1) +
             " is out of range (valid range: 1 <= root <= " + std::to_string(last) + ")"},
        {"text cannot be summed",
         [&] { qvhost::labAllReduce(me() == 1 ? Array::string("ab") : Array::scalar(1), "sum"); },
         "kelmor:labAllReduce:badclass", 1, "'sum' cannot combine char arrays"},
        {"and of doubles", [&] { qvhost::labAllReduce(one, "and"); }, "kelmor:labAllReduce:badclass", 0,
         "'and' cannot combine double arrays"},
        {"op name followed by a NUL and more", [&] { qvhost::labAllReduce(one, std::string("sum\0max", 7)); },
         "kelmor:labAllReduce:unknownop", 0,
         "Unknown operation: the text holds 7 characters, of which a NUL character ends 'sum'; use 'sum', 'prod', "
         "'max', 'min', 'and', 'or' or a function handle"},
        {"17 dimensions",
         [&] {
             std::vector<kySize> dims(17, 1);
             dims[16] = 2;  // no trailing singleton, which the host would drop
             qvhost::labReduce(Array::numeric(kyDOUBLE_CLASS, dims), "max");
         },
         "kelmor:labReduce:badclass", 0, "'max' combines arrays of at most 16 dimensions; got 17"},
        {"scatter cell of the wrong length",
         [&] {
             qvhost::labScatter(Array::cellArray({1, kySize(last + 1)}), 1);
         },
         "kelmor:labScatter:badcell", 1,
         "On the root lab, labScatter takes a cell with one element per lab (" + std::to_string(last) + "); got " +
             std::to_string(last + 1) + " elements"},
    };
    const std::vector<RefusalCase> multiLab = {
        {"different roots", [&] { qvhost::labGather(one, me() == 1 ? 2 : 1); }, "kelmor:labGather:mismatch", 0,
         "The labs passed different root labs"},
        {"different ops", [&] { qvhost::labAllReduce(one, me() == 1 ? "max" : "min"); }, "kelmor:labAllReduce:mismatch",
         0, "The labs called different collectives or passed different operations"},
        {"different sizes",
         [&] {
             qvhost::labAllReduce(Array::numeric(kyDOUBLE_CLASS, {1, kySize(me())}), "sum");
         },
         "kelmor:labAllReduce:mismatch", 0,
         "'sum' needs arrays of one class and size on every lab (real and complex may mix)"},
        {"different classes",
         [&] { qvhost::labReduce(me() == 1 ? Array::scalar(kySINGLE_CLASS, 1) : Array::scalar(1), "max"); },
         "kelmor:labReduce:mismatch", 0,
         "'max' needs arrays of one class and size on every lab (real and complex may mix)"},
    };
    std::vector<RefusalCase> all = cases;
    if (n() >= 2) all.insert(all.end(), multiLab.begin(), multiLab.end());
    for (const RefusalCase& c : all) {
        const qvhost::HostError error = errorOf(c.call);
        if (c.faultyLab == 0 || me() == c.faultyLab) {
            EXPECT_EQ(error.identifier(), c.identifier) << c.name;
            EXPECT_EQ(error.message(), c.message) << c.name;
        } else {
            const std::string area = c.identifier.substr(0, c.identifier.rfind(':'));
            EXPECT_EQ(error.identifier(), area + ":refusedelsewhere") << c.name;
            EXPECT_EQ(error.message().rfind("Lab " + std::to_string(c.faultyLab) + " refused the call: ", 0), 0u)
                << c.name << ": " << error.message();
        }
        // Nothing was left on the wire: the next call works.
        EXPECT_EQ(qvhost::labAllReduce(one, "sum"), Array::scalar(n())) << c.name;
    }
}

// --- sets and user traffic ---------------------------------------------------------------

Array handle(std::uint64_t value) { return Array::scalar(kyUINT64_CLASS, double(value)); }

TEST_P(Collectives, WorkOnTheCurrentSetAfterASplit) {
    // Odd and even labs, each ranked in reverse.
    const Array color = Array::scalar(me() % 2), key = Array::scalar(-me());
    // The negated key reverses the ranks: with four labs, world lab 3 becomes lab 1 of the odd set
    // and world lab 1 becomes its lab 2.
    const Array made = std::move(qvhost::mpiCommManip({Array::string("split"), color, key})[0]);
    qvhost::mpiCommManip({Array::string("select"), made});
    const int size = qvhost::numlabs();
    double expected = 0;
    // The expected sum covers the world indices of this lab's parity: with four labs, 1 + 3 = 4 on
    // the odd labs and 2 + 4 = 6 on the even ones.
    for (int k = 1; k <= n(); ++k) expected += k % 2 == me() % 2 ? k : 0;
    EXPECT_EQ(qvhost::labAllReduce(Array::scalar(me()), "sum"), Array::scalar(expected));
    // Lab 1 of the new set is the highest world lab of this colour.
    const Array gathered = qvhost::labGather(Array::scalar(me()), 1);
    if (qvhost::labindex() == 1) {
        ASSERT_EQ(gathered.numel(), kySize(size));
        EXPECT_EQ(qvhost::describe(gathered.cellAt(0)), qvhost::describe(Array::scalar(me()).get()));
        EXPECT_TRUE(qvhost::arraysEqual(gathered.cellAt(0), Array::scalar(me()).get()));
    }
    // The world set is selected again before the new set is freed, so the current set is not the
    // one being released.
    qvhost::mpiCommManip({Array::string("select"), handle(kWorldSet)});
    qvhost::mpiCommManip({Array::string("free"), made}, 0);
}

TEST_P(Collectives, UserMessagesOnAnySourceAndTagArriveUntouched) {
    QVTEST_REQUIRE_LABS(2);
    const int next = me() % n() + 1;
    // The labs form a ring. With four labs, lab 4 sends to lab 1, and lab 1 expects from (1 + 4 -
    // 2) % 4 + 1 = 4.
    const int previous = (me() + n() - 2) % n() + 1;
    // Every lab sends before any receives, so these sends have to complete without a matching
    // receive.
    qvhost::labSend(Array::string("before"), next, 11);
    EXPECT_EQ(qvhost::labAllReduce(Array::scalar(1), "sum"), Array::scalar(n()));
    qvhost::labAllGather(mixedValue(me()));
    qvhost::labSend(Array::row({1, 2}), next, 12);
    qvhost::labBarrier();
    // Exactly the two user transfers wait, in order, from the previous lab.
    for (const auto& [text, tag] : std::vector<std::pair<std::string, int>>{{"before", 11}, {"", 12}}) {
        // Receiving from any lab with any tag would also pick up a message the collectives had
        // left behind, which would then show as a wrong source or tag.
        const qvhost::Received got = qvhost::labReceive();
        EXPECT_EQ(got.source, previous);
        EXPECT_EQ(got.tag, tag);
        if (tag == 11) {
            EXPECT_EQ(got.data, Array::string(text));
        }
    }
    qvhost::labBarrier();
    EXPECT_FALSE(qvhost::labProbe().isAvailable);
    // Without this barrier a fast lab could send the next user message while a slower one is still
    // probing for an empty queue.
    qvhost::labBarrier();
    // And a user message waiting during a collective is not taken by it.
    qvhost::labSend(Array::scalar(99), next, 0);
    EXPECT_EQ(qvhost::labScatter(Array::cellRow([] {
                                     std::vector<Array> v;
                                     for (int k = 1; k <= n(); ++k) v.push_back(Array::scalar(k));
                                     return v;
                                 }()),
                                 1),
              Array::scalar(me()));
    const qvhost::Received got = qvhost::labReceive(previous, 0);
    EXPECT_EQ(got.data, Array::scalar(99));
}

TEST_P(Collectives, OneLabIsItsOwnAnswer) {
    // On the SELF set every lab is alone.
    const Array previous = std::move(qvhost::mpiCommManip({Array::string("select"), Array::string("self")})[0]);
    const Array x = Array::row({1, 2, 3});
    EXPECT_EQ(qvhost::labAllReduce(x, "prod"), x);
    EXPECT_EQ(qvhost::labReduce(x, "max", 1), x);
    const Array gathered = qvhost::labAllGather(x);
    ASSERT_EQ(gathered.numel(), 1u);
    EXPECT_TRUE(qvhost::arraysEqual(gathered.cellAt(0), x.get()));
    std::vector<Array> single;
    single.push_back(x.clone());
    EXPECT_EQ(qvhost::labScatter(Array::cellRow(std::move(single)), 1), x);
    // The select call above returned the set that was current before, and it is put back here for
    // the tests that follow.
    qvhost::mpiCommManip({Array::string("select"), previous});
}

// Records what the collectives report to the message log.
class RecordingLogger : public MpiLogging {
public:
    explicit RecordingLogger(std::vector<std::string>* lines) : lines_(lines) {}
    // A line reads event, kind, lab, bytes; the unnamed fourth argument is left out.
    void logMessage(int event, int kind, LabRank lab, int, std::uint64_t bytes) override {
        lines_->push_back(std::to_string(event) + " " + std::to_string(kind) + " " + std::to_string(lab) + " " +
                          std::to_string(bytes));
    }
    void logSendReceive(int, LabRank, LabRank, int, std::uint64_t, std::uint64_t) override {}

private:
    // Not owned: the vector must outlive the time this logger is installed.
    std::vector<std::string>* lines_;
};

TEST_P(Collectives, ReportToTheMessageLog) {
    std::vector<std::string> lines;
    setLogger(new RecordingLogger(&lines));
    qvhost::labAllReduce(Array::row({1, 2}), "sum");
    qvhost::labReduce(Array::scalar(1), "sum", n());
    qvhost::labGather(Array::scalar(1), 1);
    qvhost::labAllGather(Array::scalar(1));
    std::vector<Array> cells;
    for (int k = 1; k <= n(); ++k) cells.push_back(Array::scalar(k));
    qvhost::labScatter(Array::cellRow(std::move(cells)), 1);
    // The recorder is replaced before lines goes out of scope, since a later collective would
    // otherwise write to a destroyed vector.
    logToStdout();
    // The log counts labs from 0, so lab n() appears as n() - 1, and collectives without a root
    // appear as -1.
    const std::string root = std::to_string(n() - 1);
    // Each collective reports twice, first with zero bytes and then with its byte count: two
    // doubles give 16. For the scatter the root counts 8 bytes for every lab but itself, 24 with
    // four labs, and the others count 0.
    const std::vector<std::string> expected = {"0 30006 -1 0",
                                               "2 30006 -1 16",
                                               "0 30005 " + root + " 0",
                                               "2 30005 " + root + " 8",
                                               "0 30007 0 0",
                                               "2 30007 0 8",
                                               "0 30008 -1 0",
                                               "2 30008 -1 8",
                                               "0 30009 0 0",
                                               "2 30009 0 " + std::to_string(me() == 1 ? 8 * (n() - 1) : 0)};
    EXPECT_EQ(lines, expected);
}

// --- the collectives' own transfers ----------------------------------------------------------

// A value that is neither small nor raw travels as transfers along a tree;
// they belong to the collective's record, not to the log's receives.
TEST_P(Collectives, TheirOwnTransfersAreNotLoggedAsReceives) {
    std::vector<std::string> lines;
    setLogger(new RecordingLogger(&lines));
    const std::vector<double> values(100, double(me()));
    std::vector<Array> parts;
    parts.push_back(Array::doubles({1, 100}, values));
    const Array all = qvhost::labAllGather(Array::cellRow(std::move(parts)));
    logToStdout();
    ASSERT_EQ(all.numel(), std::size_t(n()));
    for (const std::string& line : lines) {
        EXPECT_EQ(line.find(" 30000 "), std::string::npos) << "a receive was logged: " << line;
    }
    EXPECT_EQ(lines.size(), 2u);  // the all-gather's start and end
}

// What a broken-off collective leaves on its own communicators is named as
// a collective's when the return to running throws it away; a user's
// leftover transfer keeps its warning with the tag.
TEST(CollectiveLeftovers, AreNamedAsACollectivesAndAUsersKeepTheirTag) {
    QVTEST_REQUIRE_LABS(2);
    const LabCommunicatorsPtr set = getCurrentLabCommunicators();
    const LabCommunicatorsPtr view = std::make_shared<collectives::CollectiveView>(set);
    const std::vector<double> values(100, 1.0);
    const Array row = Array::doubles({1, 100}, values);
    if (me() == 2) {
        const LabRank first = 0;
        for (const LabCommunicatorsPtr& target : {view, set}) {
            CommOutcome outcome;
            std::uint64_t bytes = 0;
            blockingMethods()->getSender()->send(outcome, row.get(), &first, 1, 2, target, bytes);
            EXPECT_TRUE(outcome.ok());
        }
    }
    qvtest::worldBarrier();
    if (me() == 1) {
        std::vector<std::string> lines;
        setLogger(new RecordingLogger(&lines));
        std::string collectiveText;
        {
            const qvhost::CommandWindowCapture capture;
            blockingCollectives()->discardPending(set);
            collectiveText = capture.text();
        }
        EXPECT_EQ(collectiveText, "Warning: A transfer of a broken-off array collective was discarded from lab 2\n");
        EXPECT_TRUE(lines.empty()) << lines.front();
        std::string userText;
        {
            const qvhost::CommandWindowCapture capture;
            blockingMethods()->getReceiver()->discardPending(set);
            userText = capture.text();
        }
        logToStdout();
        EXPECT_EQ(userText, "Warning: An incoming message was discarded from lab 2 (tag: 2)\n");
    }
    qvtest::worldBarrier();
}

INSTANTIATE_TEST_SUITE_P(BothMethodSets, Collectives, ::testing::Values(false, true),
                         [](const ::testing::TestParamInfo<bool>& param) {
                             return param.param ? "Polling" : "Blocking";
                         });

// --- Ctrl-C in the polling set -------------------------------------------------------------

TEST(CollectivesInterrupt, CtrlCEndsAPollingCollectiveAndTheOthersSeeAnIdleLab) {
    QVTEST_REQUIRE_LABS(2);
    qvhost::installInterruptHandler();
    setDeadlockDetectionDisabled(0);
    qvtest::worldBarrier();
    const std::string head = "A communication mismatch error was encountered:\n";
    if (me() == 1) {
        // Lab 1 waits for labs that do not come; Ctrl-C ends the wait.
        std::thread interrupt([] {
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            std::raise(SIGINT);
        });
        const qvhost::HostError error = errorOf([] { qvhost::labGather(Array::scalar(1), 1); });
        interrupt.join();
        EXPECT_EQ(error.identifier(), "kelmor:labFcns:comminterrupted");
        EXPECT_EQ(error.message(), head + "User interrupt detected during a call to labGather");
    }
    // The others compute meanwhile (waiting for lab 1 inside a wait would be
    // a deadlock, diagnosed before the interrupt); then they wait for a
    // message from lab 1, which is idle now.
    qvtest::worldBarrier();
    if (me() != 1) {
        const qvhost::HostError error = errorOf([] { qvhost::labReceive(1, 5); });
        EXPECT_EQ(error.identifier(), "kelmor:labFcns:comminterrupted");
        EXPECT_EQ(error.message(), head + "The other lab became idle during receiving from lab 1 (tag: 5)");
    }
    qvhost::clearInterruptPending();
    ErrorChecking* checker = getCurrentLabCommunicators()->getErrorChecking();
    checker->setIdle();
    qvtest::worldBarrier();
    // Back to running as "setrunning" does it: what the broken-off calls left
    // on the wire is thrown away on every lab.
    returnToRunning();
    // Running again, nothing of the broken calls is left: the broken-off
    // gather, repeated, and the other collectives give their answers.
    EXPECT_EQ(qvhost::labAllReduce(Array::scalar(2), "sum"), Array::scalar(2 * n()));
    const Array gathered = qvhost::labGather(rawValue(me()), 1);
    if (me() == 1) {
        ASSERT_EQ(gathered.numel(), kySize(n()));
        for (int k = 1; k <= n(); ++k) EXPECT_EQ(Array::copyOf(gathered.cellAt(kySize(k - 1))), rawValue(k)) << k;
    }
    const Array everything = qvhost::labAllGather(rawIntegers(me()));
    for (int k = 1; k <= n(); ++k) EXPECT_EQ(Array::copyOf(everything.cellAt(kySize(k - 1))), rawIntegers(k)) << k;
    setDeadlockDetectionDisabled(1);
    qvtest::worldBarrier();
    qvhost::uninstallInterruptHandler();
}

}  // namespace
