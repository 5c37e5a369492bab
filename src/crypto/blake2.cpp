// BLAKE2s and BLAKE2b over one compression template; the two differ only in
// word size, rotation counts, round count and initial words.
#include "crypto/blake2.h"

#include <cstring>

namespace pelkor {

namespace {

constexpr uint8_t kSigma[10][16] = {
    {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15},
    {14, 10, 4, 8, 9, 15, 13, 6, 1, 12, 0, 2, 11, 7, 5, 3},
    {11, 8, 12, 0, 5, 2, 15, 13, 10, 14, 3, 6, 7, 1, 9, 4},
    {7, 9, 3, 1, 13, 12, 11, 14, 2, 6, 5, 10, 4, 0, 15, 8},
    {9, 0, 5, 7, 2, 4, 10, 15, 14, 1, 11, 12, 6, 8, 3, 13},
    {2, 12, 6, 10, 0, 11, 8, 3, 4, 13, 7, 5, 15, 14, 1, 9},
    {12, 5, 1, 15, 14, 13, 4, 10, 0, 7, 6, 3, 9, 2, 8, 11},
    {13, 11, 7, 14, 12, 1, 3, 9, 5, 0, 15, 4, 8, 6, 2, 10},
    {6, 15, 14, 9, 11, 3, 0, 8, 12, 2, 13, 7, 1, 4, 10, 5},
    {10, 2, 8, 4, 7, 6, 1, 5, 15, 11, 9, 14, 3, 12, 13, 0},
};

// The first 32 (BLAKE2s) or 64 (BLAKE2b) bits of the fractional parts of the
// square roots of the first eight primes.
constexpr uint32_t kIvS[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                              0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};
constexpr uint64_t kIvB[8] = {0x6a09e667f3bcc908, 0xbb67ae8584caa73b, 0x3c6ef372fe94f82b,
                              0xa54ff53a5f1d36f1, 0x510e527fade682d1, 0x9b05688c2b3e6c1f,
                              0x1f83d9abfb41bd6b, 0x5be0cd19137e2179};

template <typename W>
struct Variant;

template <>
struct Variant<uint32_t> {
    static constexpr int kRounds = 10;
    static constexpr int kRot[4] = {16, 12, 8, 7};
    static constexpr size_t kBlock = BLAKE2S_BLOCK_BYTES;
    static const uint32_t* Iv() { return kIvS; }
};

template <>
struct Variant<uint64_t> {
    static constexpr int kRounds = 12;
    static constexpr int kRot[4] = {32, 24, 16, 63};
    static constexpr size_t kBlock = BLAKE2B_BLOCK_BYTES;
    static const uint64_t* Iv() { return kIvB; }
};

template <typename W>
inline W Rotr(W x, int n) {
    return W(x >> n) | W(x << (sizeof(W) * 8 - n));
}

template <typename W>
inline W LoadLe(const uint8_t* p) {
    W w = 0;
    for (size_t i = 0; i < sizeof(W); i++) w |= W(p[i]) << (8 * i);
    return w;
}

template <typename W>
inline void Mix(W* v, int a, int b, int c, int d, W x, W y) {
    constexpr const int* r = Variant<W>::kRot;
    v[a] = v[a] + v[b] + x;
    v[d] = Rotr<W>(v[d] ^ v[a], r[0]);
    v[c] = v[c] + v[d];
    v[b] = Rotr<W>(v[b] ^ v[c], r[1]);
    v[a] = v[a] + v[b] + y;
    v[d] = Rotr<W>(v[d] ^ v[a], r[2]);
    v[c] = v[c] + v[d];
    v[b] = Rotr<W>(v[b] ^ v[c], r[3]);
}

template <typename W>
void Compress(W h[8], const uint8_t* block, W counterLow, W counterHigh, W final) {
    W m[16], v[16];
    for (int i = 0; i < 16; i++) m[i] = LoadLe<W>(block + i * sizeof(W));
    const W* iv = Variant<W>::Iv();
    for (int i = 0; i < 8; i++) {
        v[i] = h[i];
        v[i + 8] = iv[i];
    }
    v[12] ^= counterLow;
    v[13] ^= counterHigh;
    v[14] ^= final;
    for (int round = 0; round < Variant<W>::kRounds; round++) {
        const uint8_t* s = kSigma[round % 10];
        Mix<W>(v, 0, 4, 8, 12, m[s[0]], m[s[1]]);
        Mix<W>(v, 1, 5, 9, 13, m[s[2]], m[s[3]]);
        Mix<W>(v, 2, 6, 10, 14, m[s[4]], m[s[5]]);
        Mix<W>(v, 3, 7, 11, 15, m[s[6]], m[s[7]]);
        Mix<W>(v, 0, 5, 10, 15, m[s[8]], m[s[9]]);
        Mix<W>(v, 1, 6, 11, 12, m[s[10]], m[s[11]]);
        Mix<W>(v, 2, 7, 8, 13, m[s[12]], m[s[13]]);
        Mix<W>(v, 3, 4, 9, 14, m[s[14]], m[s[15]]);
    }
    for (int i = 0; i < 8; i++) h[i] ^= v[i] ^ v[i + 8];
}

// Unkeyed digest: whole blocks while more than one block remains, then the
// last (possibly partial, zero-padded; all zero for an empty input) block with
// the final flag.
template <typename W>
void Digest(uint8_t* out, size_t outLength, const uint8_t* p, uint64_t length) {
    constexpr size_t kBlock = Variant<W>::kBlock;
    W h[8];
    const W* iv = Variant<W>::Iv();
    for (int i = 0; i < 8; i++) h[i] = iv[i];
    // Parameter block: digest length, key length 0, fanout 1, depth 1.
    h[0] ^= W(0x01010000u | outLength);
    // The byte counter is 2 words wide; a u64 length fits BLAKE2b's low word and
    // spills into BLAKE2s's high word.
    uint64_t done = 0;
    while (length - done > kBlock) {
        done += kBlock;
        Compress<W>(h, p + done - kBlock, W(done), W(sizeof(W) == 4 ? done >> 32 : 0), 0);
    }
    uint8_t last[kBlock] = {};
    if (length > done) std::memcpy(last, p + done, size_t(length - done));
    Compress<W>(h, last, W(length), W(sizeof(W) == 4 ? length >> 32 : 0), W(~W(0)));
    uint8_t full[8 * sizeof(W)];
    for (int i = 0; i < 8; i++)
        for (size_t b = 0; b < sizeof(W); b++) full[i * sizeof(W) + b] = uint8_t(h[i] >> (8 * b));
    std::memcpy(out, full, outLength);
}

}  // namespace

void Blake2sCompress(uint32_t state[8], const uint8_t block[BLAKE2S_BLOCK_BYTES], uint32_t counter,
                     uint32_t counterHigh, uint32_t final) {
    Compress<uint32_t>(state, block, counter, counterHigh, final);
}

void Blake2sDigest(uint8_t out[BLAKE2S_DIGEST_BYTES], const void* bytes, uint64_t length) {
    Digest<uint32_t>(out, BLAKE2S_DIGEST_BYTES, static_cast<const uint8_t*>(bytes), length);
}

int Blake2bDigest(uint8_t* out, size_t outLength, const void* bytes, uint64_t length) {
    if (outLength < 1 || outLength > BLAKE2B_MAX_DIGEST_BYTES) return -1;
    Digest<uint64_t>(out, outLength, static_cast<const uint8_t*>(bytes), length);
    return 0;
}

}  // namespace pelkor
