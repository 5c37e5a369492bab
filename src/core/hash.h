// Name hashing: XXH64 over byte ranges, the hash of a C-string name, and the
// per-process seed that hash maps mix into their slot computation.  Names are
// identified by these hashes everywhere; the hashes themselves never use the seed.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

// XXH64 of bytes[0..length) with the given seed (0 everywhere in the runtime).
// Pure; safe from any thread.
uint64_t Xxh64(const void* bytes, size_t length, uint64_t seed);

// XXH64 (seed 0) of a NUL-terminated name.  NULL raises ErrorCode 6 and hashes
// as the empty text.
uint64_t HashName(const char* text);

// XXH64 of no bytes with seed 0.
constexpr uint64_t EMPTY_TEXT_HASH = 0xef46db3751d8e999ull;

// Per-process map seed; never 0 once set.  Written once by InitHashSeed (on the
// first NewHashMap) and read on every map slot computation.
extern uint64_t HASH_SEED;
// Sets HASH_SEED when it has not been set yet; later calls do nothing.
void InitHashSeed();

}  // namespace pelkor
