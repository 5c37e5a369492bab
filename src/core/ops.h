// Value operations of the language: deep equality, the six comparisons, the
// twelve binary operators (with float-cell reuse for the interpreter), object
// merging and deep copies.  Operands are borrowed throughout.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// Operator numbers shared with the arithmetic instructions and the disassembler.
enum BinaryOpCode : uint8_t {
    BINOP_ADD = 0,
    BINOP_SUB = 1,
    BINOP_MUL = 2,
    BINOP_DIV = 3,
    BINOP_MOD = 4,
    BINOP_POW = 5,
    BINOP_AND = 6,
    BINOP_OR = 7,
    BINOP_XOR = 8,
    BINOP_SHL = 9,
    BINOP_SHR = 10,   // arithmetic
    BINOP_USHR = 11,  // logical
};

// Comparison numbers shared with the compare-and-jump instructions.
enum CompareOpCode : uint8_t {
    CMP_EQ = 0,
    CMP_NE = 1,
    CMP_LT = 2,
    CMP_GT = 3,
    CMP_LE = 4,
    CMP_GE = 5,
};

// The operator's spelling ("+" .. ">>>"), "?" for other numbers.
const char* BinaryOpSpelling(int op);

// Deep equality of the same kind (1 and 1.0 differ); objects, arrays and
// instances member by member.  Beyond MAX_COMPARE_DEPTH raises 15 and gives 0.
int ValuesEqual(Value a, Value b);
// 1 when some element equals the value; 0 for a non-array.
int ArrayContains(Value array, Value value);

// Applies a comparison operator to two numbers of one type; an operator above
// 5 never holds.
template <typename T>
[[gnu::always_inline]] inline bool CompareByOp(int op, T x, T y) {
    switch (op) {
        case CMP_EQ:
            return x == y;
        case CMP_NE:
            return x != y;
        case CMP_LT:
            return x < y;
        case CMP_GT:
            return x > y;
        case CMP_LE:
            return x <= y;
        case CMP_GE:
            return x >= y;
        default:
            return false;
    }
}

int CompareValuesSlow(Value a, Value b, int op);

// Integer power by squaring with two's-complement wrap-around; a negative
// exponent gives 1 for base 1, +-1 for base -1 and 0 otherwise.
int64_t IntPower(int64_t base, int64_t exponent);
// Integer arithmetic on raw int64 values with two's-complement wrap-around
// (an operator above SHR is the logical shift); a zero divisor raises
// DivByZero or ModByZero and gives false.
bool IntArithRaw(int op, int64_t x, int64_t y, int64_t* out);
// The language's comparison: numbers by value across kinds, strings and blocks
// bytewise, arrays lexicographically, other kinds only by identity.
inline int CompareValues(Value a, Value b, int op) {
    if (IsSmallInt(a) && IsSmallInt(b)) {
        int64_t x = SmallIntValue(a), y = SmallIntValue(b);
        return CompareByOp(op, x, y);
    }
    return CompareValuesSlow(a, b, op);
}

// The binary operator op on a and b: an owned result, or nil after raising.
// Reuse bit 0 (1 << 1) lets a float result be written into a (b) when that
// operand is an unshared Float cell the caller releases afterwards.
Value ApplyBinaryOpReusing(Value a, Value b, int op, int reuse);
inline Value ApplyBinaryOp(Value a, Value b, int op) {
    if (IsSmallInt(a) && IsSmallInt(b)) {
        // Small ints are below 2^60 in magnitude, so these cannot overflow int64.
        int64_t x = SmallIntValue(a), y = SmallIntValue(b);
        switch (op) {
            case BINOP_ADD:
                return MakeInt(x + y);
            case BINOP_SUB:
                return MakeInt(x - y);
            case BINOP_AND:
                return TagSmallInt(x & y);
            case BINOP_OR:
                return TagSmallInt(x | y);
            case BINOP_XOR:
                return TagSmallInt(x ^ y);
            default:
                break;
        }
    }
    return ApplyBinaryOpReusing(a, b, op, 0);
}
// A Float result d, written into a or b when the reuse bits allow it (the
// reused cell's count is set to 2: the caller still releases its operand).
Value MakeFloatReusing(Value a, Value b, int reuse, double d);

// Copies every source entry with a key and a value into the target (both
// retained; existing keys replaced); nothing unless both are plain objects.
void MergeObjectInto(Value target, Value source);
// A deep copy (owned), counted against MAX_CLONE_DEPTH; beyond it raises 15
// and gives nil.
Value CloneValue(Value v);
// Copies under way (nested CloneValue calls).
extern int g_cloneDepth;
// The copy itself, by kind; nested copies go through CloneValue.
Value clone_object(Value v);

}  // namespace pelkor
