// Elementwise kernels of the reducing collectives and the choice between
// MPI's own operations and these.
#include "methods/detail/reduce_ops.hpp"

#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <type_traits>

namespace Tavrix {
namespace QvMPI {

namespace {

// Chooses, for a reduction and an element class, how the elements are combined, and holds the
// kernels that do it. opSpecFor picks a branch by class and fills an OpSpec with the element size,
// a kernel and, where one serves, MPI's own type and operation. The kernels have the signature of
// an MPI user function and run through combine, which folds one buffer into the other. Integer
// sums and products run on 128-bit values: widenIntegers must convert the elements before the
// reduction, and narrowIntegers brings the result back, saturated, afterwards.
typedef __int128 Wide;

// 2^127 does not fit the signed type, so the shift and the subtraction are done unsigned and only
// the result, 2^127 - 1, is cast.
constexpr Wide kWideMax = static_cast<Wide>((static_cast<unsigned __int128>(1) << 127) - 1);
// Reached by way of -kWideMax because +2^127 cannot be represented and then negated.
constexpr Wide kWideMin = -kWideMax - 1;

// Applies f pairwise and leaves the result in inout, as MPI asks of a user function, with the
// incoming element as the left operand. len counts whole T elements, not bytes, so the datatype
// used with a kernel must describe exactly one T. A length of zero leaves inout untouched.
template <class T, class F>
void combine(void* in, void* inout, int* len, F f) {
    const T* a = static_cast<const T*>(in);
    T* b = static_cast<T*>(inout);
    const int n = *len;
    for (int i = 0; i < n; ++i) b[i] = f(a[i], b[i]);
}

template <class T>
void sumKernel(void* in, void* inout, int* len, MPI_Datatype*) {
    // NaN and infinity carry through the addition as usual; unlike max and min, sums do not skip
    // NaN.
    combine<T>(in, inout, len, [](T a, T b) { return static_cast<T>(a + b); });
}

template <class T>
void prodKernel(void* in, void* inout, int* len, MPI_Datatype*) {
    combine<T>(in, inout, len, [](T a, T b) { return static_cast<T>(a * b); });
}

template <class T>
void maxKernel(void* in, void* inout, int* len, MPI_Datatype*) {
    // Suits integers and logical bytes only. Any comparison with NaN is false and would return b,
    // making the result depend on operand order, so floating classes use maxNanKernel.
    combine<T>(in, inout, len, [](T a, T b) { return a > b ? a : b; });
}

template <class T>
void minKernel(void* in, void* inout, int* len, MPI_Datatype*) {
    combine<T>(in, inout, len, [](T a, T b) { return a < b ? a : b; });
}

// The bits of a floating-point value, to break ties between values that
// compare equal but differ (signed zeros, NaN payloads).
template <class T>
auto bitsOf(T value) {
    typedef std::conditional_t<sizeof(T) == 8, std::uint64_t, std::uint32_t> Bits;
    Bits bits;
    std::memcpy(&bits, &value, sizeof bits);
    return bits;
}

// The NaN both labs keep whatever the order: the one of smaller bits.
template <class T>
T pickNan(T a, T b) {
    return bitsOf(a) < bitsOf(b) ? a : b;
}

// max and min skip NaN: a NaN loses to any number, and only two NaNs give NaN.
// Ties are resolved by value alone, never by operand order, so that every
// order MPI combines the labs in gives the same bits: +0 is the larger zero,
// -0 the smaller, and of two NaNs the one of smaller bits stays.
template <class T>
T floatingMax(T a, T b) {
    if (std::isnan(a)) return std::isnan(b) ? pickNan(a, b) : b;
    if (std::isnan(b)) return a;
    if (a == b) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}

template <class T>
T floatingMin(T a, T b) {
    if (std::isnan(a)) return std::isnan(b) ? pickNan(a, b) : b;
    if (std::isnan(b)) return a;
    if (a == b) return std::signbit(a) ? a : b;
    return a < b ? a : b;
}

template <class T>
void maxNanKernel(void* in, void* inout, int* len, MPI_Datatype*) {
    combine<T>(in, inout, len, floatingMax<T>);
}

template <class T>
void minNanKernel(void* in, void* inout, int* len, MPI_Datatype*) {
    combine<T>(in, inout, len, floatingMin<T>);
}

void andKernel(void* in, void* inout, int* len, MPI_Datatype*) {
    // Any nonzero byte counts as true and the result is 0 or 1: 2 and 4 give 1, where a bitwise
    // and would give 0.
    combine<std::uint8_t>(in, inout, len, [](std::uint8_t a, std::uint8_t b) { return std::uint8_t(a && b); });
}

void orKernel(void* in, void* inout, int* len, MPI_Datatype*) {
    combine<std::uint8_t>(in, inout, len, [](std::uint8_t a, std::uint8_t b) { return std::uint8_t(a || b); });
}

// Exact sums of 128-bit integers (no lab count comes near overflowing them).
void wideSumKernel(void* in, void* inout, int* len, MPI_Datatype*) {
    // Even unsigned 64-bit elements stay below 2^64, so 2^63 of them still sum to less than 2^127.
    combine<Wide>(in, inout, len, [](Wide a, Wide b) { return a + b; });
}

// Products clamp to the 128-bit range, keeping their sign: a clamped value
// lies far outside every class's range, and multiplying it by a nonzero
// integer keeps it there, so the final saturation is still exact.
void wideProdKernel(void* in, void* inout, int* len, MPI_Datatype*) {
    combine<Wide>(in, inout, len, [](Wide a, Wide b) {
        Wide product = 0;
        // On overflow the builtin stores a wrapped value in product, which is then ignored.
        if (!__builtin_mul_overflow(a, b, &product)) return product;
        // Overflow means neither factor is zero, so comparing signs is enough: 2^100 times -2^30
        // gives kWideMin. A later factor of zero still gives zero, and kWideMin times -1 overflows
        // again and gives kWideMax.
        return (a < 0) != (b < 0) ? kWideMin : kWideMax;
    });
}

// Complex elements are (real, imaginary) pairs.
template <class T>
struct ComplexPair {
    T re;
    T im;
};

template <class T>
void complexProdKernel(void* in, void* inout, int* len, MPI_Datatype*) {
    combine<ComplexPair<T>>(in, inout, len, [](ComplexPair<T> a, ComplexPair<T> b) {
        // (1 + 2i)(3 + 4i) gives 3 - 8 = -5 and 4 + 6 = 10. Both parts need all four inputs, so
        // the pairs are taken by value and written back whole.
        return ComplexPair<T>{a.re * b.re - a.im * b.im, a.re * b.im + a.im * b.re};
    });
}

template <class T>
bool isNanPair(ComplexPair<T> a) {
    // One NaN part is enough for the whole number to be skipped.
    return std::isnan(a.re) || std::isnan(a.im);
}

// Complex numbers compare by magnitude, then by phase angle; NaN is skipped.
// true when a is the larger. Pairs equal in both (signed zeros, or a
// magnitude and angle that round alike) are ordered by their bits, so that
// the choice between them never depends on the order of the operands.
template <class T>
bool complexGreater(ComplexPair<T> a, ComplexPair<T> b) {
    const T magnitudeA = std::hypot(a.re, a.im);
    const T magnitudeB = std::hypot(b.re, b.im);
    if (magnitudeA != magnitudeB) return magnitudeA > magnitudeB;
    const T angleA = std::atan2(a.im, a.re);
    const T angleB = std::atan2(b.im, b.re);
    if (angleA != angleB) return angleA > angleB;
    if (bitsOf(a.re) != bitsOf(b.re)) return bitsOf(a.re) > bitsOf(b.re);
    return bitsOf(a.im) > bitsOf(b.im);
}

// Of two pairs holding NaN, the one of smaller bits.
template <class T>
ComplexPair<T> pickNanPair(ComplexPair<T> a, ComplexPair<T> b) {
    if (bitsOf(a.re) != bitsOf(b.re)) return bitsOf(a.re) < bitsOf(b.re) ? a : b;
    return bitsOf(a.im) < bitsOf(b.im) ? a : b;
}

template <class T>
void complexMaxKernel(void* in, void* inout, int* len, MPI_Datatype*) {
    combine<ComplexPair<T>>(in, inout, len, [](ComplexPair<T> a, ComplexPair<T> b) {
        if (isNanPair(a)) return isNanPair(b) ? pickNanPair(a, b) : b;
        if (isNanPair(b)) return a;
        return complexGreater(a, b) ? a : b;
    });
}

template <class T>
void complexMinKernel(void* in, void* inout, int* len, MPI_Datatype*) {
    combine<ComplexPair<T>>(in, inout, len, [](ComplexPair<T> a, ComplexPair<T> b) {
        if (isNanPair(a)) return isNanPair(b) ? pickNanPair(a, b) : b;
        if (isNanPair(b)) return a;
        return complexGreater(b, a) ? a : b;
    });
}

// Fills spec for an integer class, or returns false for an operation integers do not have here.
template <class T>
bool integerSpec(ReduceOp op, MPI_Datatype type, OpSpec& spec) {
    switch (op) {
        case ReduceOp::Sum:
        case ReduceOp::Prod:
            // Reducing in the class itself would lose exactness: for int8, 100 + 100 - 100
            // saturated at each step gives 127 - 100 = 27, while the wide sum gives 100. isWide
            // marks that the elements need widening first and narrowing after; mpiType and mpiOp
            // keep their defaults.
            spec.elementBytes = sizeof(Wide);
            spec.kernel = op == ReduceOp::Sum ? wideSumKernel : wideProdKernel;
            spec.isWide = true;
            return true;
        case ReduceOp::Max:
        case ReduceOp::Min:
            // A maximum or minimum is always one of the inputs, so it cannot leave the class's
            // range and needs no widening.
            spec.elementBytes = sizeof(T);
            spec.mpiType = type;
            // MPICH 4.0.2 compares unsigned types as signed under MPI_MAX and
            // MPI_MIN (the maximum of 100 and 200 as MPI_UNSIGNED_CHAR is
            // 100), so unsigned classes take the kernel.
            if (std::is_signed<T>::value) spec.mpiOp = op == ReduceOp::Max ? MPI_MAX : MPI_MIN;
            // Set for signed classes too, beside MPI's own operation.
            spec.kernel = op == ReduceOp::Max ? maxKernel<T> : minKernel<T>;
            return true;
        default:
            return false;
    }
}

template <class T>
bool floatingSpec(ReduceOp op, bool isComplex, MPI_Datatype type, OpSpec& spec) {
    // Must come first: the switches below treat whatever is not named in them as Min.
    if (op == ReduceOp::And || op == ReduceOp::Or || op == ReduceOp::Function) return false;
    if (isComplex) {
        // Holds for the pair kernels, which take one complex number per element and leave mpiType
        // at its default.
        spec.elementBytes = 2 * sizeof(T);
        switch (op) {
            case ReduceOp::Sum:
                // Sums of pairs are sums of their parts: MPI's own sum over
                // twice as many reals.
                spec.elementBytes = sizeof(T);
                // The element count doubles with this choice: three complex doubles are 48 bytes,
                // so six elements of 8.
                spec.mpiType = type;
                spec.mpiOp = MPI_SUM;
                spec.kernel = sumKernel<T>;
                return true;
            case ReduceOp::Prod:
                spec.kernel = complexProdKernel<T>;
                return true;
            case ReduceOp::Max:
                spec.kernel = complexMaxKernel<T>;
                return true;
            default:
                spec.kernel = complexMinKernel<T>;
                return true;
        }
    }
    spec.elementBytes = sizeof(T);
    spec.mpiType = type;
    switch (op) {
        case ReduceOp::Sum:
            spec.mpiOp = MPI_SUM;
            spec.kernel = sumKernel<T>;
            return true;
        case ReduceOp::Prod:
            spec.mpiOp = MPI_PROD;
            spec.kernel = prodKernel<T>;
            return true;
        case ReduceOp::Max:
            // mpiOp stays at its default because MPI_MAX does not promise to skip NaN; the same
            // goes for Min below.
            spec.kernel = maxNanKernel<T>;
            return true;
        default:
            spec.kernel = minNanKernel<T>;
            return true;
    }
}

template <class T>
void widen(const void* elements, std::size_t count, Wide* wide) {
    const T* values = static_cast<const T*>(elements);
    for (std::size_t i = 0; i < count; ++i) wide[i] = static_cast<Wide>(values[i]);
}

// Clamps before casting, since a cast alone would wrap: for int8, 300 becomes 127 rather than 44,
// and -200 becomes -128; for uint8, -5 becomes 0.
template <class T>
void narrow(const Wide* wide, std::size_t count, void* elements) {
    T* values = static_cast<T*>(elements);
    const Wide low = static_cast<Wide>(std::numeric_limits<T>::min());
    const Wide high = static_cast<Wide>(std::numeric_limits<T>::max());
    for (std::size_t i = 0; i < count; ++i) {
        const Wide v = wide[i];
        values[i] = static_cast<T>(v < low ? low : (v > high ? high : v));
    }
}

}  // namespace

// Gives the size of one real element; the two parts of a complex one are not accounted for. Zero
// marks a class without a size here. A size does not imply a reduction: kyCHAR_CLASS has one, yet
// opSpecFor refuses it.
std::size_t classElementBytes(kyClassID classId) {
    switch (classId) {
        case kyDOUBLE_CLASS:
        case kyINT64_CLASS:
        case kyUINT64_CLASS:
            return 8;
        case kySINGLE_CLASS:
        case kyINT32_CLASS:
        case kyUINT32_CLASS:
            return 4;
        case kyINT16_CLASS:
        case kyUINT16_CLASS:
        case kyCHAR_CLASS:
            return 2;
        case kyINT8_CLASS:
        case kyUINT8_CLASS:
        case kyLOGICAL_CLASS:
            return 1;
        default:
            return 0;
    }
}

// Returns whether the operation exists for the class. spec is meaningful only on true: a logical
// Sum, for example, has its size and type filled in before it is refused.
bool opSpecFor(ReduceOp op, kyClassID classId, bool isComplex, OpSpec& spec) {
    // Clears what an earlier call left, since the branches set only the fields they need and rely
    // on defaults for the rest.
    spec = OpSpec();
    if (isComplex && classId != kyDOUBLE_CLASS && classId != kySINGLE_CLASS) return false;
    switch (classId) {
        case kyDOUBLE_CLASS:
            return floatingSpec<double>(op, isComplex, MPI_DOUBLE, spec);
        case kySINGLE_CLASS:
            return floatingSpec<float>(op, isComplex, MPI_FLOAT, spec);
        case kyINT8_CLASS:
            return integerSpec<std::int8_t>(op, MPI_SIGNED_CHAR, spec);
        case kyUINT8_CLASS:
            return integerSpec<std::uint8_t>(op, MPI_UNSIGNED_CHAR, spec);
        case kyINT16_CLASS:
            return integerSpec<std::int16_t>(op, MPI_SHORT, spec);
        case kyUINT16_CLASS:
            return integerSpec<std::uint16_t>(op, MPI_UNSIGNED_SHORT, spec);
        case kyINT32_CLASS:
            return integerSpec<std::int32_t>(op, MPI_INT, spec);
        case kyUINT32_CLASS:
            return integerSpec<std::uint32_t>(op, MPI_UNSIGNED, spec);
        case kyINT64_CLASS:
            return integerSpec<std::int64_t>(op, MPI_LONG_LONG, spec);
        case kyUINT64_CLASS:
            return integerSpec<std::uint64_t>(op, MPI_UNSIGNED_LONG_LONG, spec);
        case kyLOGICAL_CLASS:
            // Logical arrays hold one byte per element, 0 or 1; the results
            // stay logical.
            spec.elementBytes = 1;
            spec.mpiType = MPI_UNSIGNED_CHAR;
            switch (op) {
                case ReduceOp::And:
                    spec.mpiOp = MPI_LAND;
                    spec.kernel = andKernel;
                    return true;
                case ReduceOp::Or:
                    spec.mpiOp = MPI_LOR;
                    spec.kernel = orKernel;
                    return true;
                case ReduceOp::Max:
                    // On bytes of 0 and 1 the maximum equals Or and the minimum equals And. As for
                    // the unsigned integer classes, the kernel is used without an MPI operation.
                    spec.kernel = maxKernel<std::uint8_t>;
                    return true;
                case ReduceOp::Min:
                    spec.kernel = minKernel<std::uint8_t>;
                    return true;
                default:
                    return false;
            }
        default:
            return false;
    }
}

// wide must have room for count 16-byte values, aligned for them. A class that is not an integer
// one leaves it unwritten, with no error reported.
void widenIntegers(kyClassID classId, const void* elements, std::size_t count, void* wide) {
    Wide* out = static_cast<Wide*>(wide);
    switch (classId) {
        case kyINT8_CLASS:
            widen<std::int8_t>(elements, count, out);
            break;
        case kyUINT8_CLASS:
            widen<std::uint8_t>(elements, count, out);
            break;
        case kyINT16_CLASS:
            widen<std::int16_t>(elements, count, out);
            break;
        case kyUINT16_CLASS:
            widen<std::uint16_t>(elements, count, out);
            break;
        case kyINT32_CLASS:
            widen<std::int32_t>(elements, count, out);
            break;
        case kyUINT32_CLASS:
            widen<std::uint32_t>(elements, count, out);
            break;
        case kyINT64_CLASS:
            widen<std::int64_t>(elements, count, out);
            break;
        case kyUINT64_CLASS:
            widen<std::uint64_t>(elements, count, out);
            break;
        default:
            break;
    }
}

// Takes the class the elements were widened from, as it sets the limits. A product clamped to
// kWideMin ends as -128 for int8 and 0 for uint8. Other classes leave elements unwritten.
void narrowIntegers(kyClassID classId, const void* wide, std::size_t count, void* elements) {
    const Wide* in = static_cast<const Wide*>(wide);
    switch (classId) {
        case kyINT8_CLASS:
            narrow<std::int8_t>(in, count, elements);
            break;
        case kyUINT8_CLASS:
            narrow<std::uint8_t>(in, count, elements);
            break;
        case kyINT16_CLASS:
            narrow<std::int16_t>(in, count, elements);
            break;
        case kyUINT16_CLASS:
            narrow<std::uint16_t>(in, count, elements);
            break;
        case kyINT32_CLASS:
            narrow<std::int32_t>(in, count, elements);
            break;
        case kyUINT32_CLASS:
            narrow<std::uint32_t>(in, count, elements);
            break;
        case kyINT64_CLASS:
            narrow<std::int64_t>(in, count, elements);
            break;
        case kyUINT64_CLASS:
            narrow<std::uint64_t>(in, count, elements);
            break;
        default:
            break;
    }
}

}  // namespace QvMPI
}  // namespace Tavrix
