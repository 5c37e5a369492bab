// Remote module downloads run code only when it is pinned or signed by a
// trusted key: packages served from a loopback server, unsigned, signed by a
// trusted and by an unknown key, with and without pins.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <cstdlib>
#include <string>

#include "crypto/hex.h"
#include "crypto/sha256.h"
#include "host/http_client.h"
#include "package_test_support.h"
#include "../stdlib/system/tls_test_support.h"

namespace pelkor {
namespace {

using test::Bytes;

// The tests call DownloadRemoteModule directly, without a script. Fetch serves one image over
// plain HTTP for a single call and turns the outcome into text, either a word for the body or the
// error message, so one string comparison covers success and refusal. The two hex helpers write
// digests for pins and public keys for the environment, where the tests name the key they trust.
std::string Sha256Hex(const Bytes& b) {
    Sha256Context c;
    Sha256Init(&c);
    Sha256Update(&c, b.data(), b.size());
    uint8_t d[SHA256_DIGEST_BYTES];
    Sha256Final(&c, d);
    char hex[65];
    BytesToHex(d, sizeof d, hex, sizeof hex);
    return hex;
}

std::string KeyHex(const uint8_t key[32]) {
    // 32 bytes make 64 digits, and the last place is for the terminator.
    char hex[65];
    BytesToHex(key, 32, hex, sizeof hex);
    return hex;
}

struct RemoteModuleDownload : test::PackageVm {
    void TearDown() override {
        // The environment outlives the test, so a key left here would still be trusted in the next
        // one.
        unsetenv("PELKOR_TRUSTED_KEY");
        unsetenv("PELKOR_TRUSTED_KEYS");
        test::PackageVm::TearDown();
    }
    // What DownloadRemoteModule gives for the image served under /m.pkb.
    std::string Fetch(const Bytes& image, const char* pin) {
        test::TestServer server([&](const std::string& request) {
            // The space after the path makes the match exact: a request for /m.pkb2 gets the 404.
            if (request.find("GET /m.pkb ") != 0) return test::Reply{"HTTP/1.1 404 No\r\n\r\n"};
            return test::Ok(std::string(image.begin(), image.end()));
        });
        const std::string base = "http://127.0.0.1:" + std::to_string(server.port());
        char error[256] = "";
        uint64_t n = 0;
        uint8_t* body = DownloadRemoteModule((base + "/m.pkb").c_str(), pin, &n, error, sizeof error);
        if (!body) return error;
        // The bytes are compared before the free, since body is the caller's to release.
        const bool same = Bytes(body, body + n) == image;
        std::free(body);
        return same ? "body" : "other body";
    }
};

const char* kModule = "fn Answer() { return 42; }\nexport { Answer };";

TEST_F(RemoteModuleDownload, UnpinnedCodeRunsOnlyWithATrustedSignature) {
    Bytes image = test::PackageOf(kModule);
    ASSERT_FALSE(image.empty());
    const std::string refused = "remote module needs a \"sha256:\" pin or a signature by a trusted key";
    EXPECT_EQ(Fetch(image, nullptr), refused);
    // An empty pin counts as no pin, not as a malformed one.
    EXPECT_EQ(Fetch(image, ""), refused);
    test::SigningKey key(21);
    test::SignPackage(image, key);
    setenv("PELKOR_TRUSTED_KEYS", "/nonexistent/keys", 1);
    EXPECT_EQ(Fetch(image, nullptr), refused) << "signed, but by nobody trusted";
    // The image is unchanged since the refusal above; naming its signer's public key is all that
    // turns the answer into the body.
    setenv("PELKOR_TRUSTED_KEY", KeyHex(key.pub).c_str(), 1);
    EXPECT_EQ(Fetch(image, nullptr), "body");
    Bytes tampered = image;
    tampered.back() ^= 1;
    unsetenv("PELKOR_TRUSTED_KEY");
    EXPECT_EQ(Fetch(tampered, nullptr), refused);
}

TEST_F(RemoteModuleDownload, PinnedCodeIsHandedOnForTheLoaderToCompare) {
    const Bytes image = test::PackageOf(kModule);
    ASSERT_FALSE(image.empty());
    const std::string digest = Sha256Hex(image);
    // A pin is accepted with the prefix in either case, and also as the bare 64 digits.
    EXPECT_EQ(Fetch(image, ("sha256:" + digest).c_str()), "body");
    EXPECT_EQ(Fetch(image, ("SHA256:" + digest).c_str()), "body");
    EXPECT_EQ(Fetch(image, digest.c_str()), "body");
    const std::string malformed = "pin of remote module is not a \"sha256:\" digest";
    EXPECT_EQ(Fetch(image, "sha256:abc"), malformed);
    EXPECT_EQ(Fetch(image, "md5:0123"), malformed);
    // Dropping the first digit and adding a g keeps the length at 64, so the character that isn't
    // hex is the only thing wrong.
    EXPECT_EQ(Fetch(image, ("sha256:" + digest.substr(1) + "g").c_str()), malformed);
}

TEST_F(RemoteModuleDownload, DownloadFailuresPassThrough) {
    test::TestServer server([](const std::string&) { return test::Reply{"HTTP/1.1 404 No\r\n\r\n"}; });
    char error[256] = "";
    const std::string url = "http://127.0.0.1:" + std::to_string(server.port()) + "/gone.pkb";
    // No pin is given, yet the HTTP status is reported and not the missing pin. The length pointer
    // may be null on this path.
    EXPECT_EQ(DownloadRemoteModule(url.c_str(), nullptr, nullptr, error, sizeof error), nullptr);
    // The message names the host and path but leaves out the port, so the text is the same on
    // every run.
    EXPECT_STREQ(error, "HTTP status 404 (127.0.0.1/gone.pkb)");
}

}  // namespace
}  // namespace pelkor
