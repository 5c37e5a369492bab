// Test fixture: the package tool's writer (tools/pelkor-pack/package_writer.h),
// so that the reader's tests start from the packages the tool makes and then
// damage exactly the bytes a case is about, plus signing keys made from a
// seed byte.
#pragma once

#include <cstring>

// What the package tests use beside the writer.
#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/string.h"
#include "crypto/primitives.h"
#include "crypto/sha256.h"
#include "pelkor-pack/package_writer.h"

namespace pelkor::test {

using Bytes = PackageBytes;

// A key pair from a seed byte, for signing test packages.
struct SigningKey {
    uint8_t secret[64];
    uint8_t pub[32];
    explicit SigningKey(uint8_t seedByte) {
        uint8_t seed[32];
        std::memset(seed, seedByte, sizeof seed);
        crypto_eddsa_key_pair(secret, pub, seed);
    }
};

// Signs the image in place with the tool's signer.
inline void SignPackage(Bytes& image, const SigningKey& key) {
    pelkor::SignPackage(image, key.secret);
}

}  // namespace pelkor::test
