// SHA-256 streaming functions and the shared hex buffer of DigestToHex.
#include "crypto/sha256.h"

#include <cpuid.h>
#include <immintrin.h>

#include <cstring>

namespace pelkor {

namespace {

// Computes SHA-256 incrementally: Sha256Init sets the state, Sha256Update takes the input in
// pieces of whatever size, and Sha256Final pads and writes the digest. Between calls the context
// holds the chaining state, the count of bits already compressed and fewer than 64 buffered bytes.
// Blocks go through g_sha256Blocks, which points to either the SHA extension routine or the
// portable one; both take the same state layout and must give the same result. DigestToHex stands
// apart and formats a finished digest into a static buffer.
constexpr uint32_t kRoundConstants[64] = {
    0x428a2f98, 0x71374491, 0xb5c0fbcf, 0xe9b5dba5, 0x3956c25b, 0x59f111f1, 0x923f82a4, 0xab1c5ed5,
    0xd807aa98, 0x12835b01, 0x243185be, 0x550c7dc3, 0x72be5d74, 0x80deb1fe, 0x9bdc06a7, 0xc19bf174,
    0xe49b69c1, 0xefbe4786, 0x0fc19dc6, 0x240ca1cc, 0x2de92c6f, 0x4a7484aa, 0x5cb0a9dc, 0x76f988da,
    0x983e5152, 0xa831c66d, 0xb00327c8, 0xbf597fc7, 0xc6e00bf3, 0xd5a79147, 0x06ca6351, 0x14292967,
    0x27b70a85, 0x2e1b2138, 0x4d2c6dfc, 0x53380d13, 0x650a7354, 0x766a0abb, 0x81c2c92e, 0x92722c85,
    0xa2bfe8a1, 0xa81a664b, 0xc24b8b70, 0xc76c51a3, 0xd192e819, 0xd6990624, 0xf40e3585, 0x106aa070,
    0x19a4c116, 0x1e376c08, 0x2748774c, 0x34b0bcb5, 0x391c0cb3, 0x4ed8aa4a, 0x5b9cca4f, 0x682e6ff3,
    0x748f82ee, 0x78a5636f, 0x84c87814, 0x8cc70208, 0x90befffa, 0xa4506ceb, 0xbef9a3f7, 0xc67178f2,
};

constexpr uint32_t kInitialState[8] = {0x6a09e667, 0xbb67ae85, 0x3c6ef372, 0xa54ff53a,
                                       0x510e527f, 0x9b05688c, 0x1f83d9ab, 0x5be0cd19};

inline uint32_t Rotr(uint32_t x, int n) { return (x >> n) | (x << (32 - n)); }

// Building the word from single bytes gives the big-endian value on any host and needs no
// alignment.
inline uint32_t LoadBe32(const uint8_t* p) {
    return uint32_t(p[0]) << 24 | uint32_t(p[1]) << 16 | uint32_t(p[2]) << 8 | uint32_t(p[3]);
}

inline void StoreBe32(uint8_t* p, uint32_t v) {
    p[0] = uint8_t(v >> 24);
    p[1] = uint8_t(v >> 16);
    p[2] = uint8_t(v >> 8);
    p[3] = uint8_t(v);
}

// Room for 64 digits and a NUL. Each DigestToHex call overwrites it, so copy the text to keep it,
// and do not call from two threads at once.
char g_hexBuffer[2 * SHA256_DIGEST_BYTES + 1];

void CompressOne(uint32_t* stateWords, const uint8_t* block);

}  // namespace

void Sha256Init(Sha256Context* ctx) {
    std::memcpy(ctx->state, kInitialState, sizeof ctx->state);
    ctx->bitCount = 0;
    // The block needs no clearing, since only its first buffered bytes count as data.
    ctx->buffered = 0;
}

void Sha256Compress(Sha256Context* ctx, const uint8_t block[SHA256_BLOCK_BYTES]) {
    g_sha256Blocks(ctx->state, block, 1);
}

void Sha256CompressPortable(uint32_t state[8], const uint8_t* blocks, uint64_t count) {
    for (; count > 0; count--, blocks += SHA256_BLOCK_BYTES) CompressOne(state, blocks);
}

// The processor's SHA extensions: two rounds per instruction, the state kept
// in registers as ABEF and CDGH from block to block.
__attribute__((target("sha,sse4.1,ssse3"))) void Sha256CompressShaNi(uint32_t state[8],
                                                                     const uint8_t* blocks,
                                                                     uint64_t count) {
    // Reverses the bytes within each 32-bit lane, turning the message's big-endian words into
    // native ones.
    const __m128i byteSwap = _mm_set_epi64x(0x0c0d0e0f08090a0bULL, 0x0405060700010203ULL);
    // The round instruction wants the words grouped as ABEF and CDGH, so the state is rearranged
    // once here and put back in array order after the last block.
    __m128i tmp = _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state)), 0xB1);
    __m128i state1 =
        _mm_shuffle_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i*>(state + 4)), 0x1B);
    __m128i state0 = _mm_alignr_epi8(tmp, state1, 8);  // ABEF
    state1 = _mm_blend_epi16(state1, tmp, 0xF0);       // CDGH
    for (; count > 0; count--, blocks += SHA256_BLOCK_BYTES) {
        const __m128i abef = state0, cdgh = state1;
        __m128i w[4];
#pragma GCC unroll 16
        for (int g = 0; g < 16; g++) {
            if (g < 4) {
                w[g] = _mm_shuffle_epi8(
                    _mm_loadu_si128(reinterpret_cast<const __m128i*>(blocks + 16 * g)), byteSwap);
            } else {
                // w is a ring of the last 16 schedule words. For g = 5, slot 1 still holds words 4
                // to 7 and is then overwritten with words 20 to 23.
                __m128i next = _mm_sha256msg1_epu32(w[(g - 4) & 3], w[(g - 3) & 3]);
                // The shifted pair supplies the w[i - 7] terms: words 9 to 12 when g is 4.
                next = _mm_add_epi32(next, _mm_alignr_epi8(w[(g - 1) & 3], w[(g - 2) & 3], 4));
                w[g & 3] = _mm_sha256msg2_epu32(next, w[(g - 1) & 3]);
            }
            __m128i msg = _mm_add_epi32(
                w[g & 3],
                _mm_loadu_si128(reinterpret_cast<const __m128i*>(kRoundConstants + 4 * g)));
            // Each instruction does two rounds with the low two words of msg; the 0x0E shuffle
            // brings the upper two down for the second. The halves swap roles each time, so after
            // both calls state0 is ABEF again.
            state1 = _mm_sha256rnds2_epu32(state1, state0, msg);
            state0 = _mm_sha256rnds2_epu32(state0, state1, _mm_shuffle_epi32(msg, 0x0E));
        }
        state0 = _mm_add_epi32(state0, abef);
        state1 = _mm_add_epi32(state1, cdgh);
    }
    tmp = _mm_shuffle_epi32(state0, 0x1B);        // FEBA
    state1 = _mm_shuffle_epi32(state1, 0xB1);     // DCHG
    state0 = _mm_blend_epi16(tmp, state1, 0xF0);  // DCBA
    state1 = _mm_alignr_epi8(state1, tmp, 8);     // HGFE
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state), state0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(state + 4), state1);
}

bool Sha256HasShaNi() {
    unsigned a = 0, b = 0, c = 0, d = 0;
    if (!__get_cpuid(1, &a, &b, &c, &d)) return false;
    // Taken before the second query overwrites c. The byte shuffle, align and blend instructions
    // need these two features, so SHA support alone is not enough.
    const bool ssse3 = (c >> 9) & 1, sse41 = (c >> 19) & 1;
    if (!__get_cpuid_count(7, 0, &a, &b, &c, &d)) return false;
    return ssse3 && sse41 && ((b >> 29) & 1);
}

// Chosen once, when the library is loaded.
const Sha256BlocksFn g_sha256Blocks =
    Sha256HasShaNi() ? Sha256CompressShaNi : Sha256CompressPortable;

namespace {

void CompressOne(uint32_t* stateWords, const uint8_t* block) {
    uint32_t w[64];
    for (int i = 0; i < 16; i++) w[i] = LoadBe32(block + 4 * i);
    for (int i = 16; i < 64; i++) {
        uint32_t s0 = Rotr(w[i - 15], 7) ^ Rotr(w[i - 15], 18) ^ (w[i - 15] >> 3);
        uint32_t s1 = Rotr(w[i - 2], 17) ^ Rotr(w[i - 2], 19) ^ (w[i - 2] >> 10);
        w[i] = w[i - 16] + s0 + w[i - 7] + s1;
    }
    uint32_t a = stateWords[0], b = stateWords[1], c = stateWords[2], d = stateWords[3];
    uint32_t e = stateWords[4], f = stateWords[5], g = stateWords[6], h = stateWords[7];
    for (int i = 0; i < 64; i++) {
        uint32_t t1 = h + (Rotr(e, 6) ^ Rotr(e, 11) ^ Rotr(e, 25)) + ((e & f) ^ (~e & g)) +
                      kRoundConstants[i] + w[i];
        uint32_t t2 = (Rotr(a, 2) ^ Rotr(a, 13) ^ Rotr(a, 22)) + ((a & b) ^ (a & c) ^ (b & c));
        h = g;
        g = f;
        f = e;
        e = d + t1;
        d = c;
        c = b;
        b = a;
        a = t1 + t2;
    }
    stateWords[0] += a;
    stateWords[1] += b;
    stateWords[2] += c;
    stateWords[3] += d;
    stateWords[4] += e;
    stateWords[5] += f;
    stateWords[6] += g;
    stateWords[7] += h;
}

}  // namespace

void Sha256Update(Sha256Context* ctx, const void* bytes, uint64_t length) {
    // Leaves early so that a null pointer with no bytes does not reach memcpy.
    if (length == 0) return;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (ctx->buffered > 0) {
        // With 60 bytes buffered and 10 arriving, 4 complete the block, which is compressed, and
        // the other 6 are buffered at the end.
        uint64_t take = SHA256_BLOCK_BYTES - ctx->buffered;
        if (take > length) take = length;
        std::memcpy(ctx->block + ctx->buffered, p, take);
        ctx->buffered += uint32_t(take);
        p += take;
        length -= take;
        if (ctx->buffered < SHA256_BLOCK_BYTES) return;
        Sha256Compress(ctx, ctx->block);
        ctx->bitCount += 512;
        ctx->buffered = 0;
    }
    // Whole blocks straight from the caller's bytes, no copy, in one call.
    if (length >= SHA256_BLOCK_BYTES) {
        uint64_t blocks = length / SHA256_BLOCK_BYTES;
        g_sha256Blocks(ctx->state, p, blocks);
        ctx->bitCount += blocks * 512;
        p += blocks * SHA256_BLOCK_BYTES;
        length -= blocks * SHA256_BLOCK_BYTES;
    }
    if (length > 0) std::memcpy(ctx->block, p, length);
    // Assigned, not added: the buffer is empty by this point, and at most 63 bytes remain.
    ctx->buffered = uint32_t(length);
}

void Sha256Final(Sha256Context* ctx, uint8_t out[SHA256_DIGEST_BYTES]) {
    uint32_t n = ctx->buffered;
    ctx->block[n] = 0x80;
    // The 0x80 byte and the 8-byte length must fit behind the data. 55 + 1 + 8 fills the block
    // exactly; from 56 on, the length goes into a second block.
    if (n > 55) {
        std::memset(ctx->block + n + 1, 0, SHA256_BLOCK_BYTES - n - 1);
        Sha256Compress(ctx, ctx->block);
        std::memset(ctx->block, 0, 56);
    } else {
        std::memset(ctx->block + n + 1, 0, 55 - n);
    }
    // bitCount covers compressed blocks only, so the tail is added here: 100 bytes give 512 + 36 *
    // 8 = 800.
    uint64_t bits = ctx->bitCount + uint64_t(n) * 8;
    for (int i = 0; i < 8; i++) ctx->block[56 + i] = uint8_t(bits >> (56 - 8 * i));
    // The state now includes the padding, so the context needs Sha256Init before it can hash
    // again.
    Sha256Compress(ctx, ctx->block);
    for (int i = 0; i < 8; i++) StoreBe32(out + 4 * i, ctx->state[i]);
}

const char* DigestToHex(const uint8_t digest[SHA256_DIGEST_BYTES]) {
    static constexpr char kDigits[] = "0123456789abcdef";
    for (size_t i = 0; i < SHA256_DIGEST_BYTES; i++) {
        g_hexBuffer[2 * i] = kDigits[digest[i] >> 4];
        g_hexBuffer[2 * i + 1] = kDigits[digest[i] & 15];
    }
    g_hexBuffer[2 * SHA256_DIGEST_BYTES] = 0;
    return g_hexBuffer;
}

}  // namespace pelkor
