// The primitives behind Hash and Crypto.  EdDSA (BLAKE2b-512 variant) is held
// to known answers computed independently from the curve equations, to a
// sign/check round trip and to the refusals a verifier must make.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <vector>

#include "crypto/blake2.h"
#include "crypto/primitives.h"
#include "hex_support.h"

namespace pelkor {
namespace {

using test::Counting;
using test::FromHex;
using test::ToHex;

// Exercises signatures, authenticated encryption, key exchange, password hashing, BLAKE2b and
// wiping, through fixed answers and through inputs that must be refused. The EdDSA tests share the
// vector table below: hex fields go through FromHex, the key pair is derived, and signing and
// checking follow. Refusal tests change one thing at a time and undo it before the next, so that
// each -1 has a single cause. Buffers are prefilled with nonzero bytes where a test must prove
// that the callee cleared them.
struct EddsaVector {
    const char* seed;
    const char* message;
    const char* publicKey;
    const char* signature;
};

// Later tests pick rows by index: 1 for the signature of "abc" and 2 for in-place derivation, so
// keep the order. The first two rows share a seed, and therefore a public key, and differ only in
// message.
const EddsaVector kEddsaVectors[] = {
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "",
     "f65333fa6303b6a23defd7de2af8aa461cb047ccbf12d4edd29ef3b1eba6706b",
     "d137e35f4da1beb4e6628c3af3eeeb335ea769c7ed8489e7aecfdd4fcd4b6207"
     "5816f7bb8ae0687e6ce8cf4ae6af52ee5db55981d4ae664101fa32596c281f0d"},
    {"000102030405060708090a0b0c0d0e0f101112131415161718191a1b1c1d1e1f", "abc",
     "f65333fa6303b6a23defd7de2af8aa461cb047ccbf12d4edd29ef3b1eba6706b",
     "f22299476253907d3c66224eb8a939676533e5c59d41ffdca043b4ed82c2e317"
     "c51e0237699f8c0b2d03078d0776220e34e33bca471afc467c0414d769856c0f"},
    {"5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a",
     "The quick brown fox jumps over the lazy dog",
     "526724facb81f582b4233e2e0ae6e5cf07a5d6cb2b9590f82b3d4a0bed609eef",
     "76f5257e4a4bc4d8fb8bdaabc3c30bf8b27f657fe417920feae69beafecb3274"
     "8b5c8107a53ff2992483abf4bba8bf0b4b06a87968b2b4713e6bb604ad6fd60a"},
};

// Only changes the pointer type. Callers pass the length separately, without the terminating NUL.
const uint8_t* Bytes(const char* text) { return reinterpret_cast<const uint8_t*>(text); }

TEST(EddsaTest, KnownAnswers) {
    for (const EddsaVector& v : kEddsaVectors) {
        auto seed = FromHex(v.seed);
        uint8_t sk[64], pk[32], sig[64];
        // Derivation clears the seed buffer it is given, so the checks below compare with the hex
        // text in the table and not with seed.
        crypto_eddsa_key_pair(sk, pk, seed.data());
        EXPECT_EQ(ToHex(pk, 32), v.publicKey);
        EXPECT_EQ(ToHex(sk, 32), v.seed);
        // The 64-byte secret key is the seed followed by the public key.
        EXPECT_EQ(ToHex(sk + 32, 32), v.publicKey);
        EXPECT_EQ(ToHex(seed), std::string(64, '0')) << "the seed is wiped";
        size_t n = strlen(v.message);
        crypto_eddsa_sign(sig, sk, Bytes(v.message), n);
        EXPECT_EQ(ToHex(sig, 64), v.signature);
        auto expected = FromHex(v.signature);
        // Checks the table's signature instead of sig, so the verifier is tested even if signing
        // went wrong.
        EXPECT_EQ(crypto_eddsa_check(expected.data(), pk, Bytes(v.message), n), 0);
    }
}

TEST(EddsaTest, RoundTripAndTampering) {
    uint8_t seed[32], sk[64], pk[32], sig[64];
    // Multiplication binds tighter than the exclusive or, and the cast keeps the low byte: i = 31
    // gives 0xc0 ^ 403 = 0x153, stored as 0x53.
    for (int i = 0; i < 32; i++) seed[i] = uint8_t(0xc0 ^ i * 13);
    crypto_eddsa_key_pair(sk, pk, seed);
    auto message = Counting(1000);
    crypto_eddsa_sign(sig, sk, message.data(), message.size());
    ASSERT_EQ(crypto_eddsa_check(sig, pk, message.data(), message.size()), 0);
    // Signing is deterministic.
    uint8_t again[64];
    crypto_eddsa_sign(again, sk, message.data(), message.size());
    EXPECT_EQ(memcmp(sig, again, 64), 0);

    // Bits 0, 7 and 255 lie in the first half of the signature, the encoded point; 256, 300 and
    // 511 lie in the scalar. Bit 300 is byte 37, mask 0x10.
    for (int bit : {0, 7, 255, 256, 300, 511}) {
        uint8_t bad[64];
        memcpy(bad, sig, 64);
        bad[bit / 8] ^= uint8_t(1 << (bit % 8));
        EXPECT_EQ(crypto_eddsa_check(bad, pk, message.data(), message.size()), -1)
            << "signature bit " << bit;
    }
    message[999] ^= 1;
    EXPECT_EQ(crypto_eddsa_check(sig, pk, message.data(), message.size()), -1);
    // Restores the byte, so the next check fails only because the message is one byte shorter.
    message[999] ^= 1;
    EXPECT_EQ(crypto_eddsa_check(sig, pk, message.data(), 999), -1);
    uint8_t otherPk[32];
    memcpy(otherPk, pk, 32);
    otherPk[0] ^= 2;
    EXPECT_EQ(crypto_eddsa_check(sig, otherPk, message.data(), message.size()), -1);
}

// S + L satisfies the group equation too; only the canonical S may pass.
TEST(EddsaTest, RefusesNonCanonicalScalarAndBadKeys) {
    auto seed = FromHex(kEddsaVectors[1].seed);
    uint8_t sk[64], pk[32], sig[64];
    crypto_eddsa_key_pair(sk, pk, seed.data());
    crypto_eddsa_sign(sig, sk, Bytes("abc"), 3);
    // The group order L, least significant byte first, as the scalar half of a signature is
    // stored. The last byte, 0x10, stands for 2^252.
    const uint8_t order[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                               0xa2, 0xde, 0xf9, 0xde, 0x14, 0,    0,    0,    0,    0,    0,
                               0,    0,    0,    0,    0,    0,    0,    0,    0,    0x10};
    unsigned carry = 0;
    for (int i = 0; i < 32; i++) {
        // Schoolbook addition by bytes: the sum is at most 255 + 255 + 1 = 511, so the carry is 0
        // or 1.
        unsigned sum = sig[32 + i] + order[i] + carry;
        sig[32 + i] = uint8_t(sum);
        carry = sum >> 8;
    }
    // S is below L and L is below 2^253, so S + L fits in 32 bytes. A carry here would mean that
    // the value wrapped and was no longer S + L.
    ASSERT_EQ(carry, 0u);
    EXPECT_EQ(crypto_eddsa_check(sig, pk, Bytes("abc"), 3), -1);

    // Signs again because the loop above altered sig; from here on only the public key is bad.
    crypto_eddsa_sign(sig, sk, Bytes("abc"), 3);
    // These encode points with y = 1, the neutral element, and y = 0, a point of order 4. With
    // such small-order keys the key's term in the equation has little or no effect, so they must
    // be refused.
    uint8_t identity[32] = {1};
    uint8_t zero[32] = {};
    EXPECT_EQ(crypto_eddsa_check(sig, identity, Bytes("abc"), 3), -1);
    EXPECT_EQ(crypto_eddsa_check(sig, zero, Bytes("abc"), 3), -1);
}

// A wrong public half in the secret key changes nothing: the key is derived
// from the seed, so no two signatures of one message share a nonce.
TEST(EddsaTest, SigningIgnoresTheStoredPublicHalf) {
    auto seed = FromHex(kEddsaVectors[1].seed);
    uint8_t sk[64], pk[32], sig[64];
    crypto_eddsa_key_pair(sk, pk, seed.data());
    // The public key enters the EdDSA challenge hash, so a signer that read this half would
    // produce a different signature from the one in the table.
    memset(sk + 32, 0x11, 32);
    crypto_eddsa_sign(sig, sk, Bytes("abc"), 3);
    EXPECT_EQ(ToHex(sig, 64), kEddsaVectors[1].signature);
}

TEST(EddsaTest, KeyPairMayDeriveInPlace) {
    uint8_t sk[64], pk[32];
    auto seed = FromHex(kEddsaVectors[2].seed);
    memcpy(sk, seed.data(), 32);
    // The seed and the output are the same memory. Since derivation also wipes its seed, the wipe
    // has to come before sk is written, or the first half would end up zero.
    crypto_eddsa_key_pair(sk, pk, sk);
    EXPECT_EQ(ToHex(sk, 32), kEddsaVectors[2].seed);
    EXPECT_EQ(ToHex(pk, 32), kEddsaVectors[2].publicKey);
}

TEST(AeadTest, RoundTripAndRefusals) {
    uint8_t key[32], nonce[24], mac[16];
    for (int i = 0; i < 32; i++) key[i] = uint8_t(i + 1);
    for (int i = 0; i < 24; i++) nonce[i] = uint8_t(0x80 + i);
    auto plain = Counting(300);
    // Starting from 0xee, back can equal plain only if unlocking wrote all 300 bytes.
    std::vector<uint8_t> cipher(300), back(300, 0xee);
    crypto_aead_lock(cipher.data(), mac, key, nonce, nullptr, 0, plain.data(), plain.size());
    EXPECT_NE(cipher, plain);
    ASSERT_EQ(
        crypto_aead_unlock(back.data(), mac, key, nonce, nullptr, 0, cipher.data(), cipher.size()),
        0);
    EXPECT_EQ(back, plain);

    std::vector<uint8_t> untouched(300, 0xee);
    // Refilled so that the zeros expected after the three refusals must have been written by them.
    // The old content was the decrypted text.
    back = untouched;
    mac[3] ^= 1;
    EXPECT_EQ(
        crypto_aead_unlock(back.data(), mac, key, nonce, nullptr, 0, cipher.data(), cipher.size()),
        -1);
    mac[3] ^= 1;
    nonce[23] ^= 1;
    EXPECT_EQ(
        crypto_aead_unlock(back.data(), mac, key, nonce, nullptr, 0, cipher.data(), cipher.size()),
        -1);
    nonce[23] ^= 1;
    // The tag and nonce have been restored, so the changed ciphertext byte is the only cause of
    // this refusal. It needs no undoing, as cipher is not used again.
    cipher[150] ^= 1;
    EXPECT_EQ(
        crypto_aead_unlock(back.data(), mac, key, nonce, nullptr, 0, cipher.data(), cipher.size()),
        -1);
    EXPECT_EQ(back, std::vector<uint8_t>(300, 0)) << "a refused text is all zeros";

    // An empty message still carries a tag.
    crypto_aead_lock(nullptr, mac, key, nonce, nullptr, 0, nullptr, 0);
    EXPECT_EQ(crypto_aead_unlock(nullptr, mac, key, nonce, nullptr, 0, nullptr, 0), 0);
}

TEST(X25519Test, SharedSecretsAgree) {
    auto alice = FromHex("77076d0a7318a57d3c16c17251b26645df4c2f87ebc0992ab177fba51db92c2a");
    auto bob = FromHex("5dab087e624a8a4b79e17f8b83800ee66f3bb1292618b6fd1c2f8b27ff88e0eb");
    uint8_t alicePub[32], bobPub[32], s1[32], s2[32];
    crypto_x25519_public_key(alicePub, alice.data());
    crypto_x25519_public_key(bobPub, bob.data());
    EXPECT_EQ(ToHex(alicePub, 32),
              "8520f0098930a754748b7ddcb43ef75a0dbf3a0d26381af4eba4a98eaa9b4e6a");
    EXPECT_EQ(ToHex(bobPub, 32),
              "de9edb7d7b7dc1b4d35b61c2ece435373f8343c85b78674dadfc7e146f882b4f");
    // Each side combines its own secret with the other's public key. s1 is held to a fixed value
    // and s2 to s1, so both are pinned.
    EXPECT_EQ(crypto_x25519(s1, alice.data(), bobPub), 0);
    EXPECT_EQ(crypto_x25519(s2, bob.data(), alicePub), 0);
    EXPECT_EQ(ToHex(s1, 32), "4a5d9d5ba4ce2de1728e3bf480350f25e07e21c947d19e3376f09b3c1e161742");
    EXPECT_EQ(memcmp(s1, s2, 32), 0);
    // The all-zero point has low order: the result would be zero whatever the secret, so the
    // exchange reports -1.
    uint8_t lowOrder[32] = {};
    EXPECT_EQ(crypto_x25519(s1, alice.data(), lowOrder), -1);
}

TEST(Argon2Test, ReferenceVectorAndWipedWorkArea) {
    // Argon2id version 0x13 with key and associated data, 4 lanes, 32 KiB, 3 passes.
    std::vector<uint8_t> pass(32, 0x01), salt(16, 0x02), key(8, 0x03), ad(12, 0x04);
    // One KiB for each of the 32 blocks in config, prefilled so that the final comparison with
    // zeros proves the wipe. Four lanes get 8 blocks each, the least Argon2 allows.
    std::vector<uint8_t> area(32 * 1024, 0xab);
    uint8_t tag[32];
    crypto_argon2_config config = {CRYPTO_ARGON2_ID, 32, 3, 4};
    // Holds plain pointers into pass and salt, so the vectors must outlive the calls; the sizes
    // follow in the same order.
    crypto_argon2_inputs inputs = {pass.data(), salt.data(), 32, 16};
    crypto_argon2_extras extras = {key.data(), ad.data(), 8, 12};
    ASSERT_EQ(crypto_argon2(tag, 32, area.data(), config, inputs, extras), 0);
    EXPECT_EQ(ToHex(tag, 32), "0d640df58d78766c08c037a34a8b53c9d01ef0452d75b65eb52520e96b01e659");
    EXPECT_EQ(area, std::vector<uint8_t>(area.size(), 0));

    // Without extras, one lane: depends on every input.
    uint8_t a[32], b[32];
    crypto_argon2_config one = {CRYPTO_ARGON2_ID, 8, 1, 1};
    ASSERT_EQ(crypto_argon2(a, 32, area.data(), one, inputs, crypto_argon2_no_extras), 0);
    // The salt bytes stay the same and only the length passed drops from 16 to 15, yet the tag
    // must change.
    inputs.salt_size = 15;
    ASSERT_EQ(crypto_argon2(b, 32, area.data(), one, inputs, crypto_argon2_no_extras), 0);
    EXPECT_NE(memcmp(a, b, 32), 0);
    // The work area is the caller's; a salt below 8 bytes is refused.
    inputs.salt_size = 7;
    EXPECT_EQ(crypto_argon2(b, 32, area.data(), one, inputs, crypto_argon2_no_extras), -1);
    // Back to a valid salt, so that the missing work area alone explains the refusal.
    inputs.salt_size = 16;
    EXPECT_EQ(crypto_argon2(b, 32, nullptr, one, inputs, crypto_argon2_no_extras), -1);
}

TEST(Blake2Test, Blake2bAllDigestSizes) {
    uint8_t out[64];
    crypto_blake2b(out, 64, Bytes("abc"), 3);
    EXPECT_EQ(ToHex(out, 64),
              "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d1"
              "7d87c5392aab792dc252d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
    // Below sodium's 16-byte minimum the own implementation answers.
    struct Case {
        size_t size;
        const char* digest;
    } small[] = {{1, "6b"}, {8, "d8bb14d833d59559"}, {15, "cb322ea749b92c9a46ca598e516025"}};
    // The digest size is an input to BLAKE2b, so a short digest is no prefix of a long one: one
    // byte gives 6b, while the 64-byte digest of the same text begins with ba.
    for (const Case& c : small) {
        crypto_blake2b(out, c.size, Bytes("abc"), 3);
        EXPECT_EQ(ToHex(out, c.size), c.digest);
    }
    // Both implementations agree wherever both answer, across block boundaries.
    for (size_t length : {0, 1, 127, 128, 129, 1000}) {
        auto m = Counting(length);
        for (size_t size : {16, 32, 48, 64}) {
            uint8_t own[64];
            crypto_blake2b(out, size, m.data(), m.size());
            // A refusal would leave own without a digest to compare, hence the ASSERT.
            ASSERT_EQ(Blake2bDigest(own, size, m.data(), m.size()), 0);
            EXPECT_EQ(ToHex(out, size), ToHex(own, size)) << length << " bytes, digest " << size;
        }
    }
    // Digest sizes run from 1 to 64; the values just outside are refused.
    EXPECT_EQ(Blake2bDigest(out, 0, nullptr, 0), -1);
    EXPECT_EQ(Blake2bDigest(out, 65, nullptr, 0), -1);
}

// BLAKE2b-512 of the bytes 0, 1, 2, ... at the 128-byte block boundaries,
// with digests from Python's hashlib.
TEST(Blake2Test, Blake2bAtBlockBoundaries) {
    struct Case {
        size_t length;
        const char* digest;
    } cases[] = {
        {0,
         "786a02f742015903c6c6fd852552d272912f4740e15847618a86e217f71f5419d25e1031afee5853138964449"
         "34eb04b903a685b1448b755d56f701afe9be2ce"},
        {127,
         "b6292669ccd38d5f01caae96ba272c76a879a45743afa0725d83b9ebb26665b731f1848c52f11972b6644f554"
         "c064fa90780dbbbf3a89d4fc31f67df3e5857ef"},
        {128,
         "2319e3789c47e2daa5fe807f61bec2a1a6537fa03f19ff32e87eecbfd64b7e0e8ccff439ac333b040f19b0c4d"
         "dd11a61e24ac1fe0f10a039806c5dcc0da3d115"},
        {129,
         "f59711d44a031d5f97a9413c065d1e614c417ede998590325f49bad2fd444d3e4418be19aec4e11449ac1a572"
         "07898bc57d76a1bcf3566292c20c683a5c4648f"},
        {255,
         "5b21c5fd8868367612474fa2e70e9cfa2201ffeee8fafab5797ad58fefa17c9b5b107da4a3db6320baaf2c861"
         "7d5a51df914ae88da3867c2d41f0cc14fa67928"},
        {256,
         "1ecc896f34d3f9cac484c73f75f6a5fb58ee6784be41b35f46067b9c65c63a6794d3d744112c653f73dd7deb6"
         "666204c5a9bfa5b46081fc10fdbe7884fa5cbf8"},
        {257,
         "d8bfe068de0b4f9fa876a3f8024eb9f7b0029fd5dcf251199e065cee89e1a282c8dbf0442f2ade7294ac1c6be"
         "19b388dc990c34d8cb79f5f10c54fa813834fda"},
        {1000,
         "9fe687126e6566313081b43167cbfa0b4f721b45a5afd4076af327765d63a616478ffbd1cd5fbe4033e8638b8"
         "bcf8de6b3978b54a30f1d9d8d68fbe66c2b74cf"},
    };
    // At 128 and 256 bytes the last full block must itself be processed as the final one, and one
    // byte more opens a new block.
    for (const Case& c : cases) {
        auto m = Counting(c.length);
        uint8_t out[64];
        crypto_blake2b(out, 64, m.data(), m.size());
        EXPECT_EQ(ToHex(out, 64), c.digest) << c.length;
    }
}

TEST(WipeTest, ZeroesTheBytes) {
    uint8_t secret[40];
    memset(secret, 0x5c, sizeof secret);
    // Wipes 33 of 40 bytes: the odd length catches code that clears whole words only, and the byte
    // after it must keep 0x5c.
    crypto_wipe(secret, 33);
    for (int i = 0; i < 33; i++) EXPECT_EQ(secret[i], 0);
    EXPECT_EQ(secret[33], 0x5c);
    crypto_wipe(nullptr, 0);
}

}  // namespace
}  // namespace pelkor
