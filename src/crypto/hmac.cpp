// HMAC over the library's own SHA-256 (streamed) and the one-shot SHA-1 and
// SHA-512 (which take the whole inner input as one heap copy).
#include "crypto/hmac.h"

#include <cstdlib>
#include <cstring>

#include "core/sysmem.h"
#include "crypto/primitives.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"

namespace pelkor {

namespace {

// Computes HMAC as H(outer pad, H(inner pad, message)), after bringing the key to exactly one
// block. Hmac streams SHA-256 through a context, while SHA-1 and SHA-512 go through
// DigestOfPadAndMessage, which joins pad and message on the heap because their digest functions
// take a single buffer. A failed allocation travels up as false in ok, and control still reaches
// the wipes at the end of Hmac. The stack buffers are sized for SHA-512, so the other hashes use
// only the front of them.
constexpr size_t MAX_HMAC_BLOCK = 128;
constexpr size_t MAX_HMAC_DIGEST = 64;

// SHA-256 and SHA-1 share the 64-byte block; only SHA-512 uses 128.
size_t BlockSize(HmacHash hash) { return hash == HMAC_SHA512 ? 128 : 64; }

// One-shot digest of bytes; false when its padded copy could not be made.
bool Digest(HmacHash hash, const uint8_t* bytes, uint64_t length, uint8_t* out) {
    switch (hash) {
        case HMAC_SHA256: {
            Sha256Context ctx;
            Sha256Init(&ctx);
            Sha256Update(&ctx, bytes, length);
            Sha256Final(&ctx, out);
            // The context's block buffer can still hold key bytes when a long key is being
            // digested.
            crypto_wipe(&ctx, sizeof ctx);
            return true;
        }
        case HMAC_SHA1:
            return Sha1Digest(bytes, length, out);
        case HMAC_SHA512:
            return Sha512Digest(bytes, length, out);
    }
    return false;
}

// H(pad || message) for the hashes that take one buffer: a tracked heap copy,
// wiped and freed afterwards.
bool DigestOfPadAndMessage(HmacHash hash, const uint8_t* pad, size_t padLength,
                           const uint8_t* message, uint64_t messageLength, uint8_t* out) {
    const uint64_t total = padLength + messageLength;
    auto* input = static_cast<uint8_t*>(AllocMemory(size_t(total)));
    if (input == nullptr) return false;
    std::memcpy(input, pad, padLength);
    // The guard lets an empty message come with a null pointer, which memcpy must not be given.
    if (messageLength > 0) std::memcpy(input + padLength, message, size_t(messageLength));
    bool ok = Digest(hash, input, total, out);
    crypto_wipe(input, size_t(total));
    free(input);
    return ok;
}

}  // namespace

size_t HmacDigestSize(HmacHash hash) {
    switch (hash) {
        case HMAC_SHA256:
            return SHA256_DIGEST_BYTES;
        case HMAC_SHA1:
            return SHA1_DIGEST_BYTES;
        case HMAC_SHA512:
            return SHA512_DIGEST_BYTES;
    }
    return 0;
}

bool Hmac(HmacHash hash, const uint8_t* key, uint64_t keyLength, const uint8_t* message,
          uint64_t messageLength, uint8_t* out) {
    const size_t b = BlockSize(hash), l = HmacDigestSize(hash);
    // Starts as zeros because HMAC pads a short key with zeros up to the block size; an empty key
    // leaves the whole block zero.
    uint8_t keyBlock[MAX_HMAC_BLOCK] = {};
    uint8_t innerPad[MAX_HMAC_BLOCK], outerPad[MAX_HMAC_BLOCK];
    uint8_t inner[MAX_HMAC_DIGEST];
    uint8_t outerInput[MAX_HMAC_BLOCK + MAX_HMAC_DIGEST];
    bool ok = true;
    if (keyLength <= b) {
        if (keyLength > 0) std::memcpy(keyBlock, key, size_t(keyLength));
    } else {
        // A key longer than a block is replaced by its digest.
        uint8_t keyDigest[MAX_HMAC_DIGEST];
        ok = Digest(hash, key, keyLength, keyDigest);
        std::memcpy(keyBlock, keyDigest, l);
        crypto_wipe(keyDigest, sizeof keyDigest);
    }
    for (size_t i = 0; i < b; i++) {
        // The two constants make the passes start from different blocks: a zero key byte becomes
        // 0x36 inside and 0x5c outside.
        innerPad[i] = keyBlock[i] ^ 0x36;
        outerPad[i] = keyBlock[i] ^ 0x5c;
    }
    if (ok && hash == HMAC_SHA256) {
        Sha256Context ctx;
        Sha256Init(&ctx);
        Sha256Update(&ctx, innerPad, b);
        Sha256Update(&ctx, message, messageLength);
        Sha256Final(&ctx, inner);
        Sha256Init(&ctx);
        Sha256Update(&ctx, outerPad, b);
        Sha256Update(&ctx, inner, l);
        Sha256Final(&ctx, out);
        crypto_wipe(&ctx, sizeof ctx);
    } else if (ok) {
        ok = DigestOfPadAndMessage(hash, innerPad, b, message, messageLength, inner);
        if (ok) {
            std::memcpy(outerInput, outerPad, b);
            std::memcpy(outerInput + b, inner, l);
            // The outer input is short and of fixed size: 64 + 20 = 84 bytes for SHA-1, 128 + 64 =
            // 192 for SHA-512.
            ok = Digest(hash, outerInput, b + l, out);
        }
    }
    // Runs after a failure too, since either pad gives back the key with one XOR.
    crypto_wipe(keyBlock, sizeof keyBlock);
    crypto_wipe(innerPad, sizeof innerPad);
    crypto_wipe(outerPad, sizeof outerPad);
    crypto_wipe(inner, sizeof inner);
    crypto_wipe(outerInput, sizeof outerInput);
    return ok;
}

}  // namespace pelkor
