// The one-shot SHA-1 and SHA-512 around their padding boundaries, and the hex
// encoder and decoder.
#include <gtest/gtest.h>

#include <cstring>
#include <string>

#include "crypto/hex.h"
#include "crypto/sha1.h"
#include "crypto/sha512.h"
#include "hex_support.h"

namespace pelkor {
namespace {

using test::Counting;
using test::ToHex;

// Checks one-shot digests at the lengths where padding spills into another block, then hex
// conversion in both directions. Both SHA tests walk a table of these rows, hash the first length
// bytes of the counting sequence and compare lower-case hex. The hex test fixes the return values:
// 1 or 0 for encoding, the byte count or -1 for decoding.
struct Case {
    size_t length;
    const char* digest;
};

TEST(ShaDigestsTest, Sha1PaddingBoundaries) {
    // SHA-1 pads with at least 9 bytes in 64-byte blocks: 55 + 9 = 64 fits, 56 needs a second
    // block, and 119 + 9 = 128 fills two.
    const Case cases[] = {
        {0, "da39a3ee5e6b4b0d3255bfef95601890afd80709"},
        {55, "8ae2d46729cfe68ff927af5eec9c7d1b66d65ac2"},
        {56, "636e2ec698dac903498e648bd2f3af641d3c88cb"},
        {64, "c6138d514ffa2135bfce0ed0b8fac65669917ec7"},
        {119, "41c89d06001bab4ab78736b44efe7ce18ce6ae08"},
    };
    for (const Case& c : cases) {
        auto m = Counting(c.length);
        uint8_t out[20];
        ASSERT_TRUE(Sha1Digest(m.data(), m.size(), out));
        EXPECT_EQ(ToHex(out, 20), c.digest) << c.length;
    }
}

TEST(ShaDigestsTest, Sha512PaddingBoundaries) {
    // SHA-512 has 128-byte blocks and a 16-byte length field, so padding takes at least 17 bytes:
    // 111 + 17 = 128 fits, 112 spills over, and 239 + 17 = 256 fills two blocks.
    const Case cases[] = {
        {0,
         "cf83e1357eefb8bdf1542850d66d8007d620e4050b5715dc83f4a921d36ce9ce"
         "47d0d13c5d85f2b0ff8318d2877eec2f63b931bd47417a81a538327af927da3e"},
        {111,
         "a1a111449b198d9b1f538bad7f3fc1022b3a5b1a5e90a0bc860de8512746cbc3"
         "1599e6c834de3a3235327af0b51ff57bf7acf1974a73014d9c3953812edc7c8d"},
        {112,
         "c5fbd731d19d2ae1180f001be72c2c1aaba1d7b094b3748880e24593b8e117a7"
         "50e11c1bd867cc2f96dace8c8b74abd2d5c4f236be444e77d30d1916174070b9"},
        {128,
         "1dffd5e3adb71d45d2245939665521ae001a317a03720a45732ba1900ca3b835"
         "1fc5c9b4ca513eba6f80bc7b1d1fdad4abd13491cb824d61b08d8c0e1561b3f7"},
        {239,
         "cb4c7fd522756d5781ad3a4f590a1d862906b960e7720136cb3fb36b563caa1e"
         "a5689134291fa79c80ccc2b4092b41df32ebdcb36dbe79db483440228c1622a8"},
    };
    for (const Case& c : cases) {
        auto m = Counting(c.length);
        uint8_t out[64];
        ASSERT_TRUE(Sha512Digest(m.data(), m.size(), out));
        EXPECT_EQ(ToHex(out, 64), c.digest) << c.length;
    }
}

TEST(HexTest, EncodeAndDecode) {
    const uint8_t bytes[] = {0x00, 0x9f, 0xa0, 0xff};
    // Two digits for each of the 4 bytes and one place for the NUL.
    char text[9];
    ASSERT_EQ(BytesToHex(bytes, 4, text, sizeof text), 1);
    EXPECT_STREQ(text, "009fa0ff");
    EXPECT_EQ(BytesToHex(bytes, 4, text, 8), 0) << "no room for the NUL";
    // No bytes still need room for the NUL, so a size of 1 is just enough.
    EXPECT_EQ(BytesToHex(bytes, 0, text, 1), 1);
    EXPECT_STREQ(text, "");

    uint8_t out[4] = {};
    // Decoding accepts mixed case, though encoding writes lower case only.
    EXPECT_EQ(HexDecode("009FA0fF", 8, out, 4), 4);
    EXPECT_EQ(memcmp(out, bytes, 4), 0);
    // Refused in turn: an odd number of digits, a character that is no hex digit, and 10 digits
    // making 5 bytes for a 4-byte buffer.
    EXPECT_EQ(HexDecode("abc", 3, out, 4), -1);
    EXPECT_EQ(HexDecode("0g", 2, out, 4), -1);
    EXPECT_EQ(HexDecode("0011223344", 10, out, 4), -1);
    // Empty text is valid and yields 0 bytes, so callers must test for -1 and not for zero.
    EXPECT_EQ(HexDecode("", 0, out, 4), 0);
}

}  // namespace
}  // namespace pelkor
