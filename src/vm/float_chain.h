// The rest of a float expression run at once: after an arithmetic instruction
// whose result is a float that would go into a new cell, or from a float
// constant about to be pushed, the instructions up to the store of the
// expression are done on doubles, so no cell is made for the values in
// between.  The float statements after that store, and a counted loop made
// of them, are run the same way from steps decoded once (float_chain.cpp).
#pragma once

#include <array>
#include <cstdint>

#include "bytecode/chunk.h"
#include "bytecode/fuse.h"
#include "bytecode/opcodes.h"
#include "core/ops.h"
#include "core/slab.h"
#include "core/value.h"
#include "vm/arith.h"
#include "vm/frame.h"
#include "vm/locals.h"
#include "vm/vm.h"

namespace pelkor {
namespace float_chain {

// Whether the local's value is a plain float cell that the store may take the
// result into: no one holds it but the slot and the `below` operands under
// the chain, which the store pops first.
[[gnu::always_inline]] inline bool TakesResultInPlace(const CallFrame* frame, uint32_t slot,
                                                      uint32_t below) {
    const Value old = frame->slots[slot];
    if (slot >= frame->slotsInUse || !IsCellValue(old)) return false;
    const Cell* c = AsCell(old);
    if (c->type != TYPE_FLOAT || c->flags != CELL_LIVE) return false;
    int32_t held = 1;
    if (__builtin_expect(below != 0, 0)) {
        const OperandStackMirror& s = g_rt.stack;
        for (uint32_t k = 1; k <= below; k++) held += s.items[s.top - k] == old;
    }
    return c->refCount == held;
}

// Pops the operands under the chain that its operators took (numbers).
[[gnu::noinline]] inline void PopBelow(uint32_t below) {
    OperandStackMirror& s = g_rt.stack;
    for (; below > 0; below--) {
        const Value v = s.items[--s.top];
        s.items[s.top] = VALUE_NONE;
        ReleaseNumber(v);
    }
}

}  // namespace float_chain

// d is the float the instruction before ip would push (an operator's result,
// its operands already popped, or a constant).  When the instructions from ip
// to a store into a local (SET_LOCAL, its short forms or ARITH_L) only push
// locals, constants and small integers and apply + - * / and negation to
// numbers, at least one of them a float at each operator, and the store can
// take the result without raising, they are done and the ip after the store
// is returned: the stack, the slots and the counts are as running the
// instructions one by one would leave them.  Otherwise nothing has changed
// and nullptr is returned.
//
// The chain holds at most two doubles: the value so far and one pushed
// operand above it, the top always in r0.  A push followed by its operator is
// applied at once, so `a * k + b * k` needs no more; anything deeper is left
// to the instructions.  Both are always floats: a small int is taken only as
// the right operand of an operator whose left one is a float, or as a left
// operand under a float.
[[gnu::always_inline]] inline const uint8_t* RunFloatChain(double d, const uint8_t* ip,
                                                           CallFrame* frame) {
    const Value* const slots = frame->slots;
    double r0 = d, r1 = 0.0;  // the top value, and the one under it
    bool two = false;         // r1 holds a value
    uint32_t below = 0;       // operands under the chain taken as left operands
    for (;;) {
        Value v;
        const uint8_t* after;
        double x;
        // A fused form is read as the instructions it stands for.
        switch (kFirstReplacedOpcode[*ip]) {
            case OP_GET_LOCAL:
                v = slots[ip[1]];
                after = ip + 2;
                break;
            case OP_GET_LOCAL0:
            case OP_GET_LOCAL1:
            case OP_GET_LOCAL2:
            case OP_GET_LOCAL3:
                v = slots[*ip - OP_GET_LOCAL0];
                after = ip + 1;
                break;
            case OP_CONSTANT:
                v = frame->chunk->constants[ReadU16(ip + 1)];
                after = ip + 3;
                break;
            case OP_IMM8:
                v = TagSmallInt(int8_t(ip[1]));
                after = ip + 2;
                break;
            case OP_ARITH_L_IMM8: {
                // A float local's: an int one gives an int.
                const Value a = slots[ip[1]];
                if (!IsCellValue(a) || AsCell(a)->type != TYPE_FLOAT ||
                    !FloatQuickOp(ip[2], AsCell(a)->payloadA.f, double(int8_t(ip[3])), &x))
                    return nullptr;
                ip += 4;
                goto pushed_float;
            }
            case OP_ARITH_LL_PUSH: {
                double a, b;
                if (!FloatOperands(slots[ip[1]], slots[ip[3]], &a, &b) ||
                    !FloatQuickOp(ip[2], a, b, &x))
                    return nullptr;
                ip += 4;
                goto pushed_float;
            }
            case OP_ADD:
            case OP_SUB:
            case OP_MUL:
            case OP_DIV: {
                const uint32_t op = *ip - OP_ADD;
                if (two) {
                    if (!FloatQuickOp(op, r1, r0, &r0)) return nullptr;
                    two = false;
                } else {
                    // The left operand was pushed before the chain began.
                    const OperandStackMirror& s = g_rt.stack;
                    double a;
                    if (s.top <= below || !FloatOperand(s.items[s.top - 1 - below], &a) ||
                        !FloatQuickOp(op, a, r0, &r0))
                        return nullptr;
                    below++;
                }
                ip += 1;
                continue;
            }
            case OP_ARITH_IMM8:
                if (!FloatQuickOp(ip[1], r0, double(int8_t(ip[2])), &r0)) return nullptr;
                ip += 3;
                continue;
            case OP_NEG:
                r0 = NegatedFloat(r0);
                ip += 1;
                continue;
            case OP_SET_LOCAL:
            case OP_SET_LOCAL0:
            case OP_SET_LOCAL1:
            case OP_SET_LOCAL2:
            case OP_SET_LOCAL3: {
                if (two) return nullptr;
                const bool longForm = *ip == OP_SET_LOCAL;
                const uint32_t j = longForm ? ip[1] : uint32_t(*ip - OP_SET_LOCAL0);
                if (float_chain::TakesResultInPlace(frame, j, below)) {
                    if (below) float_chain::PopBelow(below);
                    AsCell(slots[j])->payloadA.f = r0;
                } else {
                    // A new cell, as the store of the pushed result would
                    // keep; only from the cache, where nothing can raise.
                    const Value r = CachedFloat(r0);
                    if (r == VALUE_NONE) return nullptr;
                    if (below) float_chain::PopBelow(below);
                    StoreLocalSlot(frame, frame->slots, j, r);
                }
                return ip + (longForm ? 2 : 1);
            }
            case OP_ARITH_L: {
                // local = local op result, into the local's own cell.
                const uint32_t j = ip[1];
                if (two || !float_chain::TakesResultInPlace(frame, j, below) ||
                    !FloatQuickOp(ip[2], AsCell(slots[j])->payloadA.f, r0, &x))
                    return nullptr;
                if (below) float_chain::PopBelow(below);
                AsCell(slots[j])->payloadA.f = x;
                return ip + 3;
            }
            default:
                return nullptr;
        }
        // A pushed operand v, the instruction after it at `after`.
        if (const uint32_t op = uint32_t(*after - OP_ADD); op <= BINOP_DIV) {
            // Applied at once to the value below it, a float.
            if (!FloatOperand(v, &x) || !FloatQuickOp(op, r0, x, &r0)) return nullptr;
            ip = after + 1;
            continue;
        }
        if (!IsCellValue(v) || AsCell(v)->type != TYPE_FLOAT) return nullptr;
        x = AsCell(v)->payloadA.f;
        ip = after;
    pushed_float:
        if (two) return nullptr;
        r1 = r0;
        r0 = x;
        two = true;
    }
}

struct Fiber;

// Whether a float statement that RunFloatStatements can do may begin with
// this opcode: a push of a local or a constant, a local-and-local or
// local-and-small-int operator, the clearing of a loop's temporary, or the
// loop's step.  A table: the test follows every float statement the chain
// stores.
constexpr std::array<bool, 256> kBeginsFloatStatement = [] {
    std::array<bool, 256> t{};
    for (const uint8_t op :
         {OP_GET_LOCAL, OP_GET_LOCAL0, OP_GET_LOCAL1, OP_GET_LOCAL2, OP_GET_LOCAL3, OP_CONSTANT,
          OP_ARITH_LL_PUSH, OP_ARITH_L_IMM8, OP_NIL_LOCAL, OP_ITER_NEXT})
        t[op] = true;
    for (int op = 0; op < 256; op++) t[op] = t[op] || t[kFirstReplacedOpcode[op]];
    return t;
}();

// For an opcode of that table at ip: whether the statement's first operand
// is a float there, as a run needs (an int or a string one would end the
// run at once).
[[gnu::always_inline]] inline bool FloatStatementAhead(const uint8_t* ip, const Value* slots,
                                                       const Value* constants) {
    switch (kFirstReplacedOpcode[*ip]) {
        case OP_GET_LOCAL:
            return IsFloat(slots[ip[1]]);
        case OP_CONSTANT:
            return IsFloat(constants[ReadU16(ip + 1)]);
        case OP_ARITH_L_IMM8:
            return ip[2] <= BINOP_DIV && IsFloat(slots[ip[1]]);
        case OP_ARITH_LL_PUSH:
            return ip[2] <= BINOP_DIV && (IsFloat(slots[ip[1]]) || IsFloat(slots[ip[3]]));
        case OP_NIL_LOCAL:
        case OP_ITER_NEXT:
            return true;
        default:  // GET_LOCAL0 to GET_LOCAL3
            return IsFloat(slots[*ip - OP_GET_LOCAL0]);
    }
}

// ip begins a statement, after its LINE.  While the statements from ip are
// whole float expressions stored into locals, as RunFloatChain does them
// (without operands under the chain), or the clearing of a float local
// (NIL_LOCAL), they are done, with the LINE between them.  An ITER_NEXT
// between statements is done too, and its body after it, turn after turn,
// while the body's statements are all of these kinds: so a loop of float
// statements runs here to its end.  The ip after the last statement or step
// done is returned: the stack, the slots, the line, the loop counter, the
// quantum (*quantum, charged one unit a turn as the instruction's safe
// point does) and the counts are as running the instructions one by one
// would leave them.  A safe point that would stop (the fiber's flags, or the
// quantum's last unit) and the loop's end are left to the ITER_NEXT itself.
// When not even the first statement is done, nothing has changed and
// nullptr is returned.
const uint8_t* RunFloatStatements(const uint8_t* ip, CallFrame* frame, const Fiber* fiber,
                                  int32_t* quantum);

}  // namespace pelkor
