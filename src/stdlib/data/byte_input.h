// The bytes of a Hash or Crypto argument: a string's bytes, or a block's
// storage (element width times count).
#pragma once

#include <cstdint>

#include "core/object.h"
#include "core/string.h"
#include "core/value.h"
#include "stdlib/data/block_storage.h"

namespace pelkor {

enum ByteInputKind : int {
    BYTES_NONE = 0,  // neither a string nor a block
    BYTES_OK = 1,
    BYTES_NO_STORAGE = 2,  // a block without storage
};

struct ByteInput {
    const uint8_t* data;
    uint64_t length;
    ByteInputKind kind;
};

inline ByteInput GetByteInput(Value v) {
    if (v != VALUE_NONE && IsString(v)) {
        const Cell* s = AsCell(v);
        return {reinterpret_cast<const uint8_t*>(StringBytes(s)), StringLength(s), BYTES_OK};
    }
    if (Cell* b = BlockArg(v)) {
        if (BlockData(b) == nullptr) return {nullptr, 0, BYTES_NO_STORAGE};
        return {BlockData(b), BlockByteSize(b), BYTES_OK};
    }
    return {nullptr, 0, BYTES_NONE};
}

}  // namespace pelkor
