// One-shot SHA-1 (FIPS 180-4), for Hash.Sha1 and Crypto.HmacSha1 only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

constexpr size_t SHA1_BLOCK_BYTES = 64;
constexpr size_t SHA1_DIGEST_BYTES = 20;

// Hashes a padded copy of the input (a tracked allocation).  false when that
// allocation fails; the allocator has raised the error and out is untouched.
bool Sha1Digest(const void* bytes, uint64_t length, uint8_t out[SHA1_DIGEST_BYTES]);

}  // namespace pelkor
