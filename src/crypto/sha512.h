// One-shot SHA-512 (FIPS 180-4), for Hash.Sha512 and Crypto.HmacSha512 only.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

constexpr size_t SHA512_BLOCK_BYTES = 128;
constexpr size_t SHA512_DIGEST_BYTES = 64;

// Hashes a padded copy of the input (a tracked allocation).  false when that
// allocation fails; the allocator has raised the error and out is untouched.
bool Sha512Digest(const void* bytes, uint64_t length, uint8_t out[SHA512_DIGEST_BYTES]);

}  // namespace pelkor
