// Hex helpers shared by the crypto tests.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

namespace pelkor::test {

// Converts between bytes and hex, and builds predictable messages for the tests. FromHex drops an
// odd last digit, so "abc" gives the single byte 0xab.
inline std::vector<uint8_t> FromHex(const std::string& hex) {
    std::vector<uint8_t> out;
    for (size_t i = 0; i + 1 < hex.size(); i += 2)
        out.push_back(uint8_t(std::stoul(hex.substr(i, 2), nullptr, 16)));
    return out;
}

inline std::string ToHex(const uint8_t* bytes, size_t n) {
    static const char* digits = "0123456789abcdef";
    std::string s;
    for (size_t i = 0; i < n; i++) {
        // High nibble first, in lower case: 0x9f becomes "9f", which expected literals must match
        // exactly.
        s += digits[bytes[i] >> 4];
        s += digits[bytes[i] & 15];
    }
    return s;
}

inline std::string ToHex(const std::vector<uint8_t>& v) { return ToHex(v.data(), v.size()); }

// Bytes 0, 1, 2, ... wrapping at 256.
inline std::vector<uint8_t> Counting(size_t n) {
    std::vector<uint8_t> v(n);
    // The cast wraps the index, so byte 999 is 231.
    for (size_t i = 0; i < n; i++) v[i] = uint8_t(i);
    return v;
}

}  // namespace pelkor::test
