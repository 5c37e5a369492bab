// The padded copy of a whole message that the one-shot SHA-1 and SHA-512 hash
// block by block: the message, 0x80, zeros and the bit length big-endian in
// the last 8 bytes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

struct PaddedMessage {
    uint8_t* bytes;  // tracked allocation; NULL when it failed (raised)
    uint64_t size;   // a whole number of blocks
};

// block is 64 or 128; room is the bytes the padding needs at least (9 or 17).
PaddedMessage PadMessage(const void* bytes, uint64_t length, size_t block, size_t room);
// Wipes (the copy may hold key material) and frees it.
void FreePaddedMessage(PaddedMessage* m);

}  // namespace pelkor
