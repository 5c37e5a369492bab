// HMAC (RFC 2104) over SHA-256, SHA-1 and SHA-512.  The key block, both pads
// and every intermediate that holds key material are wiped before returning.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

enum HmacHash : int { HMAC_SHA256 = 0, HMAC_SHA1 = 1, HMAC_SHA512 = 2 };

// The digest size of the hash: 32, 20 or 64.
size_t HmacDigestSize(HmacHash hash);

// Writes HmacDigestSize(hash) bytes.  false when a tracked allocation failed
// (SHA-1 and SHA-512 hash heap copies; the allocator raised the error).
bool Hmac(HmacHash hash, const uint8_t* key, uint64_t keyLength, const uint8_t* message,
          uint64_t messageLength, uint8_t* out);

}  // namespace pelkor
