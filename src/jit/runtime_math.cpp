// The math and character tables of compiled code.  Math entries 0 to 32 and
// 45 to 48 are the C library's; 33 to 44 are ours.  Character entries 0 to 17
// compute on a raw code point what the Char member of the same row computes
// on a char (through the same class tables and case mapping); 18 to 25 work on
// 64-bit integers.
#include "jit/runtime_math.h"

#include <math.h>

#include <type_traits>

#include "stdlib/data/case_mapping.h"
#include "stdlib/data/char_classes.h"

namespace pelkor {

namespace {

double Deg(double x) { return x * 57.29577951308232; }
double Rad(double x) { return x * 0.017453292519943295; }
double Fract(double x) { return x - floor(x); }
// NaN fails both tests and passes through.
double Clamp01(double x) { return x < 0 ? 0.0 : x > 1 ? 1.0 : x; }
double Sech(double x) { return 1.0 / cosh(x); }
double Acot(double x) { return atan(1.0 / x); }
double Cot(double x) { return 1.0 / tan(x); }
double Csc(double x) { return 1.0 / sin(x); }
double Sec(double x) { return 1.0 / cos(x); }
double Csch(double x) { return 1.0 / sinh(x); }
double Acoth(double x) { return 0.5 * log((1.0 + x) / (x - 1.0)); }
double LogBase(double a, double b) { return log(a) / log(b); }

inline uint32_t CodePoint(int64_t c) { return uint32_t(uint64_t(c)); }

template <bool (*Test)(uint32_t)>
int64_t Predicate(int64_t c) {
    return Test(CodePoint(c)) ? 1 : 0;
}

template <uint32_t (*Map)(uint32_t)>
int64_t Mapping(int64_t c) {
    return int64_t(Map(CodePoint(c)));
}

bool IsAscii(uint32_t c) { return c < 0x80; }
bool IsCased(uint32_t c) { return IsUpperCodepoint(c) || IsLowerCodepoint(c); }
int64_t Utf8Len(int64_t c) { return Utf8LengthOfCodepoint(CodePoint(c)); }
int64_t DigitValue(int64_t c) { return DigitValueCodepoint(CodePoint(c)); }

int64_t BitCount(int64_t x) { return __builtin_popcountll(uint64_t(x)); }
int64_t LeadingZeros(int64_t x) { return x == 0 ? 64 : __builtin_clzll(uint64_t(x)); }
int64_t TrailingZeros(int64_t x) { return x == 0 ? 64 : __builtin_ctzll(uint64_t(x)); }
// |x| as unsigned, so -2^63 is 2^63.
inline uint64_t Magnitude(int64_t x) { return x < 0 ? 0 - uint64_t(x) : uint64_t(x); }
int64_t BitLength(int64_t x) { return x == 0 ? 0 : 64 - __builtin_clzll(Magnitude(x) | 1); }
int64_t Abs(int64_t x) { return int64_t(Magnitude(x)); }
int64_t Sign(int64_t x) { return x < 0 ? -1 : x > 0 ? 1 : 0; }
int64_t Code(int64_t x) { return x; }
int64_t FromInt(int64_t x) { return int64_t(uint64_t(x) & 0xFFFFFFFFu); }

// An entry of the arity its list row states: the function must have that type.
template <int Arity>
using MathFunction = std::conditional_t<Arity == 1, double (*)(double), double (*)(double, double)>;
constexpr JitMathEntry MathEntry(const char* builtin, double (*fn)(double)) {
    return {builtin, 1, fn, nullptr};
}
constexpr JitMathEntry MathEntry(const char* builtin, double (*fn)(double, double)) {
    return {builtin, 2, nullptr, fn};
}

}  // namespace

const JitMathEntry JIT_MATH_TABLE[JIT_MATH_COUNT] = {
#define PELKOR_JIT_MATH_ENTRY(id, member, arity, fn, behind) \
    MathEntry(PELKOR_JIT_BUILTIN_NAME(Math, member, behind), static_cast<MathFunction<arity>>(fn)),
    PELKOR_JIT_INTRINSICS(PELKOR_JIT_MATH_ENTRY, PELKOR_JIT_INTRINSIC_SKIP)
#undef PELKOR_JIT_MATH_ENTRY
};

const JitCharEntry JIT_CHAR_TABLE[JIT_CHAR_COUNT] = {
#define PELKOR_JIT_CHAR_ENTRY(id, module, member, noFloat, fn, behind) \
    {PELKOR_JIT_BUILTIN_NAME(module, member, behind), fn},
    PELKOR_JIT_INTRINSICS(PELKOR_JIT_INTRINSIC_SKIP, PELKOR_JIT_CHAR_ENTRY)
#undef PELKOR_JIT_CHAR_ENTRY
};

const void* JitMathAddress(int id) {
    if (id < 0 || id >= JIT_MATH_COUNT) return nullptr;
    const JitMathEntry& e = JIT_MATH_TABLE[id];
    return e.one ? reinterpret_cast<const void*>(e.one) : reinterpret_cast<const void*>(e.two);
}

const void* JitCharAddress(int id) {
    return id >= 0 && id < JIT_CHAR_COUNT ? reinterpret_cast<const void*>(JIT_CHAR_TABLE[id].fn)
                                          : nullptr;
}

}  // namespace pelkor
