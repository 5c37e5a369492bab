// Checking a chunk tree before it runs (operands, jump targets, a sound
// operand-stack depth analysis) and linking its host calls to the registered
// host functions.
#pragma once

#include <cstdint>

#include "bytecode/chunk.h"

namespace pelkor {

// Deepest nesting of function chunks below the top chunk that is accepted.
constexpr int MAX_CHUNK_NESTING = 256;

// ValidateChunk(chunk, 0), then, when that succeeded, LinkChunkTree(chunk, 0).
// Prints nothing of its own; each failed check has logged its line.
bool ValidateAndLinkChunk(Chunk* chunk);
// true when the chunk and every chunk below it are valid.  The chunk is marked
// validated only when its own checks passed.
bool ValidateChunk(Chunk* chunk, int depth);
// LinkChunkTree(chunk, 0).
bool LinkChunk(Chunk* chunk);
// Resolves every host call of the tree; a chunk is marked linked only once all
// its host calls resolved.
bool LinkChunkTree(Chunk* chunk, int depth);

}  // namespace pelkor
