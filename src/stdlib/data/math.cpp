// The Math module: scalar functions of Ints and Floats, predicates, integer
// combinatorics and bit counts, random numbers from the entropy pool, and the
// named constants.  The array aggregates and the gamma family live in
// math_functions.cpp; their rows stand in this table.
#include <cfloat>
#include <cmath>
#include <cstdint>

#include "core/modules.h"
#include "core/object.h"
#include "core/slab.h"
#include "stdlib/data/entropy.h"
#include "stdlib/data/math.h"
#include "stdlib/data/math_functions.h"

namespace pelkor {

// Supplies the handlers of the Math members and the constant table that binds them to their names.
// A handler reads its arguments through D or I, computes on plain doubles or 64-bit integers and
// wraps the result in a Value; the Unary and Binary templates make handlers out of plain double
// functions. Several handlers answer nil for arguments they cannot serve, while the floating-point
// ones mostly let NaN and infinity through. Random members draw fresh bytes through RandomWord,
// and RandomUnitFromWord keeps a word's top 53 bits and scales them by 2^-53, giving a double from
// 0 up to but not including 1.
double RandomUnitFromWord(uint64_t u) { return double(u >> 11) * (1.0 / 9007199254740992.0); }

namespace {

// The largest double below 0.5: adding it rounds half away from zero without
// carrying 0.49999999999999994 itself up to 1.
constexpr double JUST_BELOW_HALF = 0.49999999999999994;

// An Int beyond 2^53 may lose its low digits here, which is why several handlers below treat Ints
// separately.
double D(Value* args, int i) { return ValueToFloat(args[i]); }
int64_t I(Value* args, int i) { return ValueToInt(args[i]); }

double RoundHalfAway(double x) { return std::trunc(x + std::copysign(JUST_BELOW_HALF, x)); }

// floor or ceil converted to an Int: NaN 0, saturated at both ends.
Value SaturatedInt(double d) {
    // NaN fails both range tests below and would reach the cast, which is undefined for it.
    if (std::isnan(d)) return MakeInt(0);
    // The bound is 2^63 itself, since INT64_MAX has no exact double. Casting a double of that size
    // or more to int64_t is undefined.
    if (d >= 9223372036854775808.0) return MakeInt(INT64_MAX);
    // -2^63 is exact as a double and a valid Int, so only values below it saturate.
    if (d < -9223372036854775808.0) return MakeInt(INT64_MIN);
    return MakeInt(int64_t(d));
}

// Negates in unsigned arithmetic, so INT64_MIN gives 2^63 without signed overflow.
uint64_t Magnitude(int64_t n) { return n < 0 ? 0 - uint64_t(n) : uint64_t(n); }

// n! for 0 <= n <= 20, exact in 64 bits.
uint64_t Factorial(int n) {
    uint64_t r = 1;
    // Does not run for 0 and 1, which leaves their factorial at 1.
    for (int i = 2; i <= n; i++) r *= uint64_t(i);
    return r;
}

// Euclid's algorithm. For 12 and 18 the pairs are (18, 12), (12, 6) and (6, 0), giving 6. A zero
// argument returns the other one, and two zeros return 0.
uint64_t Gcd(uint64_t a, uint64_t b) {
    while (b != 0) {
        uint64_t t = a % b;
        a = b;
        b = t;
    }
    return a;
}

// --- one argument, Float result ---

template <double (*F)(double)>
Value Unary(Value* args, int count) {
    // The function is a template argument, so each one yields a handler of its own with the
    // signature the table needs.
    return MakeFloat(F(D(args, 0)));
}

double Csc(double x) { return 1 / std::sin(x); }
double Sec(double x) { return 1 / std::cos(x); }
double Cot(double x) { return 1 / std::tan(x); }
double Sech(double x) { return 1 / std::cosh(x); }
double Csch(double x) { return 1 / std::sinh(x); }
// Follows the sign of x, so negative arguments give negative angles. At 0 the division gives
// infinity and the result is half of pi.
double Acot(double x) { return std::atan(1 / x); }
// Defined for x beyond 1 on either side. Between -1 and 1 the quotient is negative and the
// logarithm gives NaN; at 1 itself the result is infinity.
double Acoth(double x) { return 0.5 * std::log((1 + x) / (x - 1)); }
double Deg(double x) { return x * 57.29577951308232; }
double Rad(double x) { return x * 0.017453292519943295; }
double Trunc(double x) { return x < 0 ? std::ceil(x) : std::floor(x); }
// Measured from the floor, so it is not negative for finite x: -0.25 gives 0.75.
double Fract(double x) { return x - std::floor(x); }
// NaN fails both comparisons and is returned unchanged.
double Clamp01(double x) { return x < 0 ? 0 : x > 1 ? 1 : x; }
double Fabs(double x) { return std::fabs(x); }
double Sqrt(double x) { return std::sqrt(x); }
double Exp(double x) { return std::exp(x); }
double Log(double x) { return std::log(x); }
double Log10(double x) { return std::log10(x); }
double Log2(double x) { return std::log2(x); }
double Log1p(double x) { return std::log1p(x); }
double Expm1(double x) { return std::expm1(x); }
double Cbrt(double x) { return std::cbrt(x); }
double Sin(double x) { return std::sin(x); }
double Cos(double x) { return std::cos(x); }
double Tan(double x) { return std::tan(x); }
double Asin(double x) { return std::asin(x); }
double Acos(double x) { return std::acos(x); }
double Atan(double x) { return std::atan(x); }
double Sinh(double x) { return std::sinh(x); }
double Cosh(double x) { return std::cosh(x); }
double Tanh(double x) { return std::tanh(x); }
double Asinh(double x) { return std::asinh(x); }
double Acosh(double x) { return std::acosh(x); }
double Atanh(double x) { return std::atanh(x); }

// --- two arguments, Float result ---

template <double (*F)(double, double)>
Value Binary(Value* args, int count) {
    return MakeFloat(F(D(args, 0), D(args, 1)));
}

// A NaN on one side yields the other argument: a NaN in a is replaced by b, and a NaN in b makes
// the comparison false. The result is NaN only when both are. MinF works the same way.
double MaxF(double a, double b) { return std::isnan(a) || b > a ? b : a; }
double MinF(double a, double b) { return std::isnan(a) || b < a ? b : a; }
// The quotient is rounded to the nearest integer, so the result can be negative for positive
// arguments: 5 and 3 give -1, where fmod would give 2.
double Remainder(double a, double b) { return std::remainder(a, b); }
double Atan2(double y, double x) { return std::atan2(y, x); }
double Hypot(double a, double b) { return std::hypot(a, b); }
double CopySign(double a, double b) { return std::copysign(a, b); }
double Pow(double a, double b) { return std::pow(a, b); }
// A quotient of two rounded logarithms, so an exact power need not give a whole number.
double LogBase(double x, double base) { return std::log(x) / std::log(base); }

double RoundTo(double x, int64_t digits) {
    int32_t k = int32_t(digits);
    // Digits outside 0 to 15 are brought to the nearer end.
    k = k < 0 ? 0 : k > 15 ? 15 : k;
    const double p = std::pow(10.0, k);
    // For 3.14159 and 2 digits, 314.159 rounds to 314 and the division gives 3.14.
    return RoundHalfAway(x * p) / p;
}

Value MathAbs(Value* args, int count) { return MakeInt(int64_t(Magnitude(I(args, 0)))); }
Value MathFloor(Value* args, int count) { return SaturatedInt(std::floor(D(args, 0))); }
Value MathCeil(Value* args, int count) { return SaturatedInt(std::ceil(D(args, 0))); }
Value MathRound(Value* args, int count) { return MakeFloat(RoundHalfAway(D(args, 0))); }

Value MathSign(Value* args, int count) {
    const double x = D(args, 0);
    // NaN fails both comparisons and gives 0.
    return MakeInt(x > 0 ? 1 : x < 0 ? -1 : 0);
}

Value MathMax(Value* args, int count) {
    // Compared as integers, so large Ints keep every digit; MaxF and MinF compare doubles.
    const int64_t a = I(args, 0), b = I(args, 1);
    return MakeInt(a > b ? a : b);
}

Value MathMin(Value* args, int count) {
    const int64_t a = I(args, 0), b = I(args, 1);
    return MakeInt(a < b ? a : b);
}

Value MathClamp(Value* args, int count) {
    const double x = D(args, 0), lo = D(args, 1), hi = D(args, 2);
    if (lo > hi) return NilValue();
    // A NaN x is replaced by the lower bound. For 12 in the range 0 to 10, m stays 12 and the next
    // line returns 10.
    const double m = std::isnan(x) || lo > x ? lo : x;
    // m is still NaN only when x and the lower bound both are, and then the upper bound is the
    // answer.
    return MakeFloat(hi < m || std::isnan(m) ? hi : m);
}

Value MathRoundTo(Value* args, int count) { return MakeFloat(RoundTo(D(args, 0), I(args, 1))); }

Value MathDistance(Value* args, int count) {
    // The arguments are two points, x and y of the first and then of the second. hypot avoids
    // overflow in the intermediate squares.
    return MakeFloat(std::hypot(D(args, 2) - D(args, 0), D(args, 3) - D(args, 1)));
}

Value MathLerp(Value* args, int count) {
    const double a = D(args, 0), b = D(args, 1), t = D(args, 2);
    // t is not limited to 0 to 1: from 0 to 10, a t of 2 gives 20.
    return MakeFloat((b - a) * t + a);
}

Value MathWrap(Value* args, int count) {
    const double x = D(args, 0), lo = D(args, 1), hi = D(args, 2);
    const double d = hi - lo;
    // A zero width would make fmod return NaN.
    if (d == 0) return MakeFloat(lo);
    const double r = std::fmod(x - lo, d);
    // fmod keeps the sign of its first operand, so a negative remainder is moved up by one width.
    // In the range 0 to 360, 370 gives 10, and -10 gives -10 + 360 = 350.
    return MakeFloat(r < 0 ? lo + (r + d) : lo + r);
}

// Integers stay exact at any magnitude; otherwise fmod of the doubles.  The
// result has the divisor's sign.
Value MathMod(Value* args, int count) {
    // One Float argument is enough to send both through the fmod branch.
    if (IsInt(args[0]) && IsInt(args[1])) {
        const int64_t a = I(args, 0), b = I(args, 1);
        if (b == 0) return NilValue();
        // Any remainder by -1 is 0, and computing INT64_MIN % -1 would overflow.
        int64_t r = b == -1 ? 0 : a % b;
        // C++ gives the remainder the dividend's sign, so it is shifted by one divisor when the
        // signs differ: -7 by 3 goes from -1 to 2, and 7 by -3 from 1 to -2.
        if (r != 0 && (r < 0) != (b < 0)) r += b;
        return MakeInt(r);
    }
    const double a = D(args, 0), b = D(args, 1);
    if (b == 0) return NilValue();
    double r = std::fmod(a, b);
    // The same correction for doubles: -7.5 by 2 goes from -1.5 to 0.5.
    if (r != 0 && (r < 0) != (b < 0)) r += b;
    return MakeFloat(r);
}

Value MathGcd(Value* args, int count) {
    // Signs are dropped first, so -12 and 18 give 6.
    return MakeInt(int64_t(Gcd(Magnitude(I(args, 0)), Magnitude(I(args, 1)))));
}

Value MathLcm(Value* args, int count) {
    const uint64_t a = Magnitude(I(args, 0)), b = Magnitude(I(args, 1));
    // With two zeros Gcd returns 0, and the division below would be by zero.
    if (a == 0 || b == 0) return MakeInt(0);
    // Dividing before multiplying keeps the intermediate small, and the division is exact. For 4
    // and 6 this is 6 * (4 / 2) = 12.
    return MakeInt(int64_t(b * (a / Gcd(a, b))));
}

Value MathFactorial(Value* args, int count) {
    const int32_t n = int32_t(I(args, 0));
    // 21! no longer fits in 64 bits.
    if (n > 20) return NilValue();
    return MakeInt(int64_t(Factorial(n < 2 ? 1 : n)));
}

// n and k as signed 32-bit numbers; false when they are out of range.
bool ChooseArgs(Value* args, int32_t* n, int32_t* k) {
    *n = int32_t(I(args, 0));
    *k = int32_t(I(args, 1));
    // The limit of 20 keeps the factorials exact, and n >= k keeps n - k from going negative.
    return *n >= 0 && *k >= 0 && *n <= 20 && *n >= *k;
}

Value MathPermutation(Value* args, int count) {
    int32_t n, k;
    if (!ChooseArgs(args, &n, &k)) return NilValue();
    // Picking 2 of 5 in order gives 120 / 6 = 20.
    return MakeInt(int64_t(Factorial(n) / Factorial(n - k)));
}

Value MathCombination(Value* args, int count) {
    int32_t n, k;
    if (!ChooseArgs(args, &n, &k)) return NilValue();
    // The divisor divides n! exactly, so it cannot overflow either. Picking 2 of 5 gives 120 / (2
    // * 6) = 10.
    return MakeInt(int64_t(Factorial(n) / (Factorial(k) * Factorial(n - k))));
}

Value MathBitCount(Value* args, int count) {
    // Counts the two's complement bits, so -1 has 64.
    return MakeInt(__builtin_popcountll(uint64_t(I(args, 0))));
}

Value MathLeadingZeros(Value* args, int count) {
    const uint64_t x = uint64_t(I(args, 0));
    // The builtin is undefined for 0, hence the separate case; an argument of 1 gives 63.
    return MakeInt(x == 0 ? 64 : __builtin_clzll(x));
}

Value MathTrailingZeros(Value* args, int count) {
    const uint64_t x = uint64_t(I(args, 0));
    // ctz is undefined for 0 as well. An argument of 8 gives 3.
    return MakeInt(x == 0 ? 64 : __builtin_ctzll(x));
}

Value MathBitLength(Value* args, int count) {
    const uint64_t m = Magnitude(I(args, 0));
    // Works on the magnitude, so 5 and -5 both need 3 bits. Zero needs none and must not reach
    // clz.
    return MakeInt(m == 0 ? 0 : 64 - __builtin_clzll(m));
}

// --- predicates ---

Value MathIsNaN(Value* args, int count) {
    // An Int is never NaN, so it is answered without a conversion.
    return MakeBool(!IsInt(args[0]) && std::isnan(D(args, 0)));
}
Value MathIsFinite(Value* args, int count) { return MakeBool(std::isfinite(D(args, 0))); }
Value MathIsInteger(Value* args, int count) {
    const double x = D(args, 0);
    // NaN does not equal itself, so it gives false.
    return MakeBool(std::floor(x) == x);
}

// Ints by their lowest bit, so that values beyond 2^53 stay exact.
bool IsOddNumber(Value v) {
    if (IsInt(v)) return (uint64_t(ValueToInt(v)) & 1) != 0;
    return std::fmod(ValueToFloat(v), 2) != 0;
}
Value MathIsEven(Value* args, int count) {
    return MakeBool(IsInt(args[0]) ? !IsOddNumber(args[0]) : std::fmod(D(args, 0), 2) == 0);
}
Value MathIsOdd(Value* args, int count) { return MakeBool(IsOddNumber(args[0])); }
Value MathIsPositive(Value* args, int count) { return MakeBool(D(args, 0) > 0); }
Value MathIsNegative(Value* args, int count) { return MakeBool(D(args, 0) < 0); }

Value MathIsClose(Value* args, int count) {
    const double a = D(args, 0), b = D(args, 1);
    // An absent tolerance, or one that is not a number, falls back to its default, so nil in third
    // place still allows an absolute tolerance in fourth.
    const double relTol = count > 2 && IsNumber(args[2]) ? D(args, 2) : 1e-6;
    const double absTol = count > 3 && IsNumber(args[3]) ? D(args, 3) : 1e-12;
    const double d = std::fabs(a - b);
    // The relative tolerance scales with the larger magnitude. For 100 and 100.00005 it is about
    // 0.0001, more than the difference of 0.00005, so they count as close.
    const double m = std::fmax(std::fabs(a), std::fabs(b));
    const double t = m * relTol;
    // Infinity times a zero tolerance is NaN, and then only the absolute tolerance counts.
    const double tol = std::isnan(t) ? absTol : std::fmax(absTol, t);
    // A NaN difference makes the comparison false.
    return MakeBool(tol >= d);
}

// --- random members ---

uint64_t RandomWord(size_t bytes) {
    // bytes must not exceed 8. The buffer starts zeroed, so a shorter read leaves the upper bytes
    // 0 and a 4-byte word stays below 2^32.
    uint8_t buffer[8] = {};
    ReadEntropyPool(buffer, bytes);
    uint64_t u = 0;
    // Assembled from the last byte down, so buffer[0] is the lowest byte whatever the machine's
    // byte order.
    for (int i = 7; i >= 0; i--) u = (u << 8) | buffer[i];
    return u;
}

double RandomUnit() { return RandomUnitFromWord(RandomWord(8)); }

Value MathRandom(Value* args, int count) { return MakeFloat(RandomUnit()); }

Value MathRandomInt(Value* args, int count) {
    const int64_t lo = I(args, 0), hi = I(args, 1);
    if (hi < lo) return NilValue();
    // Counted in unsigned arithmetic, since the width can exceed INT64_MAX. The full Int range has
    // 2^64 values and wraps to 0, which the next line handles before the modulo.
    const uint64_t n = uint64_t(hi) - uint64_t(lo) + 1;
    if (n == 0) return MakeInt(int64_t(uint64_t(lo) + RandomWord(8)));
    // limit is a multiple of n, and words from it upwards are drawn again so that no remainder is
    // favoured. On the scale of one byte with n = 10, limit would be 250 and each remainder would
    // come from exactly 25 bytes.
    const uint64_t limit = UINT64_MAX - (UINT64_MAX % n);
    uint64_t u;
    do {
        u = RandomWord(8);
    } while (u >= limit);
    // The unsigned sum wraps back into the signed range: from -5, an offset of 3 gives -2.
    return MakeInt(int64_t(uint64_t(lo) + u % n));
}

Value MathRandBool(Value* args, int count) { return MakeBool(RandomWord(4) & 1); }

Value MathRandFloat(Value* args, int count) {
    const double lo = D(args, 0), hi = D(args, 1);
    // Written as a negation so that a NaN bound is refused too, along with equal bounds.
    if (!(hi > lo)) return NilValue();
    return MakeFloat(lo + (hi - lo) * RandomUnit());
}

Value MathRandChoice(Value* args, int count) {
    const Cell* a = AsCell(args[0]);
    // Also keeps the modulo below from dividing by zero.
    if (a->aux == 0) return NilValue();
    return GetArrayItem(args[0], uint32_t(RandomWord(4) % a->aux));
}

// --- the table ---

constexpr uint32_t NUM = TYPE_NUMBER;
// The signatures give the result type first, then the argument types in order, with 0 in the
// unused places.
constexpr BuiltinSignature SigFloat1 = {TYPE_FLOAT, {NUM, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFloat2 = {TYPE_FLOAT, {NUM, NUM, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFloat3 = {TYPE_FLOAT, {NUM, NUM, NUM, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFloat4 = {TYPE_FLOAT, {NUM, NUM, NUM, NUM, 0, 0}, 0};
constexpr BuiltinSignature SigInt1 = {TYPE_INT, {NUM, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigInt2 = {TYPE_INT, {NUM, NUM, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBool1 = {TYPE_BOOL, {NUM, 0, 0, 0, 0, 0}, 0};
// Lists all four arguments, though the last two may be left out in a call.
constexpr BuiltinSignature SigIsClose = {TYPE_BOOL, {NUM, NUM, NUM, NUM, 0, 0}, 0};
// The result is declared as any number because MathMod returns an Int for two Ints and a Float
// otherwise.
constexpr BuiltinSignature SigNumber2 = {NUM, {NUM, NUM, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigFloat0 = {TYPE_FLOAT, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBool0 = {TYPE_BOOL, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigChoice = {TYPE_UNUSED, {TYPE_ARRAY, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigAggregate = {NUM, {TYPE_ARRAY, 0, 0, 0, 0, 0}, 0};

// For members whose result depends on their arguments alone. A handler that draws random words
// must not be given this flag.
constexpr BuiltinMember Pure(BuiltinHandler h, uint8_t n, const BuiltinSignature& sig) {
    return BuiltinFn(h, n, 0, sig, MEMBER_PURE);
}
// In the shorthands from here to B1 the letter stands for the result type and the digit for the
// number of arguments.
constexpr BuiltinMember F1(BuiltinHandler h) { return Pure(h, 1, SigFloat1); }
constexpr BuiltinMember F2(BuiltinHandler h) { return Pure(h, 2, SigFloat2); }
constexpr BuiltinMember I1(BuiltinHandler h) { return Pure(h, 1, SigInt1); }
constexpr BuiltinMember I2(BuiltinHandler h) { return Pure(h, 2, SigInt2); }
constexpr BuiltinMember B1(BuiltinHandler h) { return Pure(h, 1, SigBool1); }
// Leaves out MEMBER_PURE, because two calls with the same arguments must be free to differ.
constexpr BuiltinMember Rand(BuiltinHandler h, uint8_t n, const BuiltinSignature& sig) {
    return BuiltinFn(h, n, 0, sig, MEMBER_JIT_CALLABLE);
}
constexpr BuiltinMember IntK(int64_t n) { return BuiltinIntConstant(n); }
constexpr BuiltinMember FloatK(double d) { return BuiltinFloatConstant(d); }

// The argument count in a row has to cover every args index its handler reads without testing
// count, since such handlers do no check of their own. IsClose takes two required and two optional
// arguments and tests count for the latter.
constexpr BuiltinMemberRow kMathRows[] = {
    {"Abs", I1(MathAbs)},
    {"AbsF", F1(Unary<Fabs>)},
    {"Max", I2(MathMax)},
    {"Min", I2(MathMin)},
    {"MaxF", F2(Binary<MaxF>)},
    {"MinF", F2(Binary<MinF>)},
    {"Sqrt", F1(Unary<Sqrt>)},
    {"Floor", I1(MathFloor)},
    {"Ceil", I1(MathCeil)},
    // Declared as the Float it returns, so that type checks see the truth.
    {"Round", F1(MathRound)},
    {"Clamp", Pure(MathClamp, 3, SigFloat3)},
    {"Sign", I1(MathSign)},
    {"Sin", F1(Unary<Sin>)},
    {"Cos", F1(Unary<Cos>)},
    {"Tan", F1(Unary<Tan>)},
    {"Log", F1(Unary<Log>)},
    {"Log10", F1(Unary<Log10>)},
    {"Log2", F1(Unary<Log2>)},
    {"IEEERemainder", F2(Binary<Remainder>)},
    {"Log1p", F1(Unary<Log1p>)},
    {"Expm1", F1(Unary<Expm1>)},
    {"Exp", F1(Unary<Exp>)},
    {"Deg", F1(Unary<Deg>)},
    {"Rad", F1(Unary<Rad>)},
    {"Random", Rand(MathRandom, 0, SigFloat0)},
    {"RandomInt", Rand(MathRandomInt, 2, SigInt2)},
    {"Csc", F1(Unary<Csc>)},
    {"Sec", F1(Unary<Sec>)},
    {"Atan", F1(Unary<Atan>)},
    {"Sinh", F1(Unary<Sinh>)},
    {"Cosh", F1(Unary<Cosh>)},
    {"Tanh", F1(Unary<Tanh>)},
    {"Sech", F1(Unary<Sech>)},
    {"Csch", F1(Unary<Csch>)},
    {"Asin", F1(Unary<Asin>)},
    {"Acos", F1(Unary<Acos>)},
    {"Asinh", F1(Unary<Asinh>)},
    {"Acosh", F1(Unary<Acosh>)},
    {"Atanh", F1(Unary<Atanh>)},
    {"Atan2", F2(Binary<Atan2>)},
    {"Pow", F2(Binary<Pow>)},
    {"LogBase", F2(Binary<LogBase>)},
    {"Cbrt", F1(Unary<Cbrt>)},
    {"Trunc", F1(Unary<Trunc>)},
    {"CopySign", F2(Binary<CopySign>)},
    {"IsNaN", B1(MathIsNaN)},
    {"Cot", F1(Unary<Cot>)},
    {"Acot", F1(Unary<Acot>)},
    {"Acoth", F1(Unary<Acoth>)},
    {"IsFinite", B1(MathIsFinite)},
    {"IsInteger", B1(MathIsInteger)},
    {"IsEven", B1(MathIsEven)},
    {"IsOdd", B1(MathIsOdd)},
    {"IsPositive", B1(MathIsPositive)},
    {"IsNegative", B1(MathIsNegative)},
    {"RandBool", Rand(MathRandBool, 0, SigBool0)},
    {"RandFloat", Rand(MathRandFloat, 2, SigFloat2)},
    {"RandChoice", BuiltinFn(MathRandChoice, 1, 0, SigChoice)},
    {"Hypot", F2(Binary<Hypot>)},
    {"Distance", Pure(MathDistance, 4, SigFloat4)},
    {"Lerp", Pure(MathLerp, 3, SigFloat3)},
    {"Clamp01", F1(Unary<Clamp01>)},
    {"Factorial", I1(MathFactorial)},
    {"Permutation", I2(MathPermutation)},
    {"IsClose", BuiltinFn(MathIsClose, 2, 2, SigIsClose, MEMBER_PURE)},
    {"Combination", I2(MathCombination)},
    {"Fract", F1(Unary<Fract>)},
    {"Wrap", Pure(MathWrap, 3, SigFloat3)},
    {"BitCount", I1(MathBitCount)},
    {"LeadingZeros", I1(MathLeadingZeros)},
    {"TrailingZeros", I1(MathTrailingZeros)},
    {"BitLength", I1(MathBitLength)},
    {"Gcd", I2(MathGcd)},
    {"Lcm", I2(MathLcm)},
    {"RoundTo", F2(MathRoundTo)},
    {"Mod", Pure(MathMod, 2, SigNumber2)},
    {"Sum", Pure(MathSum, 1, SigAggregate)},
    {"Product", Pure(MathProduct, 1, SigAggregate)},
    {"MinOf", Pure(MathMinOf, 1, SigAggregate)},
    {"MaxOf", Pure(MathMaxOf, 1, SigAggregate)},
    {"Gamma", F1(MathGamma)},
    {"LnGamma", F1(MathLnGamma)},
    {"Erf", F1(MathErf)},
    {"Erfc", F1(MathErfc)},
    {"Beta", F2(MathBeta)},
    {"LnBeta", F2(MathLnBeta)},
    {"Digamma", F1(MathDigamma)},
    {"GammaP", F2(MathGammaP)},
    {"GammaQ", F2(MathGammaQ)},
    {"BetaInc", Pure(MathBetaInc, 3, SigFloat3)},
    {"PI", FloatK(3.141592653589793)},
    {"TAU", FloatK(6.283185307179586)},
    {"E", FloatK(2.718281828459045)},
    {"Infinity", FloatK(__builtin_inf())},
    {"NaN", FloatK(__builtin_nan(""))},
    {"Int8Min", IntK(-128)},
    {"Int8Max", IntK(127)},
    {"Int16Min", IntK(-32768)},
    {"Int16Max", IntK(32767)},
    {"Int32Min", IntK(INT32_MIN)},
    {"Int32Max", IntK(INT32_MAX)},
    {"Int64Min", IntK(INT64_MIN)},
    {"Int64Max", IntK(INT64_MAX)},
    {"IntMin", IntK(INT64_MIN)},
    {"IntMax", IntK(INT64_MAX)},
    {"UInt8Min", IntK(0)},
    {"UInt8Max", IntK(255)},
    {"UInt16Min", IntK(0)},
    {"UInt16Max", IntK(65535)},
    {"UInt32Min", IntK(0)},
    {"UInt32Max", IntK(4294967295)},
    {"UInt64Min", IntK(0)},
    // Integers are signed 64-bit: the largest one stands in for 2^64 - 1.
    {"UInt64Max", IntK(INT64_MAX)},
    {"Float32Min", FloatK(FLT_MIN)},
    {"Float32Max", FloatK(FLT_MAX)},
    {"Float32Epsilon", FloatK(FLT_EPSILON)},
    {"Float64Min", FloatK(DBL_MIN)},
    {"Float64Max", FloatK(DBL_MAX)},
    {"Float64Epsilon", FloatK(DBL_EPSILON)},
    {"FloatMin", FloatK(DBL_MIN)},
    {"FloatMax", FloatK(DBL_MAX)},
    {"FloatEpsilon", FloatK(DBL_EPSILON)},
    {"Float32Lowest", FloatK(-FLT_MAX)},
    {"Float64Lowest", FloatK(-DBL_MAX)},
    {"FloatLowest", FloatK(-DBL_MAX)},
};
// Stops the build when a row is added or dropped without updating the number.
static_assert(sizeof kMathRows / sizeof kMathRows[0] == 125);

constexpr auto kMathTable = MakeBuiltinMemberTable(kMathRows);

}  // namespace

// A const object at namespace scope has internal linkage by default; extern makes it visible to
// other source files.
extern const BuiltinModule kMathModule = MakeBuiltinModule(MOD_MATH, kMathTable);

}  // namespace pelkor
