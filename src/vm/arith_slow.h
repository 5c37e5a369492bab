// The general paths of the arithmetic and comparison instructions, past their
// small-integer fast paths (arith.h).  Every path raises on the running fiber
// instead of returning an error; the handler then takes the flag path.
#pragma once

#include <cstdint>
#include "core/value.h"

namespace pelkor {

struct CallFrame;

// ADD .. USHR on values that are not both small integers, taking over a and b:
// the zero-divisor test of DIV and MOD, then the value operator (float cells
// reused for ADD .. POW).  The owned result, or VALUE_NONE after a zero
// divisor (nothing to push).
Value BinaryOpSlow(uint32_t op, Value a, Value b);
// The zero-divisor test of DIV and MOD, which every form of / and % makes
// before the operand kinds are looked at: true, with DivByZero or ModByZero
// raised, when op is one of them and b (borrowed) reads as 0.
bool RefuseZeroDivisor(uint32_t op, Value b);
// NEG and BITNOT of a value other than a small integer (v borrowed): the owned
// result, or VALUE_NONE after raising InvalidArguments.
Value NegateSlow(Value v);
Value ComplementSlow(Value v);
// APPROX_EQ and CMP_IS on borrowed operands; only CMP_IS can raise (a parent
// chain that leads back to the class).
bool ApproxEqual(Value a, Value b);
bool IsTest(Value a, Value b);
// ARITH_FMA_LLL when not all three are small integers: the owned result, or
// VALUE_NONE after the multiply or the add raised (for other kinds than
// numbers, the two operators' own results and errors).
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

// The in-place append of ADD on a uniquely owned string target: a small
// integer value appends its decimal text, any other value goes to the string
// append.  Non-zero when the target changed in place.
int TryAppendInPlace(uint32_t op, Value target, Value value);

}  // namespace pelkor
