// Checksums and small hashes, with the lazily built CRC tables and the
// processor probe of the CRC-32C path.  The tables and the probe are written
// on first use without locks: racing threads write the same values.
#include "crypto/checksums.h"

#include <nmmintrin.h>

#include <cstring>

namespace pelkor {

// Computes one-shot checksums and hashes, each call carrying its whole state in locals and
// returning the finished value. The two 32-bit CRCs share a table routine that takes its
// polynomial from the table it is given, and Crc32c can go through the processor instruction
// instead, with the same result. The 16-bit and 8-bit CRCs work bit by bit without a table. Only
// the CRC tables and this flag outlive a call.
int g_crc32cHardware = -1;

namespace {

struct CrcTable {
    uint32_t entries[256];
    // False at start because both tables have static storage; TableFor sets it after filling the
    // entries.
    bool built;
};

CrcTable g_crc32Table;
CrcTable g_crc32cTable;

// Entry i is the CRC of byte i shifted through eight reflected steps.
const uint32_t* TableFor(CrcTable& table, uint32_t polynomial) {
    if (!table.built) {
        for (uint32_t i = 0; i < 256; i++) {
            uint32_t c = i;
            // Entry 128 shows the step: seven plain shifts bring it down to 1, and the eighth
            // shifts that bit out and leaves the polynomial itself.
            for (int k = 0; k < 8; k++) c = (c & 1) ? (c >> 1) ^ polynomial : c >> 1;
            table.entries[i] = c;
        }
        table.built = true;
    }
    return table.entries;
}

// Two bytes per loop step, then the odd byte.
uint32_t ReflectedTableCrc(const uint32_t* t, const uint8_t* p, uint64_t length) {
    uint32_t c = 0xFFFFFFFFu;
    uint64_t i = 0;
    for (; i + 2 <= length; i += 2) {
        c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
        c = t[(c ^ p[i + 1]) & 0xFF] ^ (c >> 8);
    }
    if (i < length) c = t[(c ^ p[i]) & 0xFF] ^ (c >> 8);
    return ~c;
}

// The attribute enables SSE4.2 for this function alone, so callers must check the processor first;
// elsewhere the instruction would fault.
__attribute__((target("sse4.2"))) uint32_t Crc32cHardware(const uint8_t* p, uint64_t length) {
    uint64_t c = 0xFFFFFFFFu;
    uint64_t w;
    while (length >= 64) {
        for (int k = 0; k < 8; k++) {
            // Copying through memcpy allows input at any alignment.
            std::memcpy(&w, p + 8 * k, 8);
            c = _mm_crc32_u64(c, w);
        }
        p += 64;
        length -= 64;
    }
    while (length >= 8) {
        std::memcpy(&w, p, 8);
        c = _mm_crc32_u64(c, w);
        p += 8;
        length -= 8;
    }
    // The instruction leaves the upper 32 bits zero, so narrowing loses nothing.
    uint32_t c32 = uint32_t(c);
    // At most 7 bytes remain, and the 4, 2 and 1 byte steps each run at most once. A 77-byte input
    // is taken as 64 + 8 + 4 + 1.
    if (length >= 4) {
        uint32_t v;
        std::memcpy(&v, p, 4);
        c32 = _mm_crc32_u32(c32, v);
        p += 4;
        length -= 4;
    }
    if (length >= 2) {
        uint16_t v;
        std::memcpy(&v, p, 2);
        c32 = _mm_crc32_u16(c32, v);
        p += 2;
        length -= 2;
    }
    if (length >= 1) c32 = _mm_crc32_u8(c32, *p);
    return ~c32;
}

// The count must be 1..31, since 0 would shift right by the full width, which is undefined; the
// 64-bit form needs 1..63.
inline uint32_t Rotl32(uint32_t x, int n) { return (x << n) | (x >> (32 - n)); }
inline uint64_t Rotl64(uint64_t x, int n) { return (x << n) | (x >> (64 - n)); }

inline uint32_t Load32(const uint8_t* p) {
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;  // little-endian host
}

inline uint64_t Load64(const uint8_t* p) {
    uint64_t v;
    std::memcpy(&v, p, 8);
    return v;
}

constexpr uint32_t kXxPrime1 = 2654435761u;
constexpr uint32_t kXxPrime2 = 2246822519u;
constexpr uint32_t kXxPrime3 = 3266489917u;
constexpr uint32_t kXxPrime4 = 668265263u;
constexpr uint32_t kXxPrime5 = 374761393u;

inline uint32_t XxRound(uint32_t acc, uint32_t lane) {
    acc += lane * kXxPrime2;
    return Rotl32(acc, 13) * kXxPrime1;
}

inline void SipRound(uint64_t& v0, uint64_t& v1, uint64_t& v2, uint64_t& v3) {
    v0 += v1;
    v1 = Rotl64(v1, 13);
    v1 ^= v0;
    v0 = Rotl64(v0, 32);
    v2 += v3;
    v3 = Rotl64(v3, 16);
    v3 ^= v2;
    v0 += v3;
    v3 = Rotl64(v3, 21);
    v3 ^= v0;
    v2 += v1;
    v1 = Rotl64(v1, 17);
    v1 ^= v2;
    v2 = Rotl64(v2, 32);
}

}  // namespace

uint32_t Crc32(const void* bytes, uint64_t length) {
    // The full path would also give 0, as inverting the untouched initial value does; returning
    // early avoids building the table.
    if (length == 0) return 0;
    return ReflectedTableCrc(TableFor(g_crc32Table, 0xEDB88320u),
                             static_cast<const uint8_t*>(bytes), length);
}

uint32_t Crc32c(const void* bytes, uint64_t length) {
    if (length == 0) return 0;
    if (g_crc32cHardware < 0) g_crc32cHardware = __builtin_cpu_supports("sse4.2") ? 1 : 0;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    if (g_crc32cHardware == 1) return Crc32cHardware(p, length);
    return ReflectedTableCrc(TableFor(g_crc32cTable, 0x82F63B78u), p, length);
}

uint16_t Crc16Arc(const void* bytes, uint64_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint16_t c = 0;
    for (uint64_t i = 0; i < length; i++) {
        c ^= p[i];
        // The top bit decides before the shift, and the cast drops it afterwards. A single byte
        // 0x01 reaches 0x80 after seven shifts, and the eighth yields 0x07.
        for (int k = 0; k < 8; k++) c = (c & 1) ? uint16_t((c >> 1) ^ 0xA001) : uint16_t(c >> 1);
    }
    return c;
}

uint8_t Crc8(const void* bytes, uint64_t length) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    uint8_t c = 0;
    for (uint64_t i = 0; i < length; i++) {
        c ^= p[i];
        for (int k = 0; k < 8; k++) c = (c & 0x80) ? uint8_t((c << 1) ^ 0x07) : uint8_t(c << 1);
    }
    return c;
}

uint32_t Xxh32(const void* bytes, uint64_t length, uint32_t seed) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    const uint8_t* end = p + length;
    uint32_t h;
    if (length >= 16) {
        uint32_t v1 = seed + kXxPrime1 + kXxPrime2, v2 = seed + kXxPrime2, v3 = seed,
                 v4 = seed - kXxPrime1;
        // The last position where a full 16-byte stripe still fits. With 35 bytes it is offset 19,
        // so stripes run at 0 and 16 and three bytes are left for the byte loop below.
        const uint8_t* limit = end - 16;
        do {
            v1 = XxRound(v1, Load32(p));
            v2 = XxRound(v2, Load32(p + 4));
            v3 = XxRound(v3, Load32(p + 8));
            v4 = XxRound(v4, Load32(p + 12));
            p += 16;
        } while (p <= limit);
        h = Rotl32(v1, 1) + Rotl32(v2, 7) + Rotl32(v3, 12) + Rotl32(v4, 18);
    } else {
        h = seed + kXxPrime5;
    }
    // Only the low 32 bits of the length enter the hash.
    h += uint32_t(length);
    for (; p + 4 <= end; p += 4) h = Rotl32(h + Load32(p) * kXxPrime3, 17) * kXxPrime4;
    for (; p < end; p++) h = Rotl32(h + *p * kXxPrime5, 11) * kXxPrime1;
    // The shifts and multiplications spread the last bytes read over the whole result.
    h ^= h >> 15;
    h *= kXxPrime2;
    h ^= h >> 13;
    h *= kXxPrime3;
    h ^= h >> 16;
    return h;
}

uint64_t SipHash24(const void* bytes, uint64_t length, const uint8_t key[16]) {
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    const uint64_t k0 = Load64(key), k1 = Load64(key + 8);
    uint64_t v0 = 0x736f6d6570736575ull ^ k0, v1 = 0x646f72616e646f6dull ^ k1;
    uint64_t v2 = 0x6c7967656e657261ull ^ k0, v3 = 0x7465646279746573ull ^ k1;
    const uint64_t whole = length & ~uint64_t(7);
    for (uint64_t i = 0; i < whole; i += 8) {
        uint64_t m = Load64(p + i);
        // Each word enters v3 before the two rounds and v0 after them; this order is part of the
        // algorithm.
        v3 ^= m;
        SipRound(v0, v1, v2, v3);
        SipRound(v0, v1, v2, v3);
        v0 ^= m;
    }
    // The last word: the tail bytes and the length's low byte on top.
    uint64_t b = uint64_t(length & 0xFF) << 56;
    // For 15 bytes, p[8] to p[14] fill bits 0-55 below the length byte. When the length is a
    // multiple of 8 the word holds only that byte, and it is still mixed in.
    for (uint64_t i = 0; i < (length & 7); i++) b |= uint64_t(p[whole + i]) << (8 * i);
    v3 ^= b;
    SipRound(v0, v1, v2, v3);
    SipRound(v0, v1, v2, v3);
    v0 ^= b;
    // Marks the end of the message before the four closing rounds.
    v2 ^= 0xFF;
    for (int r = 0; r < 4; r++) SipRound(v0, v1, v2, v3);
    return v0 ^ v1 ^ v2 ^ v3;
}

uint32_t Adler32(const void* bytes, uint64_t length) {
    // 5552 is the most bytes the 32-bit sums take before they could overflow.
    constexpr uint32_t kMod = 65521, kRun = 5552;
    const uint8_t* p = static_cast<const uint8_t*>(bytes);
    // Starting a at 1 makes leading zero bytes count in b and gives 1 for empty input. The single
    // byte 97 makes both sums 98, so the result is 0x00620062.
    uint32_t a = 1, b = 0;
    while (length > 0) {
        uint32_t n = length < kRun ? uint32_t(length) : kRun;
        length -= n;
        while (n-- > 0) {
            a += *p++;
            b += a;
        }
        a %= kMod;
        b %= kMod;
    }
    // Both sums are below 65521 here, so each fits its 16-bit half.
    return (b << 16) | a;
}

}  // namespace pelkor
