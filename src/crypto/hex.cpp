// Hex encoding and decoding.
#include "crypto/hex.h"

namespace pelkor {

namespace {

// Converts between bytes and hex digits, two per byte with the high half first; DigitValue gives 0
// to 15, or the -1 that makes HexDecode fail.
int DigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

int BytesToHex(const uint8_t* bytes, size_t n, char* out, size_t outSize) {
    static constexpr char kDigits[] = "0123456789abcdef";
    // Halving the room instead of doubling n avoids overflow for a huge n; an outSize of 65 admits
    // at most 32 bytes.
    if (out == nullptr || outSize == 0 || n > (outSize - 1) / 2) return 0;
    for (size_t i = 0; i < n; i++) {
        out[2 * i] = kDigits[bytes[i] >> 4];
        out[2 * i + 1] = kDigits[bytes[i] & 15];
    }
    out[2 * n] = 0;
    return 1;
}

int64_t HexDecode(const char* text, size_t length, uint8_t* out, size_t capacity) {
    if (length % 2 != 0 || length / 2 > capacity) return -1;
    for (size_t i = 0; i < length; i += 2) {
        int hi = DigitValue(text[i]), lo = DigitValue(text[i + 1]);
        // Bytes decoded before the bad digit stay in out.
        if (hi < 0 || lo < 0) return -1;
        out[i / 2] = uint8_t(hi << 4 | lo);
    }
    return int64_t(length / 2);
}

}  // namespace pelkor
