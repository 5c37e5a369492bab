// The two tables of pure functions compiled code calls by an IR id byte:
// JIT_MATH_TABLE (doubles, for JIT_CALL_BUILTIN and JIT_CALL_BUILTIN2) and
// JIT_CHAR_TABLE (code points and integers, for JIT_CALL_BUILTIN_I).  Their
// order is part of the stored IR format.
#pragma once

#include <cstdint>

#include "jit/ir.h"

namespace pelkor {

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
