// SHA-256: the FIPS 180-4 vectors, block boundaries of the padding, streaming
// in pieces, the shared hex buffer, and hashing regions of open files.
#include <gtest/gtest.h>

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
        for (size_t at = 0; at < m.size(); at += piece)
            Sha256Update(&ctx, m.data() + at, std::min(piece, m.size() - at));
        EXPECT_LT(ctx.buffered, 64u);
        uint8_t out[32];
        Sha256Final(&ctx, out);
        EXPECT_EQ(ToHex(out, 32), whole) << "pieces of " << piece;
    }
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
    EXPECT_EQ(first, second);
    EXPECT_EQ(std::string(first), ToHex(b, 32));
}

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
    EXPECT_EQ(ftell(f.file), 1234);

    uint8_t out[32];
    // More than one 64 KiB piece, from an offset.
    HashFileRegion(f.file, 1000, 150000, out);
    EXPECT_EQ(ToHex(out, 32), Sha256Hex(m.data() + 1000, 150000));
    HashFileRegion(f.file, 5, 0, out);
    EXPECT_EQ(ToHex(out, 32), Sha256Hex("", 0));
    EXPECT_EQ(ftell(f.file), 5);
}

TEST(FileDigestTest, FailuresAreReported) {
    auto m = Counting(100);
    TempFile f(m);
    uint8_t out[32];
    EXPECT_EQ(TryHashFileRegion(f.file, 90, 11, out), FILE_DIGEST_SHORT_READ);
    EXPECT_EQ(TryHashFileRegion(f.file, uint64_t(1) << 63, 1, out), FILE_DIGEST_SEEK_FAILED);
    EXPECT_EQ(TryHashFileRegion(f.file, 90, 10, out), FILE_DIGEST_OK);
    EXPECT_EQ(GetOpenFileSize(nullptr), 0u);
}

TEST(FileDigestDeathTest, ShortReadEndsTheProcessWithStatusFour) {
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
