// The storage of a block as the Buffer members see it: its bytes, and the
// routines that move it (growing to a count, appending bytes) while keeping
// exactly the current storage registered with its current byte length.
#pragma once

#include <cstdint>

#include "core/object.h"
#include "core/value.h"

namespace pelkor {

// Longest storage a block may be moved to: what the tracked allocator gives.
constexpr uint64_t MAX_BLOCK_STORAGE = 0x7FFFFFFF;

// The bytes of a block cell; NULL for a block without storage.
inline uint8_t* BlockData(const Cell* b) { return static_cast<uint8_t*>(b->payloadA.p); }

// A block argument's cell, or NULL for anything else (nil included).
inline Cell* BlockArg(Value v) { return v != VALUE_NONE && IsBlock(v) ? AsCell(v) : nullptr; }

// Grows a block to at least n elements (the new bytes zero): 1, or 0 for n
// below 1, a size above MAX_BLOCK_STORAGE, or a failed reallocation (raised;
// the old storage then stays, registered).  A block that already has n
// elements gives 1 unchanged.
int ReserveBlockElements(Cell* block, uint64_t n);
// The same for native code, with n as an unsigned 32-bit count; a non-block gives 0.
int ReserveBlock(Value block, uint32_t n);

// Appends n bytes (a multiple of the width); data may be the block's own
// bytes.  The new element count, or 0 when the result would pass
// MAX_BLOCK_STORAGE or the reallocation failed (raised; nothing changed).
uint64_t AppendBlockBytes(Cell* block, const uint8_t* data, uint64_t n);

// Turns the block cell into a string of the bytes before its first zero byte
// (all of them when it has none, the storage then extended by one zero byte).
// false when that extension fails (raised; the block unchanged).
bool ConvertBlockToString(Cell* block);

}  // namespace pelkor
