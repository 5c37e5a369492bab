// Package signatures and the trusted signing keys.  A signed package carries
// an EdDSA (edwards25519, BLAKE2b-512) signature by the key in its header over
// "pelkor.pkb.sig.v1", a NUL and the SHA-256 of the file with the signature
// bytes zeroed.  A signer is trusted when it equals the key given by the
// PELKOR_TRUSTED_KEY setting (compared first) or a key of the trusted keys
// file (PELKOR_TRUSTED_KEYS, else ~/.pelkor/trusted_keys), read afresh by
// every check.  Nothing here prints: the loader reports the outcome.
#pragma once

#include <cstddef>
#include <cstdint>

#include "host/package_format.h"

namespace pelkor {

enum SignatureStatus : uint32_t {
    SIG_UNSIGNED = 0,   // sig_alg 0 and the 96 key and signature bytes zero
    SIG_UNTRUSTED = 1,  // valid, but the signer is not trusted
    SIG_TRUSTED = 2,    // valid and trusted
    SIG_INVALID = 3,
    SIG_STRIPPED = 4,     // sig_alg 0 but key or signature bytes left behind
    SIG_UNSUPPORTED = 5,  // sig_alg other than 0 and 2
};

constexpr int MAX_TRUSTED_KEYS = 256;
constexpr size_t TRUSTED_NAME_SIZE = 64;  // display names hold at most 63 characters

struct TrustedKey {
    uint8_t key[32];
    char name[TRUSTED_NAME_SIZE];  // empty when the line has none
};

// The status of the package's signature field.  keyHex (65 bytes, optional)
// receives the signer as 64 lowercase hex digits for statuses 1 and 2; name
// (64 bytes, optional) is emptied first and filled only for status 2.
SignatureStatus CheckPackageSignature(const uint8_t* image, uint64_t size,
                                      const PackageHeader* header, char* keyHex, char* name);
// 1 when the key is trusted (name, optional, 64 bytes: its display name), else 0.
int IsTrustedSigner(const uint8_t key[32], char* name);

// One trusted-keys line: 64 hex digits, then optionally blanks and a display
// name (cut to 63 characters).  Leading blanks and tabs are skipped and
// trailing blanks, tabs and line ends dropped; empty and '#' lines give 0.
int ParseTrustedKeyLine(const char* line, TrustedKey* out);
// Up to max keys from the trusted keys file (lines read in pieces of at most
// 255 characters); how many.  0 when no path is set or the file cannot be read.
int ReadTrustedKeys(TrustedKey* keys, int max);

}  // namespace pelkor
