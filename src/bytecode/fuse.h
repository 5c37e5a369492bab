// The fuse pass: rewrites, in memory, the instruction sequences that have a
// fused form in the opcode table (the rows flagged OPF_INTERNAL) into that
// form.  It runs on a chunk tree that was validated and linked, before its
// first run, and never on code that will be stored.
#pragma once

#include "bytecode/chunk.h"

namespace pelkor {

// Rewrites the chunk and every function and method chunk below it, each once
// (the chunk's fused flag).  A chunk that is not validated is left as it is.
// The rewrite keeps the length of every sequence and each byte after a fused
// form's opcode (but the byte after a GET_LOCAL0..3, which LOCALN_FLOAT_OP
// takes for the slot), so offsets, jump targets and line markers stay as
// they were;
// a sequence with a jump target, a line marker or any other instruction
// boundary inside it that something may reach is not fused.
void FuseChunkTree(Chunk* chunk);

}  // namespace pelkor
