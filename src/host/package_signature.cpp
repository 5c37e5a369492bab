// Signature checks and the trusted signing keys.
#include "host/package_signature.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/sysmem.h"
#include "crypto/primitives.h"
#include "crypto/sha256.h"

namespace pelkor {

namespace {

// Sorts a package into a signature status and finds out whether its signer is known.
// CheckPackageSignature first settles the unsigned case, then verifies the signature with the key
// in the header, and only for a valid one looks that key up. The lookup tries one key from the
// environment, then the lines of the keys file, both read by the same line parser. Whether a
// status is acceptable is left to the caller.
constexpr char SIGNATURE_DOMAIN[] = "pelkor.pkb.sig.v1";  // 17 bytes, then a NUL
constexpr size_t PATH_LIMIT = 1024;                       // paths of 1..1023 characters
constexpr int LINE_PIECE = 256;                           // 255 characters and the NUL

int HexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool IsBlank(char c) { return c == ' ' || c == '\t'; }

void CopyName(char* out, const char* name) {
    if (!out) return;
    std::strncpy(out, name, TRUSTED_NAME_SIZE - 1);
    out[TRUSTED_NAME_SIZE - 1] = '\0';
}

// The trusted keys file's path, or false when no variable gives one.
bool TrustedKeysPath(char* path) {
    const char* file = std::getenv("PELKOR_TRUSTED_KEYS");
    int n;
    // A variable that is set but empty counts as unset and falls back to the home directory.
    if (file && file[0]) {
        n = std::snprintf(path, PATH_LIMIT, "%s", file);
    } else {
        const char* home = std::getenv("HOME");
        if (!home || !home[0]) return false;
        n = std::snprintf(path, PATH_LIMIT, "%s/.pelkor/%s", home, "trusted_keys");
    }
    // snprintf returns the length it needed, so 1024 or more means the path was cut; it is
    // refused, since the cut path would name a different file.
    return n >= 1 && size_t(n) < PATH_LIMIT;
}

// The signature over the 50-byte message, by the header's key: the domain,
// its NUL, and the SHA-256 of the image with the signature bytes zeroed.
bool VerifySignature(const uint8_t* image, uint64_t size, const PackageHeader* header) {
    static const uint8_t zeros[PKB_SIGNATURE_END - PKB_SIGNATURE_OFFSET] = {};
    Sha256Context ctx;
    Sha256Init(&ctx);
    Sha256Update(&ctx, image, PKB_SIGNATURE_OFFSET);
    Sha256Update(&ctx, zeros, sizeof zeros);
    // Needs a size of at least 180, or the subtraction wraps; the caller has already refused
    // images under 192 bytes. The hash covers bytes 0 to 115, with the algorithm and the signer
    // key among them, and everything from 180 on.
    Sha256Update(&ctx, image + PKB_SIGNATURE_END, size - PKB_SIGNATURE_END);
    uint8_t message[sizeof SIGNATURE_DOMAIN + SHA256_DIGEST_BYTES];
    static_assert(sizeof message == 50);
    std::memcpy(message, SIGNATURE_DOMAIN, sizeof SIGNATURE_DOMAIN);  // with its NUL
    Sha256Final(&ctx, message + sizeof SIGNATURE_DOMAIN);
    return crypto_eddsa_check(header->signature, header->signerKey, message, sizeof message) == 0;
}

}  // namespace

int ParseTrustedKeyLine(const char* line, TrustedKey* out) {
    while (IsBlank(*line)) line++;
    size_t length = std::strlen(line);
    while (length > 0 &&
           (IsBlank(line[length - 1]) || line[length - 1] == '\r' || line[length - 1] == '\n'))
        length--;
    if (length == 0 || line[0] == '#') return 0;
    size_t field = 0;
    while (field < length && !IsBlank(line[field])) field++;
    if (field != 64) return 0;
    // Built in a local, so *out stays untouched when a bad digit refuses the line.
    TrustedKey key = {};
    for (int i = 0; i < 32; i++) {
        int hi = HexDigit(line[2 * i]), lo = HexDigit(line[2 * i + 1]);
        if (hi < 0 || lo < 0) return 0;
        key.key[i] = uint8_t(hi << 4 | lo);
    }
    size_t at = field;
    while (at < length && IsBlank(line[at])) at++;
    size_t nameLength = length - at;
    // A longer name is cut, not refused; a line with the key alone gets an empty name.
    if (nameLength > TRUSTED_NAME_SIZE - 1) nameLength = TRUSTED_NAME_SIZE - 1;
    std::memcpy(key.name, line + at, nameLength);
    key.name[nameLength] = '\0';
    *out = key;
    return 1;
}

int ReadTrustedKeys(TrustedKey* keys, int max) {
    char path[PATH_LIMIT];
    if (!TrustedKeysPath(path)) return 0;
    FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    int count = 0;
    char piece[LINE_PIECE];
    while (count < max && std::fgets(piece, sizeof piece, f)) {
        // count moves only on success, so after a blank, comment or malformed line the next one
        // reuses the same slot.
        if (ParseTrustedKeyLine(piece, &keys[count])) count++;
    }
    std::fclose(f);
    return count;
}

int IsTrustedSigner(const uint8_t key[32], char* name) {
    if (name) name[0] = '\0';
    // The setting that stands for a key built into the library: compared first.
    const char* setting = std::getenv("PELKOR_TRUSTED_KEY");
    TrustedKey own;
    if (setting && ParseTrustedKeyLine(setting, &own) && std::memcmp(own.key, key, 32) == 0) {
        CopyName(name, own.name);
        return 1;
    }
    auto* table = static_cast<TrustedKey*>(AllocMemoryArray(sizeof(TrustedKey), MAX_TRUSTED_KEYS));
    // Without memory for the table the signer counts as untrusted.
    if (!table) return 0;
    int count = ReadTrustedKeys(table, MAX_TRUSTED_KEYS);
    int trusted = 0;
    // The first match ends the search, so for a key listed twice the earlier name is reported.
    for (int i = 0; i < count && !trusted; i++) {
        if (std::memcmp(table[i].key, key, 32) != 0) continue;
        CopyName(name, table[i].name);
        trusted = 1;
    }
    std::free(table);
    return trusted;
}

SignatureStatus CheckPackageSignature(const uint8_t* image, uint64_t size,
                                      const PackageHeader* header, char* keyHex, char* name) {
    if (name) name[0] = '\0';
    if (header->sigAlg == PKB_SIG_NONE) {
        // A cleared algorithm byte alone does not make a package unsigned: one nonzero byte in the
        // key or the signature is enough for the stripped status.
        for (uint8_t b : header->signerKey)
            if (b) return SIG_STRIPPED;
        for (uint8_t b : header->signature)
            if (b) return SIG_STRIPPED;
        return SIG_UNSIGNED;
    }
    if (!image || size < PKB_HEADER_SIZE) return SIG_INVALID;
    if (header->sigAlg != PKB_SIG_EDDSA) return SIG_UNSUPPORTED;
    if (!VerifySignature(image, size, header)) return SIG_INVALID;
    // Written only after verification, so for the other statuses the caller's buffer stays as it
    // was.
    if (keyHex) std::memcpy(keyHex, DigestToHex(header->signerKey), 65);
    return IsTrustedSigner(header->signerKey, name) ? SIG_TRUSTED : SIG_UNTRUSTED;
}

}  // namespace pelkor
