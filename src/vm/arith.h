// Arithmetic and comparison instructions: the inline small-integer fast paths
// the handlers share.  The general paths are in arith_slow.h and the text
// concatenation in concat.h.
#pragma once

#include <cstdint>

#include "core/error.h"
#include "core/ops.h"
#include "core/value.h"

namespace pelkor {

struct CallFrame;

constexpr int BINOP_LAST = BINOP_USHR;  // operator bytes above it are refused
constexpr double APPROX_REL_TOLERANCE = 0.01;
constexpr double APPROX_ABS_TOLERANCE = 1e-9;
constexpr int IS_CHAIN_LIMIT = 8;

// Both words are tagged small integers.
inline bool BothSmallInts(Value a, Value b) {
    return (((a ^ TAG_INT) | (b ^ TAG_INT)) & TAG_MASK) == 0;
}

// Integer power by squaring with wrap-around; negative exponents give 1 for
// base 1, +-1 for base -1 and 0 for every other base.

// The operator on two untagged small integers (the local-slot family's
// integer path): 0 with the result in *out, or the ErrorCode to raise.
[[gnu::always_inline]] inline int SmallIntOp(uint32_t op, int64_t x, int64_t y, Value* out) {
    // |x|, |y| < 2^60: sums and differences fit; products and shifts wrap.
    const uint64_t ux = uint64_t(x), uy = uint64_t(y);
    switch (op) {
        case BINOP_ADD:
            *out = MakeInt(x + y);
            return 0;
        case BINOP_SUB:
            *out = MakeInt(x - y);
            return 0;
        case BINOP_MUL:
            *out = MakeInt(int64_t(ux * uy));
            return 0;
        case BINOP_DIV:
            if (y == 0) return ERR_DIV_BY_ZERO;
            *out = MakeInt(x / y);
            return 0;
        case BINOP_MOD:
            if (y == 0) return ERR_MOD_BY_ZERO;
            *out = MakeInt(x % y);
            return 0;
        case BINOP_POW:
            *out = MakeInt(IntPower(x, y));
            return 0;
        case BINOP_AND:
            *out = TagSmallInt(x & y);
            return 0;
        case BINOP_OR:
            *out = TagSmallInt(x | y);
            return 0;
        case BINOP_XOR:
            *out = TagSmallInt(x ^ y);
            return 0;
        case BINOP_SHL:
            *out = MakeInt(int64_t(ux << (uy & 63)));
            return 0;
        case BINOP_SHR:
            *out = MakeInt(x >> (uy & 63));
            return 0;
        case BINOP_USHR:
            *out = MakeInt(int64_t(ux >> (uy & 63)));
            return 0;
        default:
            return ERR_RUNTIME;
    }
}

// Comparison of two untagged integers; an operator above 5 never holds.
[[gnu::always_inline]] inline bool IntCompare(uint32_t op, int64_t x, int64_t y) {
    return CompareByOp(int(op), x, y);
}

}  // namespace pelkor
