// XXH64 against the published vectors, name hashing and the map seed.
#include <cstring>
#include <vector>

#include "core/hash.h"
#include "test_support.h"

namespace pelkor {
namespace {

using HashTest = test::CoreFixture;

// The reference sanity buffer: bytes from a multiplicative generator.
std::vector<uint8_t> SanityBuffer(size_t n) {
    std::vector<uint8_t> buffer(n);
    // The start value is below 2^32, so the first byte, taken from the top eight bits, is 0. Each
    // multiplication wraps modulo 2^64, which is well defined for unsigned types.
    uint64_t gen = 2654435761u;
    for (uint8_t& b : buffer) {
        b = uint8_t(gen >> 56);
        gen *= 11400714785074694797ull;
    }
    return buffer;
}

TEST_F(HashTest, SanityBufferVectors) {
    // The same number serves as the generator's start and as the non-zero seed.
    const uint64_t prime = 2654435761u;
    struct Case {
        size_t length;
        uint64_t seed;
        uint64_t expected;
    } cases[] = {
        {0, 0, 0xEF46DB3751D8E999ull},       {0, prime, 0xAC75FDA2929B17EFull},
        {1, 0, 0xE934A84ADB052768ull},       {1, prime, 0x5014607643A9B4C3ull},
        {4, 0, 0x9136A0DCA57457EEull},       {14, 0, 0x8282DCC4994E35C8ull},
        {14, prime, 0xC3BD6BF63DEB6DF0ull},  {222, 0, 0xB641AE8CB691C174ull},
        {222, prime, 0x20CB8AB7AE10C14Aull},
    };
    std::vector<uint8_t> buffer = SanityBuffer(256);
    // Length 222 is six 32-byte stripes (192) plus a tail of 30: three 8-byte steps, one 4-byte
    // step and two single bytes. Length 14 has no stripe and takes 8 + 4 + 1 + 1.
    for (const Case& c : cases) {
        EXPECT_EQ(Xxh64(buffer.data(), c.length, c.seed), c.expected)
            << "length " << c.length << " seed " << c.seed;
    }
}

TEST_F(HashTest, TextVectors) {
    struct Case {
        const char* text;
        uint64_t expected;
    } cases[] = {
        {"", 0xef46db3751d8e999ull},
        {"a", 0xd24ec4f1a98c6e5bull},
        {"abc", 0x44bc2cf5ad770999ull},
        {"Main", 0xc6783a229050bedcull},
        {"Nobody inspects the spammish repetition", 0xfbcea83c8a378bf1ull},  // 39 bytes
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Xxh64(c.text, std::strlen(c.text), 0), c.expected) << c.text;
        // HashName is plain XXH64 with seed 0 over the bytes before the terminator, so it does not
        // depend on HASH_SEED.
        EXPECT_EQ(HashName(c.text), c.expected) << c.text;
    }
    EXPECT_EQ(Xxh64("", 0, 0), EMPTY_TEXT_HASH);
}

TEST_F(HashTest, EveryLengthAroundTheStripeSizeIsStableAndDistinct) {
    // Lengths cover the tail paths (8-, 4- and 1-byte steps) on both sides of
    // the 32-byte stripe loop; the unaligned start catches alignment faults.
    std::vector<uint8_t> buffer = SanityBuffer(200);
    std::vector<uint64_t> seen;
    for (size_t n = 0; n <= 100; n++) {
        uint64_t h = Xxh64(buffer.data() + 1, n, 0);
        // The same bytes at another address must give the same hash.
        std::vector<uint8_t> copy(buffer.begin() + 1, buffer.begin() + 1 + long(n));
        EXPECT_EQ(Xxh64(copy.data(), n, 0), h) << n;
        // All inputs are prefixes of one buffer, so this shows that every added byte changes the
        // hash.
        for (uint64_t prior : seen) EXPECT_NE(prior, h) << n;
        seen.push_back(h);
    }
}

TEST_F(HashTest, HashNameOfNullRaisesAndHashesEmpty) {
    // A null name raises a runtime error but still returns a usable hash.
    EXPECT_EQ(HashName(nullptr), EMPTY_TEXT_HASH);
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);
}

TEST_F(HashTest, SeedIsSetOnceAndNeverZero) {
    InitHashSeed();
    uint64_t seed = HASH_SEED;
    EXPECT_NE(seed, 0u);
    // A second call must leave the seed alone; otherwise maps already filled would be searched
    // under a different one.
    InitHashSeed();
    EXPECT_EQ(HASH_SEED, seed);
}

}  // namespace
}  // namespace pelkor
