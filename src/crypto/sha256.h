// SHA-256 (FIPS 180-4): the streaming state on the caller's stack, the
// compression function and the lowercase hex form of a 32-byte digest.  Every
// SHA-256 of the runtime goes through here: package signatures and pins, file
// hashing, plug-in pins, certificate fingerprints, Hash and Crypto.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

constexpr size_t SHA256_BLOCK_BYTES = 64;
constexpr size_t SHA256_DIGEST_BYTES = 32;

// No heap and no shared state: any number may be in use on any thread.
struct Sha256Context {
    uint8_t block[SHA256_BLOCK_BYTES];  // bytes waiting for a whole block
    uint32_t buffered;                  // 0..63 between calls
    uint64_t bitCount;                  // message bits already compressed
    uint32_t state[8];                  // the hash words
};

void Sha256Init(Sha256Context* ctx);
void Sha256Update(Sha256Context* ctx, const void* bytes, uint64_t length);
// Pads, compresses and writes the digest as big-endian words.
void Sha256Final(Sha256Context* ctx, uint8_t out[SHA256_DIGEST_BYTES]);
// One 64-byte block into the hash words; the bit count is the caller's.
void Sha256Compress(Sha256Context* ctx, const uint8_t block[SHA256_BLOCK_BYTES]);

// count whole blocks into the hash words: the portable code, the processor's
// SHA extensions (only where Sha256HasShaNi), and the one of the two chosen
// when the library is loaded.
using Sha256BlocksFn = void (*)(uint32_t state[8], const uint8_t* blocks, uint64_t count);
void Sha256CompressPortable(uint32_t state[8], const uint8_t* blocks, uint64_t count);
void Sha256CompressShaNi(uint32_t state[8], const uint8_t* blocks, uint64_t count);
bool Sha256HasShaNi();
extern const Sha256BlocksFn g_sha256Blocks;

// 64 lowercase hex digits and a NUL in one process-wide buffer that the next
// call overwrites: VM thread only, and callers copy the text before calling again.
const char* DigestToHex(const uint8_t digest[SHA256_DIGEST_BYTES]);

}  // namespace pelkor
