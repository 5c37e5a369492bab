// Arithmetic and comparison instructions: the inline small-integer fast paths
// the handlers share.  The general paths are in arith_slow.h and the text
// concatenation in concat.h.
#pragma once

#include <cstdint>
#include <cstring>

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

// Sum and difference of two tagged small integers worked on the tagged words:
// for operands below 2^60 in size the tagged result, 4n + 1, cannot overflow
// 64 bits, and n is a small integer exactly when bits 63 and 62 agree.  True
// with the tagged result in *r; false when n needs a cell.
[[gnu::always_inline]] inline bool TaggedAdd(Value a, Value b, Value* r) {
    const uint64_t t = a + b - TAG_INT;
    *r = t;
    return int64_t(t ^ (t << 1)) >= 0;
}
[[gnu::always_inline]] inline bool TaggedSub(Value a, Value b, Value* r) {
    const uint64_t t = a - b + TAG_INT;
    *r = t;
    return int64_t(t ^ (t << 1)) >= 0;
}

// `+` or `-` of a small int and an 8-bit constant when the result stays a
// small int: true with the tagged result in *r, without the operator switch
// and without an allocation; false for every other operator or result.
[[gnu::always_inline]] inline bool SmallSumWithConstant(uint32_t op, int64_t x, int64_t c,
                                                        Value* r) {
    static_assert(BINOP_ADD == 0 && BINOP_SUB == 1);
    if (op > BINOP_SUB) return false;
    const int64_t sum = x + (op == BINOP_ADD ? c : -c);
    if (!FitsSmallInt(sum)) return false;
    *r = TagSmallInt(sum);
    return true;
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

// The negation of a float: only the sign bit changes, so NaN payloads and
// -0.0 are kept.
[[gnu::always_inline]] inline double NegatedFloat(double x) {
    uint64_t bits;
    std::memcpy(&bits, &x, sizeof bits);
    bits ^= uint64_t(1) << 63;
    std::memcpy(&x, &bits, sizeof bits);
    return x;
}

// Float arithmetic without the general path: both operands numbers, at least
// one a float cell and the other a float cell or a small integer (the general
// path converts them the same way).  Gives their doubles.
[[gnu::always_inline]] inline bool FloatOperands(Value a, Value b, double* x, double* y) {
    if (IsSmallInt(a)) {
        if (!IsCellValue(b) || AsCell(b)->type != TYPE_FLOAT) return false;
        *x = double(SmallIntValue(a));
        *y = AsCell(b)->payloadA.f;
        return true;
    }
    if (!IsCellValue(a) || AsCell(a)->type != TYPE_FLOAT) return false;
    *x = AsCell(a)->payloadA.f;
    if (IsSmallInt(b)) {
        *y = double(SmallIntValue(b));
        return true;
    }
    if (!IsCellValue(b) || AsCell(b)->type != TYPE_FLOAT) return false;
    *y = AsCell(b)->payloadA.f;
    return true;
}

// One operand of that arithmetic: a float cell or a small integer, as a double.
[[gnu::always_inline]] inline bool FloatOperand(Value v, double* x) {
    if (IsSmallInt(v)) {
        *x = double(SmallIntValue(v));
        return true;
    }
    if (!IsCellValue(v) || AsCell(v)->type != TYPE_FLOAT) return false;
    *x = AsCell(v)->payloadA.f;
    return true;
}

// The four operators that cannot raise on these operands (a zero divisor
// raises, in the general path): true with the result in *r.
[[gnu::always_inline]] inline bool FloatQuickOp(uint32_t op, double x, double y, double* r) {
    switch (op) {
        case BINOP_ADD:
            *r = x + y;
            return true;
        case BINOP_SUB:
            *r = x - y;
            return true;
        case BINOP_MUL:
            *r = x * y;
            return true;
        case BINOP_DIV:
            if (y == 0.0) return false;
            *r = x / y;
            return true;
        default:
            return false;
    }
}

// A cell no one else holds, neither const nor static (the general path's
// reuse rule, for a cell already known to be a float).
[[gnu::always_inline]] inline bool OwnCell(const Cell* c) {
    return c->refCount == 1 && !(c->flags & (CELL_CONST | CELL_STATIC));
}

// `k op x` (kFirst) or `x op k` for a float k, a value x that is a float or
// a small int, and one of the four operators above: true with the result in
// *r.  The fused forms of a float constant and a local share it.
[[gnu::always_inline]] inline bool FloatWithConstant(double k, Value x, uint32_t op, bool kFirst,
                                                     double* r) {
    double v;
    return FloatOperand(x, &v) && FloatQuickOp(op, kFirst ? k : v, kFirst ? v : k, r);
}

// A float cell with one holder and no flag but live (CELL_LIVE, count 1):
// its type and the cell's first word, two compares.  The type first, so that
// a string or an object costs one.
[[gnu::always_inline]] inline bool SoleFloatCell(Value v) {
    if (!IsCellValue(v) || AsCell(v)->type != TYPE_FLOAT) return false;
    uint64_t head;
    std::memcpy(&head, AsCell(v), sizeof head);
    return head == CELL_HEADER_LIVE;
}

// `x = x op y` for a local x (dst) and a float y, when it can neither raise
// nor allocate: the result goes into x's own float cell.  False changes nothing.
[[gnu::always_inline]] inline bool FloatIntoLocal(Value* dst, uint32_t op, double y) {
    double d;
    if (!SoleFloatCell(*dst) || !FloatQuickOp(op, AsCell(*dst)->payloadA.f, y, &d)) return false;
    AsCell(*dst)->payloadA.f = d;
    return true;
}

// `x = x op v` for a local x (dst) and a value v (borrowed), done at once
// when it can neither raise nor allocate: a small-int sum stored over a small
// int, or a float result into x's own float cell (v a float cell or a small
// int).  False changes nothing.
[[gnu::always_inline]] inline bool QuickIntoLocal(Value* dst, uint32_t op, Value v) {
    // Two tests, not BothSmallInts: a v known to be tagged drops its own.
    if (IsSmallInt(v) && IsSmallInt(*dst)) {
        Value r;
        if (op != BINOP_ADD || !TaggedAdd(*dst, v, &r)) return false;
        *dst = r;
        return true;
    }
    double y;
    return FloatOperand(v, &y) && FloatIntoLocal(dst, op, y);
}

// Comparison of two untagged integers; an operator above 5 never holds.
// `<` is tested before the switch: it is the usual loop condition, and the
// switch's table jump costs more than one compare for the other operators.
[[gnu::always_inline]] inline bool IntCompare(uint32_t op, int64_t x, int64_t y) {
    if (op == CMP_LT) return x < y;
    return CompareByOp(int(op), x, y);
}

}  // namespace pelkor
