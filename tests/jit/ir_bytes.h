// Building IR streams in tests: pieces of bytes joined in order, with the
// little-endian forms of 16-, 32- and 64-bit operands.
#pragma once

#include <cstdint>
#include <cstring>
#include <initializer_list>
#include <vector>

namespace pelkor::test {

using Bytes = std::vector<uint8_t>;

inline Bytes Join(std::initializer_list<Bytes> pieces) {
    Bytes out;
    for (const Bytes& p : pieces) out.insert(out.end(), p.begin(), p.end());
    return out;
}

inline Bytes LE(uint64_t v, int n) {
    Bytes out;
    for (int i = 0; i < n; i++) out.push_back(uint8_t(v >> (8 * i)));
    return out;
}
inline Bytes U16(uint16_t v) { return LE(v, 2); }
inline Bytes U32(uint32_t v) { return LE(v, 4); }
inline Bytes U64(uint64_t v) { return LE(v, 8); }
inline Bytes F64(double d) {
    uint64_t bits;
    std::memcpy(&bits, &d, sizeof bits);
    return LE(bits, 8);
}

}  // namespace pelkor::test
