// SHA-256: the FIPS 180-4 vectors, block boundaries of the padding, streaming
// in pieces, the shared hex buffer, and hashing regions of open files.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstring>
#include <string>

#include "crypto/file_digest.h"
#include "crypto/sha256.h"
#include "hex_support.h"

namespace pelkor {
namespace {

using test::Counting;
using test::ToHex;

// Compares SHA-256 with fixed digests, first in one call and then in pieces, and checks hashing of
// file regions against the in-memory result. This helper runs the required sequence of init,
// update and final on a fresh context, and serves as the reference for the streaming and file
// tests. One test also calls the compression functions directly and keeps the context's counters
// in step by hand. The file tests cover returned error codes as well as failures that end the
// process, which run in a child.
std::string Sha256Hex(const void* bytes, size_t n) {
    Sha256Context ctx;
    Sha256Init(&ctx);
    Sha256Update(&ctx, bytes, n);
    uint8_t out[32];
    Sha256Final(&ctx, out);
    return ToHex(out, 32);
}

TEST(Sha256Test, StandardVectors) {
    EXPECT_EQ(Sha256Hex("", 0), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
    EXPECT_EQ(Sha256Hex("abc", 3),
              "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
    const char* two = "abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq";
    EXPECT_EQ(Sha256Hex(two, strlen(two)),
              "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
    // 1000000 bytes are exactly 15625 blocks, so the padding fills a block of its own.
    std::string million(1000000, 'a');
    EXPECT_EQ(Sha256Hex(million.data(), million.size()),
              "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Lengths around the padding boundary (55 fits one final block, 56 needs two)
// and around whole blocks.
TEST(Sha256Test, PaddingBoundaries) {
    struct Case {
        size_t length;
        const char* digest;
    } cases[] = {
        {55, "463eb28e72f82e0a96c0a4cc53690c571281131f672aa229e0d45ae59b598b59"},
        {56, "da2ae4d6b36748f2a318f23e7ab1dfdf45acdc9d049bd80e59de82a60895f562"},
        {63, "29af2686fd53374a36b0846694cc342177e428d1647515f078784d69cdb9e488"},
        {64, "fdeab9acf3710362bd2658cdc9a29e8f9c757fcf9811603a8c447cd1d9151108"},
        {65, "4bfd2c8b6f1eec7a2afeb48b934ee4b2694182027e6d0fc075074f2fabb31781"},
        {119, "da18797ed7c3a777f0847f429724a2d8cd5138e6ed2895c3fa1a6d39d18f7ec6"},
    };
    // Padding takes at least 9 bytes, a marker and a 64-bit length. 55 + 9 = 64 and 119 + 9 = 128
    // fill their blocks exactly, while 63 leaves room for the marker alone.
    for (const Case& c : cases) {
        auto m = Counting(c.length);
        EXPECT_EQ(Sha256Hex(m.data(), m.size()), c.digest) << c.length;
    }
}

TEST(Sha256Test, PiecesGiveTheSameDigest) {
    auto m = Counting(1000);
    std::string whole = Sha256Hex(m.data(), m.size());
    for (size_t piece : {1, 55, 56, 63, 64, 65}) {
        Sha256Context ctx;
        Sha256Init(&ctx);
        // The last piece is cut to what is left: with pieces of 56, 17 of them cover 952 bytes and
        // the last has 48.
        for (size_t at = 0; at < m.size(); at += piece)
            Sha256Update(&ctx, m.data() + at, std::min(piece, m.size() - at));
        // A block must be compressed as soon as it is full, so fewer than 64 bytes may stay
        // buffered between calls.
        EXPECT_LT(ctx.buffered, 64u);
        uint8_t out[32];
        Sha256Final(&ctx, out);
        EXPECT_EQ(ToHex(out, 32), whole) << "pieces of " << piece;
    }
}

// Block-boundary lengths of the bytes (7i + 3) mod 256, with digests from
// Python's hashlib, through both compression paths (the SHA extensions only
// where the processor has them), in one piece and in pieces.
TEST(Sha256Test, BothCompressionsAtBlockBoundaries) {
    struct Case {
        size_t length;
        const char* digest;
    } cases[] = {
        {0, "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
        {55, "e7313d333c272e639f790978283f9eb392e843d0f29b7016828bb1daa4aac70b"},
        {56, "4324d65f3c103567f5589c710bc08f8523f929a9272e3af36fc968e52abc6c27"},
        {63, "81c80242132f230c3bd41b3e63bbcff16107339549214a99614ff26664625055"},
        {64, "39e3d7b6b5d075d37d053ad89b24b41bef4f3c29760c84447cab3f3be1882241"},
        {65, "aacca6ff74fdbb296d165a45cecfa04e5127bc008770fbbdd48006f2d2fae95e"},
        {119, "9ce7368e4daf32341631b492e80359dc9f594b48453cd0dd5bf0b19279cc177e"},
        {120, "7836b787757e95e58b3ca5aec90b1b004e8deba1e50e9675af9cabf1a13a04b5"},
        {127, "a8d23e75d936f303d248888d9b165ee543f4cbafcad3c9dd2a79bd84faa11d07"},
        {128, "d2742f1f4ac6bb7ca2b239ee18402ba8b3f9f8e652d2a72973c2b9ba11c08cf6"},
        {129, "307f8fc2c1622b92762e818d39a185d4d667ad49a4b07ceae1f4afa008a93ec4"},
        {1000, "1e9bc38cbf860b9ec31918b065f9b52476c549a782e0e7990bed8ce3868d2371"},
        {4113, "f3ed7bda96694a3804d3665ba6ead8742d0a6c89ca3f3cd591b1e38661a77c81"},
    };
    Sha256BlocksFn paths[2] = {Sha256CompressPortable, Sha256CompressShaNi};
    // Without the SHA extensions, the second entry must not be called, so the loop over k stops
    // before it.
    int usable = Sha256HasShaNi() ? 2 : 1;
    for (const Case& c : cases) {
        std::vector<uint8_t> bytes(c.length);
        for (size_t i = 0; i < c.length; i++) bytes[i] = uint8_t(i * 7 + 3);
        for (int k = 0; k < usable; k++) {
            for (size_t piece : {size_t(0), size_t(1), size_t(63), size_t(65)}) {
                Sha256Context ctx;
                Sha256Init(&ctx);
                size_t at = 0;
                // A piece of 0 skips the loop and leaves the message whole. The strict comparison
                // leaves a tail for the code below: 129 bytes in pieces of 63 stop at 126, with 3
                // to go.
                while (piece > 0 && at + piece < c.length) {
                    Sha256Update(&ctx, bytes.data() + at, piece);
                    at += piece;
                }
                if (k == 1) {
                    // The same whole blocks straight through the other path.
                    uint64_t blocks = (c.length - at) / SHA256_BLOCK_BYTES;
                    // Compressing directly into ctx.state is valid only while nothing is buffered;
                    // otherwise these blocks would overtake earlier bytes.
                    if (ctx.buffered == 0 && blocks > 0) {
                        paths[k](ctx.state, bytes.data() + at, blocks);
                        // The final step writes the message length from this counter, so blocks
                        // that bypass Sha256Update must be added by hand. 129 bytes in one piece
                        // give 2 blocks: 1024 bits, at = 128 and a tail of 1 byte.
                        ctx.bitCount += blocks * 512;
                        at += size_t(blocks) * SHA256_BLOCK_BYTES;
                    }
                }
                Sha256Update(&ctx, bytes.data() + at, c.length - at);
                uint8_t digest[SHA256_DIGEST_BYTES];
                Sha256Final(&ctx, digest);
                // Both sides are C strings, so STREQ is needed to compare the text instead of the
                // addresses.
                EXPECT_STREQ(DigestToHex(digest), c.digest)
                    << c.length << " path " << k << " piece " << piece;
            }
        }
    }
    // The portable and the chosen path agree on many blocks at once.
    std::vector<uint8_t> big(64 * 1000 + 5, 0x5a);
    uint32_t a[8], b[8];
    Sha256Context ctx;
    Sha256Init(&ctx);
    // Both runs need the same initial state, so it is copied twice before either one changes it.
    std::memcpy(a, ctx.state, sizeof a);
    std::memcpy(b, ctx.state, sizeof b);
    Sha256CompressPortable(a, big.data(), 1000);
    g_sha256Blocks(b, big.data(), 1000);
    EXPECT_EQ(std::memcmp(a, b, sizeof a), 0);
}

TEST(Sha256Test, DigestToHexSharesOneBuffer) {
    uint8_t a[32], b[32];
    for (int i = 0; i < 32; i++) {
        a[i] = uint8_t(i * 7 + 0xa0);
        b[i] = uint8_t(i);
    }
    const char* first = DigestToHex(a);
    EXPECT_EQ(std::string(first), ToHex(a, 32));
    EXPECT_EQ(strlen(first), 64u);
    const char* second = DigestToHex(b);
    // Compares addresses on purpose: the second call returns the same buffer and overwrites the
    // first text. Callers that need both results must copy the first one.
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::string(first), ToHex(b, 32));
}

// Owns a temporary file holding the given bytes. The flush pushes them out of the stdio buffer
// before the code under test reads, and closing a tmpfile also removes it.
struct TempFile {
    FILE* file = tmpfile();
    explicit TempFile(const std::vector<uint8_t>& bytes) {
        fwrite(bytes.data(), 1, bytes.size(), file);
        fflush(file);
    }
    ~TempFile() { fclose(file); }
};

TEST(FileDigestTest, RegionsAndSize) {
    auto m = Counting(200000);
    TempFile f(m);
    fseek(f.file, 1234, SEEK_SET);
    EXPECT_EQ(GetOpenFileSize(f.file), 200000u);
    // Measuring the size must leave the caller's position where it was.
    EXPECT_EQ(ftell(f.file), 1234);

    uint8_t out[32];
    // More than one 64 KiB piece, from an offset.
    HashFileRegion(f.file, 1000, 150000, out);
    EXPECT_EQ(ToHex(out, 32), Sha256Hex(m.data() + 1000, 150000));
    // An empty region gives the digest of no bytes, but the seek still happens, as the position of
    // 5 below shows.
    HashFileRegion(f.file, 5, 0, out);
    EXPECT_EQ(ToHex(out, 32), Sha256Hex("", 0));
    EXPECT_EQ(ftell(f.file), 5);
}

TEST(FileDigestTest, FailuresAreReported) {
    auto m = Counting(100);
    TempFile f(m);
    uint8_t out[32];
    // 90 + 11 is one byte past the end of the 100-byte file; 90 + 10 below ends exactly on it.
    EXPECT_EQ(TryHashFileRegion(f.file, 90, 11, out), FILE_DIGEST_SHORT_READ);
    // 2^63 does not fit a signed 64-bit file offset, so the seek itself fails.
    EXPECT_EQ(TryHashFileRegion(f.file, uint64_t(1) << 63, 1, out), FILE_DIGEST_SEEK_FAILED);
    EXPECT_EQ(TryHashFileRegion(f.file, 90, 10, out), FILE_DIGEST_OK);
    EXPECT_EQ(GetOpenFileSize(nullptr), 0u);
}

TEST(FileDigestDeathTest, ShortReadEndsTheProcessWithStatusFour) {
    // This style starts the test program afresh for the child, which runs the test again from the
    // top and so rebuilds m.
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    auto m = Counting(100);
    EXPECT_EXIT(
        {
            TempFile f(m);
            uint8_t out[32];
            HashFileRegion(f.file, 50, 51, out);
        },
        ::testing::ExitedWithCode(4), "Unexpected EOF while reading for SHA256 calculation");
}

TEST(FileDigestDeathTest, InstalledExitHookGetsTheStatus) {
    GTEST_FLAG_SET(death_test_style, "threadsafe");
    EXPECT_EXIT(
        {
            InstallFileDigestHooks({[](int status) { _exit(40 + status); }});
            uint8_t out[32];
            HashFileRegion(nullptr, 0, 1, out);
        },
        ::testing::ExitedWithCode(44), "Failed to seek to code region for SHA256 calculation");
}

}  // namespace
}  // namespace pelkor
