// The cryptographic primitives the runtime calls, under one set of names:
// authenticated encryption (XChaCha20-Poly1305, IETF construction), EdDSA over
// edwards25519 with BLAKE2b-512 as its hash, X25519, Argon2, BLAKE2b and
// wiping.  This is the only file that knows which libraries do the work
// (libsodium and the reference Argon2); nothing else includes their headers.
//
// The EdDSA here is not RFC 8032 Ed25519: the hash is BLAKE2b-512, so keys and
// signatures do not interoperate with SHA-512 Ed25519.  A secret key is the
// 32-byte seed followed by the 32-byte public key.
#pragma once

#include <cstddef>
#include <cstdint>

namespace pelkor {

constexpr size_t CRYPTO_AEAD_KEY_BYTES = 32;
constexpr size_t CRYPTO_AEAD_NONCE_BYTES = 24;
constexpr size_t CRYPTO_AEAD_MAC_BYTES = 16;
constexpr size_t CRYPTO_EDDSA_SEED_BYTES = 32;
constexpr size_t CRYPTO_EDDSA_SECRET_KEY_BYTES = 64;
constexpr size_t CRYPTO_EDDSA_PUBLIC_KEY_BYTES = 32;
constexpr size_t CRYPTO_EDDSA_SIGNATURE_BYTES = 64;
constexpr size_t CRYPTO_X25519_BYTES = 32;
constexpr size_t CRYPTO_ARGON2_BLOCK_BYTES = 1024;

// Encrypts text_size bytes into cipher_text (may be the same buffer) and writes
// the 16-byte tag.
void crypto_aead_lock(uint8_t* cipher_text, uint8_t mac[16], const uint8_t key[32],
                      const uint8_t nonce[24], const uint8_t* ad, size_t ad_size,
                      const uint8_t* plain_text, size_t text_size);
// 0 when the tag authenticates; -1 otherwise, and plain_text is all zeros.
int crypto_aead_unlock(uint8_t* plain_text, const uint8_t mac[16], const uint8_t key[32],
                       const uint8_t nonce[24], const uint8_t* ad, size_t ad_size,
                       const uint8_t* cipher_text, size_t text_size);

// Derives the key pair from the seed, which is wiped.
void crypto_eddsa_key_pair(uint8_t secret_key[64], uint8_t public_key[32], uint8_t seed[32]);
// Deterministic signature.  The public key is derived again from the seed
// half rather than read from the second half: signing one message under two
// different public halves would give away the secret scalar.
void crypto_eddsa_sign(uint8_t signature[64], const uint8_t secret_key[64], const uint8_t* message,
                       size_t message_size);
// 0 when the signature is valid for the key and message, -1 otherwise (also for
// a public key that is not a canonical point of the prime-order group, and for
// a non-canonical S).
int crypto_eddsa_check(const uint8_t signature[64], const uint8_t public_key[32],
                       const uint8_t* message, size_t message_size);

// The X25519 public key of a 32-byte secret.
void crypto_x25519_public_key(uint8_t public_key[32], const uint8_t secret_key[32]);
// The raw shared secret.  0 on success; -1 when the peer's key is of low order
// and the result is all zeros (it is still written).
int crypto_x25519(uint8_t raw_shared_secret[32], const uint8_t your_secret_key[32],
                  const uint8_t their_public_key[32]);

// Argon2 (version 0x13) with a caller-provided work area of nb_blocks KiB.
constexpr uint32_t CRYPTO_ARGON2_D = 0;
constexpr uint32_t CRYPTO_ARGON2_I = 1;
constexpr uint32_t CRYPTO_ARGON2_ID = 2;
struct crypto_argon2_config {
    uint32_t algorithm;  // CRYPTO_ARGON2_D, _I or _ID
    uint32_t nb_blocks;  // memory in KiB, at least 8 per lane
    uint32_t nb_passes;  // at least 1
    uint32_t nb_lanes;   // at least 1
};
struct crypto_argon2_inputs {
    const uint8_t* pass;
    const uint8_t* salt;
    uint32_t pass_size;
    uint32_t salt_size;  // at least 8
};
struct crypto_argon2_extras {
    const uint8_t* key;
    const uint8_t* ad;
    uint32_t key_size;
    uint32_t ad_size;
};
extern const crypto_argon2_extras crypto_argon2_no_extras;
// Writes hash_size bytes.  The work area (nb_blocks * 1024 bytes, the caller's)
// is wiped before returning.  0 on success, -1 when the parameters are refused.
int crypto_argon2(uint8_t* hash, uint32_t hash_size, void* work_area, crypto_argon2_config config,
                  crypto_argon2_inputs inputs, crypto_argon2_extras extras);

// Unkeyed BLAKE2b with a digest of 1..64 bytes (other sizes write nothing).
void crypto_blake2b(uint8_t* hash, size_t hash_size, const uint8_t* message, size_t message_size);

// Zeroes a secret in a way the compiler does not remove.
void crypto_wipe(void* secret, size_t size);

}  // namespace pelkor
