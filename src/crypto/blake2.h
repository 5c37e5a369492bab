// BLAKE2 (RFC 7693) without a key: BLAKE2s-256 for Hash.Blake2s, and the
// BLAKE2b digests shorter than the 16 bytes the sodium library accepts.  One
// compression template serves both word sizes.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

constexpr size_t BLAKE2S_BLOCK_BYTES = 64;
constexpr size_t BLAKE2S_DIGEST_BYTES = 32;
constexpr size_t BLAKE2B_BLOCK_BYTES = 128;
constexpr size_t BLAKE2B_MAX_DIGEST_BYTES = 64;

// The BLAKE2s compression function (10 rounds).  final is 0 or all ones.
void Blake2sCompress(uint32_t state[8], const uint8_t block[BLAKE2S_BLOCK_BYTES], uint32_t counter,
                     uint32_t counterHigh, uint32_t final);
// The 32-byte unkeyed BLAKE2s digest of bytes[0..length).
void Blake2sDigest(uint8_t out[BLAKE2S_DIGEST_BYTES], const void* bytes, uint64_t length);
// The unkeyed BLAKE2b digest of 1..64 bytes (others write nothing and give -1).
int Blake2bDigest(uint8_t* out, size_t outLength, const void* bytes, uint64_t length);

}  // namespace pelkor
