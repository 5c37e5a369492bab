// The rewrites of finished bytecode that run with optimisation on, after code
// generation and before validation: tail calls, then the peephole fusions.
// Neither changes a chunk's length or moves an instruction: shorter forms are
// padded with NOP, and nothing a jump lands on is removed or merged.
#pragma once

#include <cstdint>

#include "bytecode/chunk.h"

namespace pelkor {

// One byte per code offset plus the end, 1 where some instruction can
// transfer control; null when the code cannot be decoded.  The caller frees it.
uint8_t* BuildJumpTargetMap(const uint8_t* code, uint32_t length);

// A call directly followed by RETURN becomes its tail form, in the chunk and
// in the chunks of its function constants and class methods.
void OptimizeTailCalls(Chunk* chunk);

// Fuses instruction pairs, in the nested chunks first.  Null is ignored.
void RunPeephole(Chunk* chunk);

}  // namespace pelkor
