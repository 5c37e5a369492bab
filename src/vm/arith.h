// Arithmetic, comparison and text instructions: the inline small-integer
// fast paths the handlers share, and the out-of-line general paths
// (arith_slow.cpp, concat.cpp).  Every general path raises on the running
// fiber instead of returning an error; the handler then takes the flag path.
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
constexpr int CONCAT_N_MAX = 16;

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

// --- general paths (arith_slow.cpp) ---

// ADD .. USHR on values that are not both small integers, taking over a and b:
// the zero-divisor test of DIV and MOD, then the value operator (float cells
// reused for ADD .. POW).  The owned result, or VALUE_NONE after a zero
// divisor (nothing to push).
Value BinaryOpSlow(uint32_t op, Value a, Value b);
// NEG and BITNOT of a value other than a small integer (v borrowed): the owned
// result, or VALUE_NONE after raising InvalidArguments.
Value NegateSlow(Value v);
Value ComplementSlow(Value v);
// APPROX_EQ and CMP_IS on borrowed operands; only CMP_IS can raise (a parent
// chain that leads back to the class).
bool ApproxEqual(Value a, Value b);
bool IsTest(Value a, Value b);
// ARITH_FMA_LLL when not all three are small integers: the owned result, or
// VALUE_NONE after raising TypeMismatch.
Value MultiplyAddSlow(Value x, Value y, Value z);
// The compare-and-jump forms when the operands are not both small integers:
// whether the comparison holds.
bool CompareSlotsSlow(Value a, Value b, uint32_t op);
bool CompareSlotConstSlow(Value a, int64_t constant, uint32_t op);

// The local-slot arithmetic family past its integer path.  Slot operands are
// borrowed; results are stored with StoreLocalSlot or returned owned (nil
// after raising, which is then stored or pushed).
void ArithLocalConstSlow(CallFrame* frame, uint32_t slot, uint32_t op, int64_t constant);
void ArithLocalLocalSlow(CallFrame* frame, uint32_t slot, uint32_t op, uint32_t source);
// Takes over v.
void ArithLocalValueSlow(CallFrame* frame, uint32_t slot, uint32_t op, Value v);
// Takes over v.
Value ArithValueConstSlow(Value v, uint32_t op, int64_t constant);
Value ArithSlotConstSlow(Value a, uint32_t op, int64_t constant);
Value ArithSlotsSlow(Value a, uint32_t op, Value b);

// --- text concatenation (concat.cpp); operands borrowed, result owned ---
Value ConcatValues(Value a, Value b);
// pieces[0..n) in push order, n at most CONCAT_N_MAX.
Value ConcatPieces(const Value* pieces, uint32_t n);

}  // namespace pelkor
