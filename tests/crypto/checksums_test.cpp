// Checksums and small hashes: catalogue check values, empty inputs, block
// boundaries of BLAKE2s and both CRC-32C paths.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/blake2.h"
#include "crypto/checksums.h"
#include "hex_support.h"

namespace pelkor {
namespace {

using test::Counting;
using test::ToHex;

// Pins each checksum and small hash to fixed answers, then compares results at lengths where an
// implementation changes path. Messages are this nine-digit string, short literals or the
// predictable bytes from Counting, so a failure can be reproduced by hand. Only the CRC-32C path
// test touches shared state: it switches g_crc32cHardware and must put it back for the tests that
// follow.
const char kDigits[] = "123456789";

TEST(ChecksumsTest, CatalogueCheckValues) {
    EXPECT_EQ(Crc32(kDigits, 9), 0xCBF43926u);
    EXPECT_EQ(Crc32c(kDigits, 9), 0xE3069283u);
    EXPECT_EQ(Crc16Arc(kDigits, 9), 0xBB3D);
    EXPECT_EQ(Crc8(kDigits, 9), 0xF4);
    // The low half is 1 plus the digit codes, 1 + 477 = 478 = 0x01DE; the high half sums the
    // running totals, 2334 = 0x091E.
    EXPECT_EQ(Adler32(kDigits, 9), 0x091E01DEu);
}

TEST(ChecksumsTest, EmptyInputs) {
    EXPECT_EQ(Crc32(nullptr, 0), 0u);
    EXPECT_EQ(Crc32c(nullptr, 0), 0u);
    EXPECT_EQ(Crc16Arc(nullptr, 0), 0);
    EXPECT_EQ(Crc8(nullptr, 0), 0);
    // Adler-32 starts its low sum at 1, so empty input gives 1 rather than 0.
    EXPECT_EQ(Adler32(nullptr, 0), 1u);
    EXPECT_EQ(Xxh32(nullptr, 0, 0), 0x02CC5D05u);
}

TEST(ChecksumsTest, Xxh32Lanes) {
    EXPECT_EQ(Xxh32("a", 1, 0), 0x550D7456u);
    EXPECT_EQ(Xxh32("abc", 3, 0), 0x32D153FFu);
    // Inputs of 16 bytes and more take the four-lane path; the seed matters.
    auto m = Counting(100);
    EXPECT_NE(Xxh32(m.data(), 100, 0), Xxh32(m.data(), 100, 1));
    EXPECT_NE(Xxh32(m.data(), 16, 0), Xxh32(m.data(), 15, 0));
}

// Adler-32 of many 0xFF bytes crosses the 5552-byte reduction runs.
TEST(ChecksumsTest, AdlerLongRuns) {
    std::string ff(100000, '\xff');
    // The reference reduces after each byte, so it has no run length to get wrong. 100000 bytes
    // make 18 full runs of 5552 and a tail of 64.
    uint64_t a = 1, b = 0;
    for (unsigned char c : ff) {
        a = (a + c) % 65521;
        b = (b + a) % 65521;
    }
    EXPECT_EQ(Adler32(ff.data(), ff.size()), uint32_t(b << 16 | a));
}

TEST(ChecksumsTest, Crc32cPathsAgree) {
    int saved = g_crc32cHardware;
    auto m = Counting(1000);
    for (size_t length : {1, 2, 3, 4, 7, 8, 9, 15, 63, 64, 65, 71, 1000}) {
        for (size_t offset : {0, 1, 3}) {
            g_crc32cHardware = 0;
            // The offset is taken off the length only when something remains: 1000 at offset 3
            // hashes 997 bytes and stays inside m, while 2 at offset 3 still hashes 2.
            uint32_t table = Crc32c(m.data() + offset, length - (offset < length ? offset : 0));
            if (__builtin_cpu_supports("sse4.2")) {
                g_crc32cHardware = 1;
                EXPECT_EQ(Crc32c(m.data() + offset, length - (offset < length ? offset : 0)), table)
                    << length << " at " << offset;
            }
        }
    }
    // Agreement alone would miss an error common to both paths, so the table path is also held to
    // the known value.
    g_crc32cHardware = 0;
    EXPECT_EQ(Crc32c(kDigits, 9), 0xE3069283u);
    g_crc32cHardware = saved;
}

TEST(ChecksumsTest, SipHashVectors) {
    auto key = Counting(16);
    auto m = Counting(15);
    EXPECT_EQ(SipHash24(m.data(), 0, key.data()), 0x726fdb47dd0e0e31ull);
    EXPECT_EQ(SipHash24(m.data(), 15, key.data()), 0xa129ca6149be45e5ull);
}

TEST(Blake2sTest, VectorsAndBlockBoundaries) {
    uint8_t out[32];
    Blake2sDigest(out, nullptr, 0);
    EXPECT_EQ(ToHex(out, 32), "69217a3079908094e11121d042354a7c1f55b6482ca1a51e1b250dfd1ed0eef9");
    Blake2sDigest(out, "abc", 3);
    EXPECT_EQ(ToHex(out, 32), "508c5e8c327c14e2e1a72ba34eeb452f37458b209ed63a294d999b4c86675982");
    struct Case {
        size_t length;
        const char* digest;
    } cases[] = {
        {63, "e57cb79487dd57902432b250733813bd96a84efce59f650fac26e6696aefafc3"},
        {64, "56f34e8b96557e90c1f24b52d0c89d51086acf1b00f634cf1dde9233b8eaaa3e"},
        {65, "1b53ee94aaf34e4b159d48de352c7f0661d0a40edff95a0b1639b4090e974472"},
        {200, "6d244e1a06ce4ef578dd0f63aff0936706735119ca9c8d22d86c801414ab9741"},
    };
    for (const Case& c : cases) {
        auto m = Counting(c.length);
        Blake2sDigest(out, m.data(), m.size());
        EXPECT_EQ(ToHex(out, 32), c.digest) << c.length;
    }
}

}  // namespace
}  // namespace pelkor
