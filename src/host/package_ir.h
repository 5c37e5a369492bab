// Stored JIT IR of a package chunk.  IR from a file is outside input that the
// native code compiler would turn into machine code, so it is kept only once
// the IR validator has accepted it; otherwise the function runs interpreted.
#pragma once

#include <cstdint>

namespace pelkor {

struct Chunk;

// Copies the IR into the chunk when it is valid (setting its length, capacity
// and register count); invalid IR is dropped with an error line.
void KeepStoredIr(Chunk* chunk, const uint8_t* ir, uint32_t length);

}  // namespace pelkor
