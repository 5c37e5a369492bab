// SHA-1 over a padded copy of the message.
#include "crypto/sha1.h"

#include "crypto/padded_message.h"

namespace pelkor {

namespace {

// Computes SHA-1 in one shot: PadMessage builds a padded heap copy of the message, Compress folds
// it block by block into five state words, and these are written out big-endian. The copy is a
// whole number of 64-byte blocks, so the loop needs no handling for a tail. It is wiped and freed
// before the digest is stored.
inline uint32_t Rotl(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }

void Compress(uint32_t h[5], const uint8_t* block) {
    uint32_t w[80];
    for (int i = 0; i < 16; i++)
        w[i] = uint32_t(block[4 * i]) << 24 | uint32_t(block[4 * i + 1]) << 16 |
               uint32_t(block[4 * i + 2]) << 8 | uint32_t(block[4 * i + 3]);
    for (int i = 16; i < 80; i++) w[i] = Rotl(w[i - 3] ^ w[i - 8] ^ w[i - 14] ^ w[i - 16], 1);
    uint32_t a = h[0], b = h[1], c = h[2], d = h[3], e = h[4];
    for (int i = 0; i < 80; i++) {
        uint32_t f, k;
        if (i < 20) {
            f = (b & c) | (~b & d);
            k = 0x5a827999;
        } else if (i < 40) {
            f = b ^ c ^ d;
            k = 0x6ed9eba1;
        } else if (i < 60) {
            f = (b & c) | (b & d) | (c & d);
            k = 0x8f1bbcdc;
        } else {
            f = b ^ c ^ d;
            k = 0xca62c1d6;
        }
        uint32_t t = Rotl(a, 5) + f + e + k + w[i];
        e = d;
        d = c;
        c = Rotl(b, 30);
        b = a;
        a = t;
    }
    // Adding to the old state, rather than replacing it, keeps the block step from simply being
    // run backwards.
    h[0] += a;
    h[1] += b;
    h[2] += c;
    h[3] += d;
    h[4] += e;
}

}  // namespace

bool Sha1Digest(const void* bytes, uint64_t length, uint8_t out[SHA1_DIGEST_BYTES]) {
    // The 9 is the 0x80 byte plus the 8-byte length: a 55-byte message still fits one block, while
    // 56 bytes need two.
    PaddedMessage m = PadMessage(bytes, length, SHA1_BLOCK_BYTES, 9);
    if (m.bytes == nullptr) return false;
    uint32_t h[5] = {0x67452301, 0xefcdab89, 0x98badcfe, 0x10325476, 0xc3d2e1f0};
    for (uint64_t at = 0; at < m.size; at += SHA1_BLOCK_BYTES) Compress(h, m.bytes + at);
    FreePaddedMessage(&m);
    for (int i = 0; i < 5; i++)
        for (int b = 0; b < 4; b++) out[4 * i + b] = uint8_t(h[i] >> (24 - 8 * b));
    return true;
}

}  // namespace pelkor
