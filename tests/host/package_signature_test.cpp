// Package signatures: the six statuses, tampering anywhere in a signed file,
// the signed-packages policy with its lines, the trusted keys file and the
// PELKOR_TRUSTED_KEY setting.
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>

#include <cstdlib>
#include <fstream>

#include "crypto/sha256.h"
#include "host/package_signature.h"
#include "package_test_support.h"

namespace pelkor::test {
namespace {

// A short program whose output "signed" and status 3 are checked once its package has been
// accepted as trusted. Its size also sets the cost of AnyChangedBitBreaksTheSignature, which
// copies and checks the image once for each byte.
const char* const kProgram = "fn Main() { Console.WriteLine(\"signed\"); return 3; }";

// Environment variables set for one test and put back after it.
struct SavedEnv {
    std::string name;
    // Keeps a variable that was unset apart from one set to the empty string, so that the
    // destructor can restore either state.
    bool had;
    std::string value;
    explicit SavedEnv(const char* n) : name(n) {
        const char* v = std::getenv(n);
        had = v != nullptr;
        // The text is copied, because the pointer from getenv may stop being valid once the
        // variable is set again.
        if (v) value = v;
    }
    ~SavedEnv() {
        if (had) {
            setenv(name.c_str(), value.c_str(), 1);
        } else {
            unsetenv(name.c_str());
        }
    }
};

std::string Hex(const uint8_t key[32]) { return DigestToHex(key); }

// A VM with its own directory for trusted keys. The SavedEnv members are built before SetUp
// changes the environment and destroyed after TearDown, so they hold and restore the values from
// outside the test. No keys file exists at first, so no signer is trusted until a test writes one.
struct SignedPackages : PackageVm {
    SavedEnv keysVar{"PELKOR_TRUSTED_KEYS"};
    SavedEnv keyVar{"PELKOR_TRUSTED_KEY"};
    SavedEnv homeVar{"HOME"};
    std::string dir;
    std::string keysFile;
    void SetUp() override {
        PackageVm::SetUp();
        // mkdtemp writes the chosen name into this array, so it cannot be a string literal.
        char templ[] = "/tmp/pelkor_keys_XXXXXX";
        ASSERT_NE(mkdtemp(templ), nullptr);
        dir = templ;
        keysFile = dir + "/keys";
        setenv("PELKOR_TRUSTED_KEYS", keysFile.c_str(), 1);
        unsetenv("PELKOR_TRUSTED_KEY");
        // HOME is redirected too, so that a keys file in the real home directory cannot influence
        // the results.
        setenv("HOME", dir.c_str(), 1);
    }
    void TearDown() override {
        // Files go before their directories, as rmdir removes empty directories only. Tests that
        // did not create one of these paths make the call fail, and that result is ignored.
        std::remove(keysFile.c_str());
        std::remove((dir + "/.pelkor/trusted_keys").c_str());
        rmdir((dir + "/.pelkor").c_str());
        rmdir(dir.c_str());
        PackageVm::TearDown();
    }
    void WriteFile(const std::string& path, const std::string& text) {
        std::ofstream out(path, std::ios::binary | std::ios::trunc);
        out << text;
    }
    // Reads the header, then checks the signature, and hands back the status with copies of the
    // two text outputs. Both buffers start as "untouched", so a test can tell an output that was
    // emptied from one that was not written.
    SignatureStatus Check(const Bytes& image, std::string* hex = nullptr,
                          std::string* name = nullptr) {
        PackageHeader header;
        EXPECT_EQ(ReadPackageHeader(image.data(), image.size(), &header), 1);
        // 32 key bytes make 64 hex digits, plus the closing NUL.
        char keyHex[65] = "untouched";
        char label[TRUSTED_NAME_SIZE] = "untouched";
        SignatureStatus s =
            CheckPackageSignature(image.data(), image.size(), &header, keyHex, label);
        if (hex) *hex = keyHex;
        if (name) *name = label;
        return s;
    }
};

TEST_F(SignedPackages, StatusesOfTheSignatureField) {
    SigningKey key(7);
    Bytes image = PackageOf(kProgram);
    std::string hex, name;
    EXPECT_EQ(Check(image, &hex, &name), SIG_UNSIGNED);
    EXPECT_EQ(hex, "untouched");  // the key is written only for a valid signature
    EXPECT_EQ(name, "");          // the name is always emptied
    Bytes stripped = image;
    // A non-zero key byte while the algorithm field still says unsigned: that contradiction is
    // what makes the status stripped and not unsigned.
    stripped[PKB_SIGNER_KEY_OFFSET + 5] = 1;
    EXPECT_EQ(Check(stripped), SIG_STRIPPED);
    Bytes unknown = image;
    unknown[PKB_SIG_ALG_OFFSET] = 1;
    EXPECT_EQ(Check(unknown), SIG_UNSUPPORTED);

    Bytes signedImage = image;
    SignPackage(signedImage, key);
    EXPECT_EQ(Check(signedImage, &hex, &name), SIG_UNTRUSTED);
    EXPECT_EQ(hex, Hex(key.pub));
    EXPECT_EQ(name, "");
    // The image is not signed again. The status changes from untrusted to trusted because the keys
    // file is looked up at each check, and the two spaces before the label are not part of the
    // name.
    WriteFile(keysFile, Hex(key.pub) + "  release key\n");
    EXPECT_EQ(Check(signedImage, &hex, &name), SIG_TRUSTED);
    EXPECT_EQ(name, "release key");

    // A header-sized image cannot hold a signed package.
    PackageHeader header;
    // The header comes from the full image while the check below is told there are just 100 bytes,
    // so CheckPackageSignature has to test the size itself. Both text outputs are passed as null
    // here.
    ReadPackageHeader(signedImage.data(), signedImage.size(), &header);
    EXPECT_EQ(CheckPackageSignature(signedImage.data(), 100, &header, nullptr, nullptr),
              SIG_INVALID);
}

TEST_F(SignedPackages, AnyChangedBitBreaksTheSignature) {
    SigningKey key(9);
    Bytes image = PackageOf(kProgram);
    SignPackage(image, key);
    for (size_t at = 0; at < image.size(); at++) {
        Bytes damaged = image;
        // Flips exactly one bit. Check also expects ReadPackageHeader to return 1 for these
        // copies, so damage in the first bytes of the file is still reported through the signature
        // status.
        damaged[at] ^= 0x10;
        SignatureStatus s = Check(damaged);
        // A changed algorithm field is recognised before any verification, hence its separate
        // status. Bytes of the key and of the signature itself fall under the invalid case like
        // the rest.
        if (at == PKB_SIG_ALG_OFFSET) {
            EXPECT_EQ(s, SIG_UNSUPPORTED);
        } else {
            EXPECT_EQ(s, SIG_INVALID) << "byte " << at;
        }
    }
    // Re-signing with another key does not pass for the first.
    Bytes other = image;
    SigningKey second(10);
    SignPackage(other, second);
    // The signature was made by the second key, but the image now names the first, so verifying it
    // against the named key must fail.
    std::memcpy(other.data() + PKB_SIGNER_KEY_OFFSET, key.pub, 32);
    EXPECT_EQ(Check(other), SIG_INVALID);
    std::string log = CaptureLog([&] { EXPECT_EQ(Load(other), nullptr); });
    // The VM runs without the signed option here: an invalid signature is refused even where an
    // unsigned package would load.
    EXPECT_EQ(log, "E Package signature is INVALID - file may be tampered or corrupt\n");
}

TEST_F(SignedPackages, SignedOptionLoadsOnlyTrustedSigners) {
    SigningKey key(11);
    Bytes image = PackageOf(kProgram);
    SignPackage(image, key);
    // The lines about valid signatures are logged at detail level, so the test turns that level on
    // to see them.
    SetLogOptionBits(GetLogOptionBits() | OPT_VERBOSE2);
    Chunk* chunk = nullptr;
    std::string log = CaptureLog([&] { chunk = Load(image); });
    EXPECT_NE(chunk, nullptr);
    FreeChunk(chunk);
    EXPECT_EQ(log, "D Package signature valid (untrusted signer " + Hex(key.pub) + ")\n");

    PelkorShutdownVM(0);
    Start(1);
    log = CaptureLog([&] { EXPECT_EQ(Load(image), nullptr); });
    EXPECT_EQ(log, "E Package signed by untrusted key " + Hex(key.pub) +
                       "\nE   Sign it with a trusted key, or drop --require-signed.\n");

    WriteFile(keysFile, Hex(key.pub) + "\n");
    // The VM was restarted since the bit was first set, so it is set again.
    SetLogOptionBits(GetLogOptionBits() | OPT_VERBOSE2);
    log = CaptureLog([&] { chunk = Load(image); });
    ASSERT_NE(chunk, nullptr) << log;
    // This key line has no label, and the log shows "unnamed" in its place.
    EXPECT_EQ(log, "D Package signature trusted: unnamed (" + Hex(key.pub) + ")\n");
    SetLogOptionBits(GetLogOptionBits() & ~uint32_t(OPT_VERBOSE2));
    int status = 0;
    EXPECT_EQ(RunLoaded(chunk, &status), "signed\n");
    EXPECT_EQ(status, 3);
}

TEST_F(SignedPackages, TrustedKeySettingIsComparedFirst) {
    SigningKey key(13);
    Bytes image = PackageOf(kProgram);
    SignPackage(image, key);
    std::string name;
    // The setting has the form of a line in the keys file: the key, white space, then an optional
    // label.
    setenv("PELKOR_TRUSTED_KEY", (Hex(key.pub) + "\tbuild server").c_str(), 1);
    // With the keys file pointing nowhere, the setting is the sole source of trust, so the result
    // cannot come from the file.
    setenv("PELKOR_TRUSTED_KEYS", (dir + "/missing").c_str(), 1);
    EXPECT_EQ(Check(image, nullptr, &name), SIG_TRUSTED);
    EXPECT_EQ(name, "build server");
    // A setting that is not a whole key trusts nothing.
    std::string cut = Hex(key.pub);
    // 63 digits left of 64. The result is an ordinary untrusted status, not an error.
    cut.pop_back();
    setenv("PELKOR_TRUSTED_KEY", cut.c_str(), 1);
    EXPECT_EQ(Check(image), SIG_UNTRUSTED);
}

TEST_F(SignedPackages, KeysFileLines) {
    SigningKey key(15);
    std::string hex = Hex(key.pub);
    std::string upper = hex;
    for (char& c : upper) c = char(std::toupper(c));
    struct Line {
        std::string text;
        bool accepted;
        // Null stands for the label of 80 characters, which must come back cut to 63.
        const char* name;
    };
    // The refused lines are a blank one, a comment, keys of 63 and 65 digits and one with a
    // non-hex digit. The accepted ones show that upper case is allowed, that white space around
    // key and label is dropped, and that a space inside the label is kept.
    const Line lines[] = {
        {"  ", false, ""},
        {"# " + hex, false, ""},
        {hex.substr(0, 63), false, ""},
        {hex + "a", false, ""},
        {hex.substr(0, 63) + "g", false, ""},
        {hex, true, ""},
        {upper, true, ""},
        {" \t" + hex + " \t lab el \t\r\n", true, "lab el"},
        {hex + " " + std::string(80, 'x'), true, nullptr},
    };
    for (const Line& l : lines) {
        // Cleared for each line, so a key parsed from an earlier line cannot make this one pass.
        TrustedKey out = {};
        EXPECT_EQ(ParseTrustedKeyLine(l.text.c_str(), &out), l.accepted ? 1 : 0) << l.text;
        if (!l.accepted) continue;
        EXPECT_EQ(std::memcmp(out.key, key.pub, 32), 0) << l.text;
        EXPECT_EQ(std::string(out.name), l.name ? l.name : std::string(63, 'x')) << l.text;
    }
    // A key after 256 others is never read; one without a line end is.
    std::string text;
    // Builds 256 distinct keys: the first byte runs from 0 to 255 and the second is fixed. The
    // real key follows as number 257.
    for (int i = 0; i < 256; i++) {
        uint8_t other[32] = {};
        other[0] = uint8_t(i);
        other[1] = 0xEE;
        text += Hex(other) + " k" + std::to_string(i) + "\n";
    }
    WriteFile(keysFile, text + hex + " late\n");
    char name[TRUSTED_NAME_SIZE];
    EXPECT_EQ(IsTrustedSigner(key.pub, name), 0);
    WriteFile(keysFile, "# keys\n\n" + upper + " last");
    EXPECT_EQ(IsTrustedSigner(key.pub, name), 1);
    EXPECT_STREQ(name, "last");
    // A line longer than 255 characters is read as several lines.
    WriteFile(keysFile, "#" + std::string(254, 'x') + hex + "\n");
    EXPECT_EQ(IsTrustedSigner(key.pub, name), 1);
}

TEST_F(SignedPackages, KeysFileUnderHomeWhenTheVariableIsEmpty) {
    SigningKey key(17);
    ASSERT_EQ(mkdir((dir + "/.pelkor").c_str(), 0700), 0);
    WriteFile(dir + "/.pelkor/trusted_keys", Hex(key.pub) + " home key\n");
    char name[TRUSTED_NAME_SIZE];
    // An empty variable counts like a missing one, so the lookup falls back to
    // .pelkor/trusted_keys under HOME.
    setenv("PELKOR_TRUSTED_KEYS", "", 1);
    EXPECT_EQ(IsTrustedSigner(key.pub, name), 1);
    EXPECT_STREQ(name, "home key");
    setenv("HOME", "", 1);
    EXPECT_EQ(IsTrustedSigner(key.pub, name), 0);
    // The name still held "home key" from the call before, so this shows that it is emptied when
    // no signer matches.
    EXPECT_STREQ(name, "");
    // A path of 1024 characters or more names no file.
    setenv("PELKOR_TRUSTED_KEYS", ("/" + std::string(1100, 'a')).c_str(), 1);
    // The path has 1101 characters. The name output may be null when just the answer is wanted.
    EXPECT_EQ(IsTrustedSigner(key.pub, nullptr), 0);
}

}  // namespace
}  // namespace pelkor::test
