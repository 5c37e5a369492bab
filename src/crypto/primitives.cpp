// The primitives over libsodium and the reference Argon2.  EdDSA is assembled
// here from sodium's edwards25519 group and scalar operations and BLAKE2b-512:
// sodium's own signing functions use SHA-512 and are not called.
#include "crypto/primitives.h"

#include <argon2.h>
#include <sodium.h>

#include <cstring>

#include "crypto/blake2.h"

namespace pelkor {

const crypto_argon2_extras crypto_argon2_no_extras = {nullptr, nullptr, 0, 0};

namespace {

// sodium_init picks the fastest implementations; it is idempotent and
// thread-safe, and the static makes later calls free.
void EnsureSodium() {
    static const int initialised = sodium_init();
    (void)initialised;
}

constexpr size_t kHashBytes = 64;  // BLAKE2b-512

struct Piece {
    const uint8_t* bytes;
    size_t size;
};

// BLAKE2b-512 of the concatenated pieces.
template <size_t N>
void Blake2b512(uint8_t out[kHashBytes], const Piece (&pieces)[N]) {
    crypto_generichash_blake2b_state state;
    crypto_generichash_blake2b_init(&state, nullptr, 0, kHashBytes);
    for (const Piece& p : pieces)
        if (p.size > 0) crypto_generichash_blake2b_update(&state, p.bytes, p.size);
    crypto_generichash_blake2b_final(&state, out, kHashBytes);
    sodium_memzero(&state, sizeof state);
}

// The 64-byte hash reduced modulo the group order L.
template <size_t N>
void HashToScalar(uint8_t scalar[32], const Piece (&pieces)[N]) {
    uint8_t wide[kHashBytes];
    Blake2b512(wide, pieces);
    crypto_core_ed25519_scalar_reduce(scalar, wide);
    sodium_memzero(wide, sizeof wide);
}

// The secret scalar a (clamped first half of the seed's hash, reduced mod L)
// and the nonce prefix (second half).
void ExpandSeed(const uint8_t seed[32], uint8_t scalar[32], uint8_t prefix[32]) {
    uint8_t h[kHashBytes];
    Blake2b512(h, {Piece{seed, 32}});
    h[0] &= 248;
    h[31] &= 127;
    h[31] |= 64;
    uint8_t wide[kHashBytes] = {};
    std::memcpy(wide, h, 32);
    crypto_core_ed25519_scalar_reduce(scalar, wide);
    if (prefix != nullptr) std::memcpy(prefix, h + 32, 32);
    sodium_memzero(h, sizeof h);
    sodium_memzero(wide, sizeof wide);
}

// The group order L = 2^252 + 27742317777372353535851937790883648493, little-endian.
constexpr uint8_t kOrder[32] = {0xed, 0xd3, 0xf5, 0x5c, 0x1a, 0x63, 0x12, 0x58, 0xd6, 0x9c, 0xf7,
                                0xa2, 0xde, 0xf9, 0xde, 0x14, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00,
                                0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x00, 0x10};

// s < L, so that a signature has exactly one valid S.
bool IsCanonicalScalar(const uint8_t s[32]) {
    for (int i = 31; i >= 0; i--) {
        if (s[i] < kOrder[i]) return true;
        if (s[i] > kOrder[i]) return false;
    }
    return false;  // equal to L
}

// Work area handed to the Argon2 library through its allocation callback,
// which carries no user pointer: one per thread, set only during a call.
struct Argon2Area {
    uint8_t* memory;
    size_t size;
};
thread_local Argon2Area t_argon2Area = {nullptr, 0};

int TakeArgon2Area(uint8_t** memory, size_t bytes) {
    if (t_argon2Area.memory == nullptr || bytes > t_argon2Area.size)
        return ARGON2_MEMORY_ALLOCATION_ERROR;
    *memory = t_argon2Area.memory;
    return ARGON2_OK;
}

void KeepArgon2Area(uint8_t* memory, size_t bytes) {}

}  // namespace

void crypto_aead_lock(uint8_t* cipher_text, uint8_t mac[16], const uint8_t key[32],
                      const uint8_t nonce[24], const uint8_t* ad, size_t ad_size,
                      const uint8_t* plain_text, size_t text_size) {
    EnsureSodium();
    // The library's output pointer must not be null, even for no bytes.
    uint8_t none[1] = {0};
    crypto_aead_xchacha20poly1305_ietf_encrypt_detached(
        cipher_text ? cipher_text : none, mac, nullptr, plain_text ? plain_text : none, text_size,
        ad, ad_size, nullptr, nonce, key);
}

int crypto_aead_unlock(uint8_t* plain_text, const uint8_t mac[16], const uint8_t key[32],
                       const uint8_t nonce[24], const uint8_t* ad, size_t ad_size,
                       const uint8_t* cipher_text, size_t text_size) {
    EnsureSodium();
    uint8_t none[1] = {0};
    if (crypto_aead_xchacha20poly1305_ietf_decrypt_detached(
            plain_text ? plain_text : none, nullptr, cipher_text ? cipher_text : none, text_size,
            mac, ad, ad_size, nonce, key) == 0)
        return 0;
    // No unauthenticated byte may reach the caller.
    if (plain_text != nullptr) crypto_wipe(plain_text, text_size);
    return -1;
}

void crypto_eddsa_key_pair(uint8_t secret_key[64], uint8_t public_key[32], uint8_t seed[32]) {
    EnsureSodium();
    uint8_t a[32];
    uint8_t pk[32];
    ExpandSeed(seed, a, nullptr);
    // a is reduced mod L and not zero for any seed but with negligible chance.
    crypto_scalarmult_ed25519_base_noclamp(pk, a);
    std::memmove(secret_key, seed, 32);
    std::memcpy(secret_key + 32, pk, 32);
    std::memcpy(public_key, pk, 32);
    sodium_memzero(a, sizeof a);
    // The seed may be the secret key's own first half.
    if (seed != secret_key) sodium_memzero(seed, 32);
}

void crypto_eddsa_sign(uint8_t signature[64], const uint8_t secret_key[64], const uint8_t* message,
                       size_t message_size) {
    EnsureSodium();
    uint8_t a[32], prefix[32], r[32], k[32], ka[32], s[32], point[32], publicKey[32];
    ExpandSeed(secret_key, a, prefix);
    crypto_scalarmult_ed25519_base_noclamp(publicKey, a);
    HashToScalar(r, {Piece{prefix, 32}, Piece{message, message_size}});
    crypto_scalarmult_ed25519_base_noclamp(point, r);
    HashToScalar(k, {Piece{point, 32}, Piece{publicKey, 32}, Piece{message, message_size}});
    crypto_core_ed25519_scalar_mul(ka, k, a);
    crypto_core_ed25519_scalar_add(s, r, ka);
    // The message may overlap the signature buffer: write only at the end.
    std::memcpy(signature, point, 32);
    std::memcpy(signature + 32, s, 32);
    sodium_memzero(a, sizeof a);
    sodium_memzero(prefix, sizeof prefix);
    sodium_memzero(r, sizeof r);
    sodium_memzero(ka, sizeof ka);
}

int crypto_eddsa_check(const uint8_t signature[64], const uint8_t public_key[32],
                       const uint8_t* message, size_t message_size) {
    EnsureSodium();
    const uint8_t* rBytes = signature;
    const uint8_t* s = signature + 32;
    if (!IsCanonicalScalar(s)) return -1;
    if (crypto_core_ed25519_is_valid_point(public_key) != 1) return -1;
    uint8_t k[32], sb[32], ka[32], check[32];
    HashToScalar(k, {Piece{rBytes, 32}, Piece{public_key, 32}, Piece{message, message_size}});
    // [S]B - [k]A must encode to exactly R.  A zero S or k (never produced by an
    // honest signer but with negligible chance) makes a multiplication refuse.
    if (crypto_scalarmult_ed25519_base_noclamp(sb, s) != 0) return -1;
    if (crypto_scalarmult_ed25519_noclamp(ka, k, public_key) != 0) return -1;
    if (crypto_core_ed25519_sub(check, sb, ka) != 0) return -1;
    return crypto_verify_32(check, rBytes) == 0 ? 0 : -1;
}

void crypto_x25519_public_key(uint8_t public_key[32], const uint8_t secret_key[32]) {
    EnsureSodium();
    crypto_scalarmult_curve25519_base(public_key, secret_key);
}

int crypto_x25519(uint8_t raw_shared_secret[32], const uint8_t your_secret_key[32],
                  const uint8_t their_public_key[32]) {
    EnsureSodium();
    return crypto_scalarmult_curve25519(raw_shared_secret, your_secret_key, their_public_key) == 0
               ? 0
               : -1;
}

int crypto_argon2(uint8_t* hash, uint32_t hash_size, void* work_area, crypto_argon2_config config,
                  crypto_argon2_inputs inputs, crypto_argon2_extras extras) {
    argon2_type type;
    switch (config.algorithm) {
        case CRYPTO_ARGON2_D:
            type = Argon2_d;
            break;
        case CRYPTO_ARGON2_I:
            type = Argon2_i;
            break;
        case CRYPTO_ARGON2_ID:
            type = Argon2_id;
            break;
        default:
            return -1;
    }
    if (work_area == nullptr) return -1;
    argon2_context ctx = {};
    ctx.out = hash;
    ctx.outlen = hash_size;
    // The library takes non-const pointers but writes them only with the clear
    // flags, which are not set.
    ctx.pwd = const_cast<uint8_t*>(inputs.pass);
    ctx.pwdlen = inputs.pass_size;
    ctx.salt = const_cast<uint8_t*>(inputs.salt);
    ctx.saltlen = inputs.salt_size;
    ctx.secret = const_cast<uint8_t*>(extras.key);
    ctx.secretlen = extras.key_size;
    ctx.ad = const_cast<uint8_t*>(extras.ad);
    ctx.adlen = extras.ad_size;
    ctx.t_cost = config.nb_passes;
    ctx.m_cost = config.nb_blocks;
    ctx.lanes = config.nb_lanes;
    ctx.threads = 1;
    ctx.version = ARGON2_VERSION_13;
    ctx.allocate_cbk = TakeArgon2Area;
    ctx.free_cbk = KeepArgon2Area;
    ctx.flags = ARGON2_DEFAULT_FLAGS;
    t_argon2Area = {static_cast<uint8_t*>(work_area),
                    size_t(config.nb_blocks) * CRYPTO_ARGON2_BLOCK_BYTES};
    int rc = argon2_ctx(&ctx, type);
    // The blocks are derived from the password.
    sodium_memzero(work_area, t_argon2Area.size);
    t_argon2Area = {nullptr, 0};
    return rc == ARGON2_OK ? 0 : -1;
}

void crypto_blake2b(uint8_t* hash, size_t hash_size, const uint8_t* message, size_t message_size) {
    if (hash_size < 1 || hash_size > crypto_generichash_blake2b_BYTES_MAX) return;
    if (hash_size < crypto_generichash_blake2b_BYTES_MIN) {
        // Below sodium's minimum digest size.
        Blake2bDigest(hash, hash_size, message, message_size);
        return;
    }
    EnsureSodium();
    crypto_generichash_blake2b(hash, hash_size, message, message_size, nullptr, 0);
}

void crypto_wipe(void* secret, size_t size) {
    if (secret != nullptr && size > 0) sodium_memzero(secret, size);
}

}  // namespace pelkor
