// One-shot checksums and small non-cryptographic hashes over a byte range:
// CRC-32, CRC-32C, CRC-16/ARC, CRC-8 (SMBus), xxHash32, SipHash-2-4 and
// Adler-32.  None allocates; an empty input gives its algorithm's value for the
// empty message.  (XXH64 is the value core's; BLAKE2s is in blake2.h.)
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

// Reflected 0xEDB88320, initial and final XOR 0xFFFFFFFF.
uint32_t Crc32(const void* bytes, uint64_t length);
// Reflected 0x82F63B78 (Castagnoli), initial and final XOR 0xFFFFFFFF; the
// processor's CRC32 instruction when it has SSE4.2.
uint32_t Crc32c(const void* bytes, uint64_t length);
// Reflected 0xA001, initial 0, no final XOR.
uint16_t Crc16Arc(const void* bytes, uint64_t length);
// Polynomial 0x07, initial 0, not reflected, no final XOR.
uint8_t Crc8(const void* bytes, uint64_t length);
uint32_t Xxh32(const void* bytes, uint64_t length, uint32_t seed);
// 64-bit output; the key is two little-endian words.
uint64_t SipHash24(const void* bytes, uint64_t length, const uint8_t key[16]);
uint32_t Adler32(const void* bytes, uint64_t length);

// Whether Crc32c uses the CRC32 instruction: -1 until the first call asks the
// processor, then 1 or 0.  Tests set it to compare both paths.
extern int g_crc32cHardware;

}  // namespace pelkor
