// The fuse pass: rewrites, in memory, the instruction sequences that have a
// fused form in the opcode table (the rows flagged OPF_INTERNAL) into that
// form.  It runs on a chunk tree that was validated and linked, before its
// first run, and never on code that will be stored.
#pragma once

#include <array>
#include <cstdint>

#include "bytecode/chunk.h"
#include "bytecode/opcodes.h"

namespace pelkor {

// Rewrites the chunk and every function and method chunk below it, each once
// (the chunk's fused flag).  A chunk that is not validated is left as it is.
// The rewrite keeps the length of every sequence and each byte after a fused
// form's opcode, so offsets, jump targets and line markers stay as they were;
// a sequence with a jump target, a line marker or any other instruction
// boundary inside it that something may reach is not fused.
void FuseChunkTree(Chunk* chunk);

// The opcode of the first instruction that a fused form replaces, for the
// forms that keep all of that instruction's operand bytes (and those of the
// instructions after it); every other opcode is its own.  Code that reads a
// sequence instruction by instruction reads such a form as the sequence it
// stands for.  A table: the float runs look every opcode up.
constexpr std::array<uint8_t, 256> kFirstReplacedOpcode = [] {
    std::array<uint8_t, 256> t{};
    for (int op = 0; op < 256; op++) t[op] = uint8_t(op);
    t[OP_IMM16_ARITH_L] = OP_IMM16;
    t[OP_IMM32_ARITH_L] = OP_IMM32;
    t[OP_GLOBAL_ARITH_C] = OP_GET_GLOBAL;
    t[OP_GLOBAL_ADD] = OP_GET_GLOBAL;
    t[OP_LOCAL_PROP_ARITH_C] = OP_GET_LOCAL_PROP;
    t[OP_ARITH_L_IMM8_INTO_L] = OP_ARITH_L_IMM8;
    t[OP_CONSTANT_ARITH_L] = OP_CONSTANT;
    t[OP_CONSTANT_FLOAT_OP] = OP_CONSTANT;
    t[OP_ARITH_LL_PUSH_L] = OP_ARITH_LL_PUSH;
    // CALL_LOCAL puts the slot where the CALL was: it stays itself.
    return t;
}();

}  // namespace pelkor
