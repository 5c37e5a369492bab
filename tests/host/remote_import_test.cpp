// Remote imports end to end: VM.Import of an https URL served by a loopback
// server whose certificate comes from a test CA made at run time.  Downloaded
// code runs only when the import pins it or a trusted key signed it.
#include <gtest/gtest.h>
#include <stdlib.h>

#include <map>
#include <string>

#include "crypto/hex.h"
#include "host/module_loader.h"
#include "host/module_record.h"
#include "package_test_support.h"
#include "../stdlib/system/tls_test_support.h"

namespace pelkor::test {
namespace {

// Each test fills served with package images and then calls Run, which serves that map over TLS
// for one script and gives back the console output and the log. The suite makes one directory of
// certificates for all its tests, and an empty dir marks that this was not possible. SetUp then
// skips the test, and TearDown returns early as well. The permission and the environment variables
// belong to the whole process, so SetUp sets them for each test and TearDown restores or clears
// them.
struct RemoteImport : PackageVm {
    static inline std::string dir;
    uint32_t savedPermissions = 0;
    std::map<std::string, Bytes> served;  // path -> package
    static void SetUpTestSuite() {
        if (!HaveOpensslCommand() || LoadTlsBackend() != 1) return;
        dir = MakeTempDir();
        if (!MakeTestPki(dir)) {
            RemoveTree(dir);
            // The cleared name turns a failed setup into skipped tests, and nothing later reads
            // from the removed directory.
            dir.clear();
        }
    }
    static void TearDownTestSuite() { RemoveTree(dir); }
    void SetUp() override {
        if (dir.empty()) GTEST_SKIP() << "needs libssl and the openssl command";
        PackageVm::SetUp();
        savedPermissions = g_rt.defaultPolicy.permissions;
        // Added to the bits already there, so the policy's other permissions still apply during
        // the test.
        g_rt.defaultPolicy.permissions |= PERM_REMOTE_IMPORT;
        // OpenSSL takes its default CA file from this variable, which lets the CA made at run time
        // vouch for the loopback server.
        setenv("SSL_CERT_FILE", (dir + "/ca.pem").c_str(), 1);
        setenv("PELKOR_TRUSTED_KEYS", "/nonexistent/trusted_keys", 1);
        unsetenv("PELKOR_TRUSTED_KEY");
    }
    void TearDown() override {
        // GoogleTest calls TearDown after a skip too, and then the base SetUp never ran and
        // savedPermissions was never read.
        if (dir.empty()) return;
        PackageVm::TearDown();
        g_rt.defaultPolicy.permissions = savedPermissions;
        unsetenv("SSL_CERT_FILE");
        unsetenv("PELKOR_TRUSTED_KEYS");
        unsetenv("PELKOR_TRUSTED_KEY");
    }
    static Bytes Module(const char* who) {
        // The fixed text takes 39 characters, so a name of up to 88 fits; snprintf would cut a
        // longer one.
        char source[128];
        std::snprintf(source, sizeof source, "fn Who() { return \"%s\"; }\nexport { Who };", who);
        PackageLayout layout;
        layout.name = "lib";
        // The shift gives 16777216, a 1 in the top byte above 24 zero bits; the scripts import it
        // as version "1".
        layout.packageVersion = 1u << 24;
        return PackageOf(source, layout);
    }
    // Runs Main with url standing for the server's base URL; output and log.
    std::string Run(std::string program, std::string* log) {
        TestServer server(
            [this](const std::string& request) {
                // The path starts after "GET ": in "GET /a.pkb HTTP/1.1" the next space is at 10,
                // so the key is the 6 characters "/a.pkb".
                const size_t end = request.find(' ', 4);
                auto it = served.find(request.substr(4, end - 4));
                if (it == served.end())
                    return Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n"};
                return Ok(std::string(it->second.begin(), it->second.end()));
            },
            dir + "/server.pem", dir + "/server.key");
        const std::string base = "https://localhost:" + std::to_string(server.port());
        // The port is known once the server exists, so programs carry BASE until here. The loop
        // ends because the URL put in doesn't contain BASE itself.
        for (size_t at; (at = program.find("BASE")) != std::string::npos;)
            program.replace(at, 4, base);
        Chunk* chunk = CompileProgram(program.c_str());
        EXPECT_NE(chunk, nullptr) << program;
        // EXPECT_NE records the failure and goes on, so a null chunk has to be kept from RunLoaded
        // here.
        if (!chunk) return "";
        std::string out;
        int status = 0;
        *log = CaptureLog([&] { out = RunLoaded(chunk, &status); });
        return out;
    }
};

bool Has(const std::string& text, const std::string& part) {
    return text.find(part) != std::string::npos;
}

TEST_F(RemoteImport, PinnedModulesRunAndUnpinnedUnsignedOnesAreRefused) {
    served["/a.pkb"] = Module("a");
    served["/b.pkb"] = Module("b");
    char pin[65];
    // The digest is a.pkb's, so the same pin is right for the first import and well formed but
    // wrong for b.pkb.
    HexDigestOf(served["/a.pkb"].data(), served["/a.pkb"].size(), pin);
    std::string log;
    const std::string out =
        Run(std::string(R"(
fn Main() {
    Console.WriteLine(VM.Import("BASE/a.pkb", "1", "sha256:)") +
                pin + R"(").Who());
    try { VM.Import("BASE/b.pkb", "1"); } catch (e) { Console.WriteLine("unpinned ", e.Code); }
    try { VM.Import("BASE/b.pkb", "1", "sha256:)" +
                pin + R"("); } catch (e) { Console.WriteLine("wrong pin ", e.Code); }
    try { VM.Import("BASE/b.pkb", "1", "sha256:12"); } catch (e) { Console.WriteLine("short pin ", e.Code); }
    try { VM.Import("BASE/none.pkb", "1", "sha256:)" +
                pin + R"("); } catch (e) { Console.WriteLine("missing ", e.Code); }
    return 0;
})",
            &log);
    // Every refusal gives code 6, even the 404, so the log lines below are what tells the reasons
    // apart.
    EXPECT_EQ(out, "a\nunpinned 6\nwrong pin 6\nshort pin 6\nmissing 6\n") << log;
    EXPECT_TRUE(
        Has(log, "/b.pkb': remote module needs a \"sha256:\" pin or a signature by a trusted key"))
        << log;
    EXPECT_TRUE(Has(log, "Library hash mismatch for 'https://localhost:")) << log;
    EXPECT_TRUE(Has(log, "/b.pkb': pin of remote module is not a \"sha256:\" digest")) << log;
    EXPECT_TRUE(Has(log, "/none.pkb': HTTP status 404 (localhost/none.pkb)")) << log;
}

TEST_F(RemoteImport, ASignatureByATrustedKeyStandsInForThePin) {
    SigningKey trusted(31), stranger(32);
    served["/signed.pkb"] = Module("signed");
    // Both packages carry a signature, so only the signer's key sets them apart.
    SignPackage(served["/signed.pkb"], trusted);
    served["/stranger.pkb"] = Module("stranger");
    SignPackage(served["/stranger.pkb"], stranger);
    char key[65];
    BytesToHex(trusted.pub, 32, key, sizeof key);
    setenv("PELKOR_TRUSTED_KEY", key, 1);
    std::string log;
    const std::string out = Run(R"(
fn Main() {
    Console.WriteLine(VM.Import("BASE/signed.pkb", "1").Who());
    try { VM.Import("BASE/stranger.pkb", "1"); } catch (e) { Console.WriteLine("stranger ", e.Code); }
    return 0;
})",
                                &log);
    EXPECT_EQ(out, "signed\nstranger 6\n") << log;
    EXPECT_TRUE(Has(log, "/stranger.pkb': remote module needs a \"sha256:\" pin")) << log;
}

}  // namespace
}  // namespace pelkor::test
