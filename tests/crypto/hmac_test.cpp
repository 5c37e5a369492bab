// HMAC-SHA256, HMAC-SHA1 and HMAC-SHA512 against the RFC 4231 and RFC 2202
// cases, including keys longer than a block, and keys of exactly a block.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "crypto/hmac.h"
#include "hex_support.h"

namespace pelkor {
namespace {

using test::Counting;
using test::ToHex;

// Runs a table of keys and messages through HMAC with three hashes and compares the hex output
// with fixed digests. Each row holds one key, one message and the expected result per hash;
// HmacHex makes the call and trims the output to the digest's size. The key lengths are chosen
// around the hash block sizes, because HMAC pads a short key but hashes a long one first. A
// separate test covers null pointers with zero lengths.
struct Case {
    std::vector<uint8_t> key;
    std::string message;
    const char* sha256;
    const char* sha1;
    const char* sha512;
};

std::string HmacHex(HmacHash hash, const std::vector<uint8_t>& key, const std::string& message) {
    // Sized for SHA-512, the longest digest here; HmacDigestSize then picks how much of it is
    // encoded, for instance 20 bytes for SHA-1.
    uint8_t out[64];
    // The ASSERT macros need a function returning void, so a refusal is recorded here without
    // stopping the helper.
    EXPECT_TRUE(Hmac(hash, key.data(), key.size(), reinterpret_cast<const uint8_t*>(message.data()),
                     message.size(), out));
    return ToHex(out, HmacDigestSize(hash));
}

TEST(HmacTest, PublishedCasesAndBlockSizedKeys) {
    const std::string longKeyText = "Test Using Larger Than Block-Size Key - Hash Key First";
    // Digests stand in field order: SHA-256, SHA-1, SHA-512. The 131-byte key exceeds both block
    // sizes, 64 and 128, so all three hashes shorten it. The 80-byte key is hashed first for
    // SHA-256 and SHA-1 but only padded for SHA-512. Keys of 64 and 65 bytes sit on either side of
    // the smaller block's limit.
    const Case cases[] = {
        {std::vector<uint8_t>(20, 0x0b), "Hi There",
         "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7",
         "b617318655057264e28bc0b6fb378c8ef146be00",
         "87aa7cdea5ef619d4ff0b4241a1d6cb02379f4e2ce4ec2787ad0b30545e17cde"
         "daa833b7d6b8a702038b274eaea3f4e4be9d914eeb61f1702e696c203a126854"},
        {{'J', 'e', 'f', 'e'},
         "what do ya want for nothing?",
         "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843",
         "effcdf6ae5eb2fa2d27416d5f184df9c259a7c79",
         "164b7a7bfcf819e2e395fbe73b56e0a387bd64222e831fd610270cd7ea250554"
         "9758bf75c05a994a6d034f65f8f0e6fdcaeab1a34d4a6b4b636e070a38bce737"},
        {std::vector<uint8_t>(20, 0xaa), std::string(50, '\xdd'),
         "773ea91e36800e46854db8ebd09181a72959098b3ef8c122d9635514ced565fe",
         "125d7342b9ac11cd91a39af48aa17b4f63f175d3",
         "fa73b0089d56a284efb0f0756c890be9b1b5dbdd8ee81a3655f83e33b2279d39"
         "bf3e848279a722c806b485a47e67c807b946a337bee8942674278859e13292fb"},
        {std::vector<uint8_t>(131, 0xaa), longKeyText,
         "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54",
         "90d0dace1c1bdc957339307803160335bde6df2b",
         "80b24263c7c1a3ebb71493c1dd7be8b49b46d1f41b4aeec1121b013783f8f352"
         "6b56d037e05f2598bd0fd2215d6a1e5295e64f73f63f0aec8b915a985d786598"},
        {std::vector<uint8_t>(80, 0xaa), longKeyText,
         "6953025ed96f0c09f80a96f78e6538dbe2e7b820e3dd970e7ddd39091b32352f",
         "aa4ae5e15272d00e95705637ce8a3b55ed402112",
         "132c9ebc32531071f6c4d9e8842291e9403e5940f813170a3ba3a0dd6c055c8b"
         "8ca587b24c56c47f3c1f2fb8ee8f9fbc8d92deed0f83426be3e8a2e9056778b3"},
        {Counting(64), "x", "b8dc75d4220cfd86a5bf7c4301b3698f142a66fd7c004627df558626edb480cd",
         "ea0254d7ad556218f4722ee78bba1dd24b873a5c",
         "f39e408d3dda2093ad603c7b137363b1a3469c34712d8f28f256625b84a84581"
         "722251133f0fef4b9a1ad73c2380ae9619df44d1e864384d424d1f08ba308a38"},
        {Counting(65), "x", "839c2a8225cd27fb5d7ed3f6dc9a67cc7210572d15a39a276bf53b59d64033f0",
         "72fcff71194e73fb61fdd5fe41e504d918c76c38",
         "d775a1c88665df40b97474b0d6ca666732a2d6f486f73aae545008ecdeb31380"
         "09f7511738d49ac09cd28bdceede3c0d89998ba7f7901564173b67722448a903"},
    };
    for (const Case& c : cases) {
        // The left side is a std::string, so the text is compared and not the pointer. The key
        // length printed on failure identifies the row, except for the two 20-byte keys.
        EXPECT_EQ(HmacHex(HMAC_SHA256, c.key, c.message), c.sha256) << c.key.size();
        EXPECT_EQ(HmacHex(HMAC_SHA1, c.key, c.message), c.sha1) << c.key.size();
        EXPECT_EQ(HmacHex(HMAC_SHA512, c.key, c.message), c.sha512) << c.key.size();
    }
}

TEST(HmacTest, EmptyKeyAndMessage) {
    uint8_t a[64], b[64];
    // A null key and a null message are accepted when their lengths are zero.
    ASSERT_TRUE(Hmac(HMAC_SHA512, nullptr, 0, nullptr, 0, a));
    const uint8_t zero = 0;
    ASSERT_TRUE(Hmac(HMAC_SHA512, &zero, 1, nullptr, 0, b));
    // A key is zero-padded to the block: one zero byte is the same key.
    EXPECT_EQ(ToHex(a, 64), ToHex(b, 64));
    ASSERT_TRUE(Hmac(HMAC_SHA256, nullptr, 0, nullptr, 0, a));
    EXPECT_EQ(ToHex(a, 32), "b613679a0814d9ec772f95d778c35fc5ff1697c493715653c6c712144292c5ad");
}

}  // namespace
}  // namespace pelkor
