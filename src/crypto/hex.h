// Lowercase hex output and hex input in either case, for digests, keys,
// nonces, tags and signatures exchanged with scripts.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

// Writes 2n lowercase digits and a NUL: 1, or 0 (nothing written) when the
// buffer is smaller than 2n + 1.
int BytesToHex(const uint8_t* bytes, size_t n, char* out, size_t outSize);

// Decodes an even-length hex text of either case: the byte count, or -1 for an
// odd length, a bad digit or a buffer of fewer than length / 2 bytes.
int64_t HexDecode(const char* text, size_t length, uint8_t* out, size_t capacity);

}  // namespace pelkor
