// Byte-level helpers shared by the Buffer and Memory members: unsigned loads
// and stores of 1 to 8 bytes in either byte order, sign extension, byte
// swapping, float bit patterns and the double-to-single rounding.
#pragma once

#include <cmath>
#include <cstdint>
#include <cstring>

namespace pelkor {

// The s bytes at p as one unsigned number (s at most 8), least significant
// first unless big.
inline uint64_t LoadUnsigned(const uint8_t* p, int s, bool big) {
    uint64_t v = 0;
    if (big) {
        for (int i = 0; i < s; i++) v = (v << 8) | p[i];
    } else {
        for (int i = s - 1; i >= 0; i--) v = (v << 8) | p[i];
    }
    return v;
}

// The low s bytes of v at p (s at most 8).
inline void StoreUnsigned(uint8_t* p, uint64_t v, int s, bool big) {
    for (int i = 0; i < s; i++) p[big ? s - 1 - i : i] = uint8_t(v >> (8 * i));
}

// The low s bytes of v sign-extended from bit 8s - 1.
inline int64_t SignExtend(uint64_t v, int s) {
    const int shift = 64 - 8 * s;
    return int64_t(v << shift) >> shift;
}

// The low width bytes (2, 4 or 8) in reverse order, zero-extended; other
// widths give v unchanged.
inline uint64_t ByteSwap(uint64_t v, int width) {
    switch (width) {
        case 2:
            return __builtin_bswap16(uint16_t(v));
        case 4:
            return __builtin_bswap32(uint32_t(v));
        case 8:
            return __builtin_bswap64(v);
        default:
            return v;
    }
}

// A double rounded to single precision as IEEE 754 does (to nearest, ties to
// even), with magnitudes past the largest single going to infinity.  Written
// out because converting an out-of-range double to float is undefined in C++.
inline float RoundToSingle(double d) {
    // Halfway between the largest single and 2^128: from here on the rounding
    // goes to infinity.
    constexpr double LIMIT = 340282356779733661637539395458142568448.0;
    if (std::isnan(d)) return std::nanf("");
    if (d >= LIMIT) return INFINITY;
    if (d <= -LIMIT) return -INFINITY;
    return float(d);
}

inline float SingleFromBits(uint32_t bits) {
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}
inline uint32_t SingleBits(float f) {
    uint32_t bits;
    std::memcpy(&bits, &f, 4);
    return bits;
}
inline double DoubleFromBits(uint64_t bits) {
    double d;
    std::memcpy(&d, &bits, 8);
    return d;
}
inline uint64_t DoubleBits(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, 8);
    return bits;
}

}  // namespace pelkor
