// The two tables of pure functions compiled code calls by an IR id byte:
// JIT_MATH_TABLE (doubles, for JIT_CALL_BUILTIN and JIT_CALL_BUILTIN2) and
// JIT_CHAR_TABLE (code points and integers, for JIT_CALL_BUILTIN_I).  Their
// order is part of the stored IR format.  Both come from one list, which also
// gives the ids their names and the lowering its rows for these builtins.
#pragma once

#include <cstdint>

#include "jit/ir.h"

namespace pelkor {

// The intrinsics compiled code calls through the two tables, each table in id
// order (the position in its list is the id stored in the IR):
//   MATH(ID, MEMBER, ARITY, FUNCTION, BEHIND)  an entry of JIT_MATH_TABLE: the
//       Math member, 1 or 2 doubles in (two: a first and b second), the function
//   CHAR(ID, MODULE, MEMBER, NO_FLOAT, FUNCTION, BEHIND)  an entry of
//       JIT_CHAR_TABLE: the member, whether float-typed arguments must not match
//       the lowering's row, the function of one 64-bit word
// BEHIND says what stands behind the entry: MEMBER, the builtin member the
// lowering maps to the id; NAMED, a row in the lowering's table under that name
// but no builtin member, so the row never matches; NONE, neither (the entry
// serves the lowering's own code).  FUNCTION is a name in runtime_math.cpp.
// clang-format off
#define PELKOR_JIT_INTRINSICS(MATH, CHAR)                                             \
    MATH(SIN,             Sin,            1, ::sin,                          MEMBER) \
    MATH(COS,             Cos,            1, ::cos,                          MEMBER) \
    MATH(TAN,             Tan,            1, ::tan,                          MEMBER) \
    MATH(SQRT,            Sqrt,           1, ::sqrt,                         MEMBER) \
    MATH(ABS_F,           AbsF,           1, ::fabs,                         MEMBER) \
    MATH(EXP,             Exp,            1, ::exp,                          MEMBER) \
    MATH(LOG,             Log,            1, ::log,                          MEMBER) \
    MATH(LOG10,           Log10,          1, ::log10,                        MEMBER) \
    MATH(LOG2,            Log2,           1, ::log2,                         MEMBER) \
    MATH(FLOOR,           Floor,          1, ::floor,                        MEMBER) \
    MATH(CEIL,            Ceil,           1, ::ceil,                         MEMBER) \
    MATH(ROUND,           Round,          1, ::round,                        MEMBER) \
    MATH(TRUNC,           Trunc,          1, ::trunc,                        MEMBER) \
    MATH(ASIN,            Asin,           1, ::asin,                         MEMBER) \
    MATH(ACOS,            Acos,           1, ::acos,                         MEMBER) \
    MATH(ATAN,            Atan,           1, ::atan,                         MEMBER) \
    MATH(SINH,            Sinh,           1, ::sinh,                         MEMBER) \
    MATH(COSH,            Cosh,           1, ::cosh,                         MEMBER) \
    MATH(TANH,            Tanh,           1, ::tanh,                         MEMBER) \
    MATH(CBRT,            Cbrt,           1, ::cbrt,                         MEMBER) \
    MATH(EXP2,            Exp2,           1, ::exp2,                         NAMED)  \
    MATH(POW,             Pow,            2, ::pow,                          MEMBER) \
    MATH(ATAN2,           Atan2,          2, ::atan2,                        MEMBER) \
    MATH(MIN_F,           MinF,           2, ::fmin,                         MEMBER) \
    MATH(MAX_F,           MaxF,           2, ::fmax,                         MEMBER) \
    MATH(HYPOT,           Hypot,          2, ::hypot,                        MEMBER) \
    MATH(LOG1P,           Log1p,          1, ::log1p,                        MEMBER) \
    MATH(EXPM1,           Expm1,          1, ::expm1,                        MEMBER) \
    MATH(IEEE_REMAINDER,  IEEERemainder,  2, ::remainder,                    MEMBER) \
    MATH(COPY_SIGN,       CopySign,       2, ::copysign,                     MEMBER) \
    MATH(ASINH,           Asinh,          1, ::asinh,                        MEMBER) \
    MATH(ACOSH,           Acosh,          1, ::acosh,                        MEMBER) \
    MATH(ATANH,           Atanh,          1, ::atanh,                        MEMBER) \
    MATH(DEG,             Deg,            1, Deg,                            MEMBER) \
    MATH(RAD,             Rad,            1, Rad,                            MEMBER) \
    MATH(FRACT,           Fract,          1, Fract,                          MEMBER) \
    MATH(CLAMP01,         Clamp01,        1, Clamp01,                        MEMBER) \
    MATH(SECH,            Sech,           1, Sech,                           MEMBER) \
    MATH(ACOT,            Acot,           1, Acot,                           MEMBER) \
    MATH(COT,             Cot,            1, Cot,                            MEMBER) \
    MATH(CSC,             Csc,            1, Csc,                            MEMBER) \
    MATH(SEC,             Sec,            1, Sec,                            MEMBER) \
    MATH(CSCH,            Csch,           1, Csch,                           MEMBER) \
    MATH(ACOTH,           Acoth,          1, Acoth,                          MEMBER) \
    MATH(LOG_BASE,        LogBase,        2, LogBase,                        MEMBER) \
    MATH(GAMMA,           Gamma,          1, ::tgamma,                       MEMBER) \
    MATH(LN_GAMMA,        LnGamma,        1, ::lgamma,                       MEMBER) \
    MATH(ERF,             Erf,            1, ::erf,                          MEMBER) \
    MATH(ERFC,            Erfc,           1, ::erfc,                         MEMBER) \
    CHAR(IS_ALPHA,        Char, IsAlpha,       0, Predicate<IsAlphaCodepoint>,  MEMBER) \
    CHAR(IS_DIGIT,        Char, IsDigit,       0, Predicate<IsDigitCodepoint>,  MEMBER) \
    CHAR(IS_ALNUM,        Char, IsAlNum,       0, Predicate<IsAlnumCodepoint>,  MEMBER) \
    CHAR(IS_UPPER,        Char, IsUpper,       0, Predicate<IsUpperCodepoint>,  MEMBER) \
    CHAR(IS_LOWER,        Char, IsLower,       0, Predicate<IsLowerCodepoint>,  MEMBER) \
    CHAR(IS_SPACE,        Char, IsSpace,       0, Predicate<IsSpaceCodepoint>,  MEMBER) \
    CHAR(IS_PUNCT,        Char, IsPunct,       0, Predicate<IsPunctCodepoint>,  MEMBER) \
    CHAR(IS_XDIGIT,       Char, IsXDigit,      0, Predicate<IsXDigitCodepoint>, MEMBER) \
    CHAR(IS_PRINT,        Char, IsPrint,       0, Predicate<IsPrintCodepoint>,  MEMBER) \
    CHAR(IS_CONTROL,      Char, IsControl,     0, Predicate<IsControlCodepoint>, MEMBER) \
    CHAR(TO_UPPER,        Char, ToUpper,       0, Mapping<ToUpperCodepoint>,    MEMBER) \
    CHAR(TO_LOWER,        Char, ToLower,       0, Mapping<ToLowerCodepoint>,    MEMBER) \
    CHAR(SWAP_CASE,       Char, SwapCase,      0, Mapping<SwapCaseCodepoint>,   MEMBER) \
    CHAR(IS_ASCII,        Char, IsAscii,       0, Predicate<IsAscii>,           MEMBER) \
    CHAR(IS_CASED,        Char, IsCased,       0, Predicate<IsCased>,           MEMBER) \
    CHAR(IS_NEWLINE,      Char, IsNewline,     0, Predicate<IsNewlineCodepoint>, MEMBER) \
    CHAR(UTF8_LEN,        Char, Utf8Len,       0, Utf8Len,                      MEMBER) \
    CHAR(DIGIT_VALUE,     Char, DigitValue,    0, DigitValue,                   MEMBER) \
    CHAR(BIT_COUNT,       Math, BitCount,      1, BitCount,                     MEMBER) \
    CHAR(LEADING_ZEROS,   Math, LeadingZeros,  1, LeadingZeros,                 MEMBER) \
    CHAR(TRAILING_ZEROS,  Math, TrailingZeros, 1, TrailingZeros,                MEMBER) \
    CHAR(BIT_LENGTH,      Math, BitLength,     1, BitLength,                    MEMBER) \
    CHAR(ABS,             Math, Abs,           1, Abs,                          NONE)   \
    CHAR(SIGN,            Math, Sign,          1, Sign,                         MEMBER) \
    CHAR(CODE,            Char, Code,          0, Code,                         MEMBER) \
    CHAR(FROM_INT,        Char, FromInt,       0, FromInt,                      MEMBER)
// clang-format on

#define PELKOR_JIT_INTRINSIC_SKIP(...)

// The ids, JIT_MATH_<ID> and JIT_CHAR_<ID>.
enum JitMathId : uint8_t {
#define PELKOR_JIT_MATH_ID(id, member, arity, fn, behind) JIT_MATH_##id,
    PELKOR_JIT_INTRINSICS(PELKOR_JIT_MATH_ID, PELKOR_JIT_INTRINSIC_SKIP)
#undef PELKOR_JIT_MATH_ID
        JIT_MATH_LISTED
};
enum JitCharId : uint8_t {
#define PELKOR_JIT_CHAR_ID(id, module, member, noFloat, fn, behind) JIT_CHAR_##id,
    PELKOR_JIT_INTRINSICS(PELKOR_JIT_INTRINSIC_SKIP, PELKOR_JIT_CHAR_ID)
#undef PELKOR_JIT_CHAR_ID
        JIT_CHAR_LISTED
};
// The IR format fixes how many ids each table has.
static_assert(JIT_MATH_LISTED == JIT_MATH_COUNT);
static_assert(JIT_CHAR_LISTED == JIT_CHAR_COUNT);

// The builtin name ("Module.Member") of an entry, or null without a member.
#define PELKOR_JIT_BUILTIN_NAME(module, member, behind) \
    PELKOR_JIT_BUILTIN_NAME_##behind(module, member)
#define PELKOR_JIT_BUILTIN_NAME_MEMBER(module, member) #module "." #member
#define PELKOR_JIT_BUILTIN_NAME_NAMED(module, member) nullptr
#define PELKOR_JIT_BUILTIN_NAME_NONE(module, member) nullptr

// One entry of JIT_MATH_TABLE: one of the two functions is set, by arity.
struct JitMathEntry {
    const char* builtin;  // the Math member the lowering maps to the id
    uint8_t arity;        // 1 or 2 (JIT_CALL_BUILTIN2, a first and b second)
    double (*one)(double);
    double (*two)(double, double);
};
extern const JitMathEntry JIT_MATH_TABLE[JIT_MATH_COUNT];

// One entry of JIT_CHAR_TABLE: a code point or integer in, one out.
struct JitCharEntry {
    const char* builtin;
    int64_t (*fn)(int64_t);
};
extern const JitCharEntry JIT_CHAR_TABLE[JIT_CHAR_COUNT];

// The code addresses of table entries, for the code generator's calls.
const void* JitMathAddress(int id);
const void* JitCharAddress(int id);

}  // namespace pelkor
