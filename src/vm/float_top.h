// The interpreter's float-on-top states: which instructions the dispatch loop
// runs with the float on top of the operand stack held as a double instead of
// a cell (ops_float.inc has their handlers, interp.cpp the dispatch).
//
// A float result that no operand's cell could take would need a new cell
// only to be popped by the next instruction: an operator, a store into a
// local.  A float local or constant pushed would be counted only to be
// released again by it.  The handler that made the result, or the push,
// dispatches the next instruction through the first table below instead,
// with the double in hand.  The second table is for two such values: that
// one, and above it a number pushed after it.  Every opcode the
// tables do not name first puts those values on the operand stack as cells,
// exactly where the plain instructions would have left them, and then runs
// as usual; so no instruction but the ones named sees the state.
#pragma once

#include <array>
#include <cstdint>

#include "bytecode/opcodes.h"
#include "core/slab.h"
#include "core/value.h"
#include "vm/stack.h"

namespace pelkor {

// The handlers of the two states; SPILL, 0, is every opcode not named.
#define PELKOR_FLOAT_TOP_CASES(X) \
    X(SPILL)                      \
    X(GET_LOCAL)                  \
    X(GET_LOCAL0)                 \
    X(GET_LOCAL1)                 \
    X(GET_LOCAL2)                 \
    X(GET_LOCAL3)                 \
    X(CONSTANT)                   \
    X(IMM8)                       \
    X(ADD)                        \
    X(SUB)                        \
    X(MUL)                        \
    X(DIV)                        \
    X(CONSTANT_FLOAT_OP)          \
    X(ARITH_IMM8)                 \
    X(NEG)                        \
    X(SET_LOCAL)                  \
    X(SET_LOCAL0)                 \
    X(SET_LOCAL1)                 \
    X(SET_LOCAL2)                 \
    X(SET_LOCAL3)                 \
    X(ARITH_L)                    \
    X(ARITH_LL_PUSH)              \
    X(ARITH_L_IMM8)               \
    X(CONSTANT_LOCAL_OP)          \
    X(CONSTANT_LOCALN_OP)         \
    X(LOCAL_FLOAT_OP)             \
    X(LOCALN_FLOAT_OP)            \
    X(LOCAL_OP)                   \
    X(LOCAL0_OP)                  \
    X(LOCAL1_OP)                  \
    X(LOCAL2_OP)                  \
    X(LOCAL3_OP)                  \
    X(ARITH_LL_PUSH_OP)           \
    X(ADD_SET_LOCAL)              \
    X(SUB_SET_LOCAL)              \
    X(MUL_SET_LOCAL)              \
    X(DIV_SET_LOCAL)              \
    X(CONSTANT_OP_SET_LOCAL)

enum FloatTopCase : uint8_t {
#define PELKOR_FLOAT_TOP_ENUM(name) FLOAT_TOP_##name,
    PELKOR_FLOAT_TOP_CASES(PELKOR_FLOAT_TOP_ENUM)
#undef PELKOR_FLOAT_TOP_ENUM
};

// One float held: it may be pushed on, operated on with what lies under it,
// or stored.  The fused forms named are those of floats and locals.
constexpr std::array<uint8_t, 256> kOneFloatCases = [] {
    std::array<uint8_t, 256> t{};
    t[OP_GET_LOCAL] = FLOAT_TOP_GET_LOCAL;
    t[OP_GET_LOCAL0] = FLOAT_TOP_GET_LOCAL0;
    t[OP_GET_LOCAL1] = FLOAT_TOP_GET_LOCAL1;
    t[OP_GET_LOCAL2] = FLOAT_TOP_GET_LOCAL2;
    t[OP_GET_LOCAL3] = FLOAT_TOP_GET_LOCAL3;
    t[OP_CONSTANT] = FLOAT_TOP_CONSTANT;
    t[OP_IMM8] = FLOAT_TOP_IMM8;
    t[OP_ADD] = FLOAT_TOP_ADD;
    t[OP_SUB] = FLOAT_TOP_SUB;
    t[OP_MUL] = FLOAT_TOP_MUL;
    t[OP_DIV] = FLOAT_TOP_DIV;
    t[OP_CONSTANT_FLOAT_OP] = FLOAT_TOP_CONSTANT_FLOAT_OP;
    t[OP_ARITH_IMM8] = FLOAT_TOP_ARITH_IMM8;
    t[OP_NEG] = FLOAT_TOP_NEG;
    t[OP_SET_LOCAL] = FLOAT_TOP_SET_LOCAL;
    t[OP_SET_LOCAL0] = FLOAT_TOP_SET_LOCAL0;
    t[OP_SET_LOCAL1] = FLOAT_TOP_SET_LOCAL1;
    t[OP_SET_LOCAL2] = FLOAT_TOP_SET_LOCAL2;
    t[OP_SET_LOCAL3] = FLOAT_TOP_SET_LOCAL3;
    t[OP_ARITH_L] = FLOAT_TOP_ARITH_L;
    t[OP_ARITH_LL_PUSH] = FLOAT_TOP_ARITH_LL_PUSH;
    t[OP_ARITH_L_IMM8] = FLOAT_TOP_ARITH_L_IMM8;
    t[OP_CONSTANT_LOCAL_OP] = FLOAT_TOP_CONSTANT_LOCAL_OP;
    t[OP_CONSTANT_LOCALN_OP] = FLOAT_TOP_CONSTANT_LOCALN_OP;
    t[OP_LOCAL_FLOAT_OP] = FLOAT_TOP_LOCAL_FLOAT_OP;
    t[OP_LOCALN_FLOAT_OP] = FLOAT_TOP_LOCALN_FLOAT_OP;
    t[OP_LOCAL_OP] = FLOAT_TOP_LOCAL_OP;
    t[OP_LOCAL0_OP] = FLOAT_TOP_LOCAL0_OP;
    t[OP_LOCAL1_OP] = FLOAT_TOP_LOCAL1_OP;
    t[OP_LOCAL2_OP] = FLOAT_TOP_LOCAL2_OP;
    t[OP_LOCAL3_OP] = FLOAT_TOP_LOCAL3_OP;
    t[OP_ARITH_LL_PUSH_OP] = FLOAT_TOP_ARITH_LL_PUSH_OP;
    // An operator then the store: with one held, the operator alone, and
    // the form of a float constant stored at once.
    t[OP_ADD_SET_LOCAL] = FLOAT_TOP_ADD_SET_LOCAL;
    t[OP_SUB_SET_LOCAL] = FLOAT_TOP_SUB_SET_LOCAL;
    t[OP_MUL_SET_LOCAL] = FLOAT_TOP_MUL_SET_LOCAL;
    t[OP_DIV_SET_LOCAL] = FLOAT_TOP_DIV_SET_LOCAL;
    t[OP_CONSTANT_OP_SET_LOCAL] = FLOAT_TOP_CONSTANT_OP_SET_LOCAL;
    return t;
}();

// Two held: the same but for the stores and ARITH_L, which would leave the
// lower one behind (both are pushed first).  A third push pushes the lower
// one and goes on with one held.
constexpr std::array<uint8_t, 256> kTwoFloatCases = [] {
    std::array<uint8_t, 256> t = kOneFloatCases;
    for (uint8_t op :
         {OP_SET_LOCAL, OP_SET_LOCAL0, OP_SET_LOCAL1, OP_SET_LOCAL2, OP_SET_LOCAL3, OP_ARITH_L})
        t[op] = FLOAT_TOP_SPILL;
    return t;
}();

// Pushes a held value as its push would have: the borrowed cell or small int
// (VALUE_NONE for none) counted, else the made float d in a cell from the
// number-box cache.  False when the cache is empty: nothing is pushed, and
// the caller allocates (which may raise).
[[gnu::always_inline]] inline bool PushHeldFloat(double d, Value borrowed) {
    if (borrowed != VALUE_NONE) {
        PushOperand(borrowed);
        return true;
    }
    const Value r = CachedFloat(d);
    if (r == VALUE_NONE) return false;
    PushOperandOwned(r);
    return true;
}

}  // namespace pelkor
