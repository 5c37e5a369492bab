// The Crypto module: authenticated encryption, random bytes, HMACs, EdDSA and
// X25519 key pairs, Argon2id and a constant-time comparison.  Keys, nonces,
// tags and signatures travel as blocks or lowercase hex; every copy of key
// material this file makes is wiped before the member returns.
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "crypto/hex.h"
#include "crypto/hmac.h"
#include "crypto/primitives.h"
#include "stdlib/data/byte_input.h"

namespace pelkor {

namespace {

// Turns script arguments into raw bytes, hands them to the crypto primitives and wraps what comes
// back in new values. Flexible inputs pass through GetCryptoInputBytes, fixed-size or
// length-prefixed ones through FixedBytes and TextOfAtLeast, and hex arguments are decoded into
// stack buffers by DecodeHexArg. The first two routes lend pointers into the argument's own
// storage, so nothing is copied and nothing needs freeing. Raising an error does not leave the
// handler: it still has to clean up and return a value itself, nil in most members. The handlers
// share no state between calls, and the table at the end binds them to their member names.
constexpr uint64_t MAX_CRYPTO_TEXT = 0x10000000;  // 256 MiB: AEAD texts, messages, passwords
constexpr uint64_t MAX_HMAC_INPUT = 0x40000000;   // 1 GiB
constexpr int64_t MAX_RANDOM_BYTES = 0x4000000;   // 64 MiB
// Used by CryptoArgon2 when the cost argument is absent or not an int: 3 passes over 65536 KiB,
// which is 64 MiB.
constexpr uint32_t ARGON2_DEFAULT_PASSES = 3;
constexpr uint32_t ARGON2_DEFAULT_KIB = 65536;
// Argon2 needs at least 8 blocks of 1 KiB per lane, and CryptoArgon2 runs one lane, so a smaller
// request is raised to 8.
constexpr uint32_t ARGON2_MIN_KIB = 8;
constexpr uint32_t ARGON2_MAX_KIB = 1048576;  // 1 GiB
constexpr uint64_t ARGON2_MIN_SALT = 8;

// The bytes of a string or block argument, or null after the typed error.  A
// block without storage has no bytes to give: error 3 with the code's message.
const ByteInput* GetCryptoInputBytes(Value v, ByteInput* in) {
    *in = GetByteInput(v);
    // The two failures are told apart for the message: a value of the wrong kind is named in the
    // error, while a block without storage has the right kind and gets the plain code.
    if (in->kind == BYTES_NONE) {
        RaiseErrorWithType(ERR_INVALID_ARGUMENTS, "Crypto input must be a string or block", v);
        return nullptr;
    }
    if (in->kind == BYTES_NO_STORAGE) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return nullptr;
    }
    // Handing back the caller's own struct lets a call be tested like a bool. Its data pointer
    // borrows from v, so it must not outlive that argument.
    return in;
}

// A string of exactly n bytes, or a block of n one-byte elements.
const uint8_t* FixedBytes(Value v, uint64_t n) {
    // Null means a wrong kind, width or size alike, and no error is raised here: the caller picks
    // the code. A 32-byte key, for example, must be a 32-byte string, not its 64 hex digits.
    if (v != VALUE_NONE && IsString(v)) {
        const Cell* s = AsCell(v);
        return StringLength(s) == n ? reinterpret_cast<const uint8_t*>(StringBytes(s)) : nullptr;
    }
    if (Cell* b = BlockArg(v)) {
        // For a block, aux is the element count, which equals the byte count only because the
        // width is required to be 1.
        if (BlockWidth(b) == 1 && b->aux == n && BlockData(b) != nullptr) return BlockData(b);
    }
    return nullptr;
}

// A string, or a block of one-byte elements, holding at least n bytes.
const uint8_t* TextOfAtLeast(Value v, uint64_t n) {
    // The surplus is allowed because Encrypt and Decrypt take a separate length: with a 100-byte
    // block and length 40, the first 40 bytes are used and the rest ignored.
    if (v != VALUE_NONE && IsString(v)) {
        const Cell* s = AsCell(v);
        return StringLength(s) >= n ? reinterpret_cast<const uint8_t*>(StringBytes(s)) : nullptr;
    }
    if (Cell* b = BlockArg(v)) {
        if (BlockWidth(b) == 1 && b->aux >= n && BlockData(b) != nullptr) return BlockData(b);
    }
    return nullptr;
}

// Exactly n bytes decoded from a string of 2n hex digits; false (and the
// buffer wiped) for anything else.
bool DecodeHexArg(Value v, uint8_t* out, size_t n) {
    if (v == VALUE_NONE || !IsString(v)) return false;
    const Cell* s = AsCell(v);
    // Checked before decoding so that HexDecode is given exactly the text that fills out: for n =
    // 32 the string must have 64 digits. On this early exit out has not been written.
    if (StringLength(s) != 2 * n) return false;
    // A bad digit can turn up after part of a secret key has been decoded, hence the wipe of the
    // whole buffer before refusing.
    if (HexDecode(StringBytes(s), StringLength(s), out, n) != int64_t(n)) {
        crypto_wipe(out, n);
        return false;
    }
    return true;
}

// The count is tested first, so an optional argument that was not passed is never read from args.
bool IsIntArg(Value* args, int count, int i) {
    return count > i && args[i] != VALUE_NONE && IsInt(args[i]);
}

// The hex text of n bytes (at most 64) as a new string; the stack copy of the
// text is wiped, as it may be a secret.
Value HexValue(const uint8_t* bytes, size_t n) {
    // Two digits for each of 64 bytes plus the terminating zero make 129. The longest values
    // printed here are the 64-byte secret keys, signatures and SHA-512 HMACs; a longer input needs
    // a larger buffer.
    char text[129];
    BytesToHex(bytes, n, text, sizeof text);
    Value v = NewString(text);
    crypto_wipe(text, sizeof text);
    return v;
}

// Operating-system random bytes; false after raising error 6.
bool TakeRandom(void* buffer, size_t n) {
    // On failure the buffer's contents must not be used as a key or nonce, so each caller gives up
    // at once, after releasing any blocks it holds.
    if (ReadOsRandom(buffer, n)) return true;
    RaiseError(ERR_RUNTIME);
    return false;
}

// The object takes over the references to the key string and to value, so callers do not release a
// value after putting it.
void Put(Value object, const char* key, Value value) { SetMember(object, NewString(key), value); }

// Lets a handler raise and return in one statement. Anything it owns or must wipe has to be dealt
// with before this call.
Value Fail(int code) {
    RaiseError(code);
    return NilValue();
}

// --- authenticated encryption ---

Value CryptoEncrypt(Value* args, int count) {
    // The arguments are text, length and key. All of them are checked before the two blocks are
    // made, so the early returns have nothing to release.
    if (count != 3 || !IsInt(args[1])) return Fail(ERR_INVALID_ARGUMENTS);
    const uint32_t length = uint32_t(ValueToInt(args[1]));
    if (length > MAX_CRYPTO_TEXT) return Fail(ERR_OUT_OF_MEMORY);
    const uint8_t* key = FixedBytes(args[2], CRYPTO_AEAD_KEY_BYTES);
    if (key == nullptr) return Fail(ERR_INVALID_ARGUMENTS);
    const uint8_t* plain = TextOfAtLeast(args[0], length);
    if (plain == nullptr) return Fail(ERR_INVALID_ARGUMENTS);
    // The cipher block is as long as the plain text, as the authentication tag is kept apart in
    // its own field.
    Value cipher = NewBlock(length, 1);
    Value nonce = NewBlock(CRYPTO_AEAD_NONCE_BYTES, 1);
    // Either allocation may have failed while the other succeeded, so both values are released
    // before the error.
    if (!IsBlock(cipher) || !IsBlock(nonce)) {
        ReleaseValue(cipher);
        ReleaseValue(nonce);
        return Fail(ERR_OUT_OF_MEMORY);
    }
    uint8_t* nonceBytes = BlockData(AsCell(nonce));
    // A nonce must not be used twice with the same key, so it is drawn afresh on each call and
    // returned to the caller, who needs it to decrypt.
    if (!TakeRandom(nonceBytes, CRYPTO_AEAD_NONCE_BYTES)) {
        ReleaseValue(cipher);
        ReleaseValue(nonce);
        return NilValue();
    }
    uint8_t tag[CRYPTO_AEAD_MAC_BYTES];
    // The null and 0 say that there is no additional authenticated data. CryptoDecrypt passes the
    // same pair, and the two must stay alike or the tags would no longer match.
    crypto_aead_lock(BlockData(AsCell(cipher)), tag, key, nonceBytes, nullptr, 0, plain, length);
    Value result = NewObject();
    Put(result, "Ok", MakeBool(1));
    Put(result, "Cipher", cipher);
    Put(result, "Nonce", nonce);
    Put(result, "Tag", HexValue(tag, sizeof tag));
    return result;
}

// Takes cipher, length, key, nonce and tag. The Cipher, Nonce and Tag fields of an Encrypt result
// fit as they are: the first two are one-byte blocks, the tag a hex string.
Value CryptoDecrypt(Value* args, int count) {
    if (count != 5 || !IsInt(args[1]) || args[4] == VALUE_NONE || !IsString(args[4]))
        return Fail(ERR_INVALID_ARGUMENTS);
    const uint32_t length = uint32_t(ValueToInt(args[1]));
    if (length > MAX_CRYPTO_TEXT) return Fail(ERR_RUNTIME);
    const uint8_t* key = FixedBytes(args[2], CRYPTO_AEAD_KEY_BYTES);
    const uint8_t* nonce = FixedBytes(args[3], CRYPTO_AEAD_NONCE_BYTES);
    if (key == nullptr || nonce == nullptr) return Fail(ERR_INVALID_ARGUMENTS);
    const uint8_t* cipher = TextOfAtLeast(args[0], length);
    uint8_t tag[CRYPTO_AEAD_MAC_BYTES];
    if (cipher == nullptr || !DecodeHexArg(args[4], tag, sizeof tag))
        return Fail(ERR_INVALID_ARGUMENTS);
    Value plain = NewBlock(length, 1);
    if (!IsBlock(plain)) return Fail(ERR_OUT_OF_MEMORY);
    // A refused text leaves the block all zero.
    const bool ok = crypto_aead_unlock(BlockData(AsCell(plain)), tag, key, nonce, nullptr, 0,
                                       cipher, length) == 0;
    // A tag that does not match is an answer, not an error: the object comes back with Ok false
    // and a Plain block of the full length. Callers have to test Ok, since the presence of Plain
    // tells them nothing.
    Value result = NewObject();
    Put(result, "Ok", MakeBool(ok));
    Put(result, "Plain", plain);
    return result;
}

Value CryptoRandomBytes(Value* args, int count) {
    if (count != 1 || !IsInt(args[0])) return Fail(ERR_INVALID_ARGUMENTS);
    const int64_t n = ValueToInt(args[0]);
    // The range is checked on the 64-bit value, before the narrowing to uint32_t below, so a
    // negative or huge count cannot wrap into a valid one. Zero is refused as well.
    if (n < 1 || n > MAX_RANDOM_BYTES) return Fail(ERR_INVALID_ARGUMENTS);
    Value block = NewBlock(uint32_t(n), 1);
    if (!IsBlock(block)) return Fail(ERR_OUT_OF_MEMORY);
    if (!TakeRandom(BlockData(AsCell(block)), size_t(n))) {
        ReleaseValue(block);
        return NilValue();
    }
    return block;
}

// --- HMACs ---

template <HmacHash H>
Value CryptoHmac(Value* args, int count) {
    // One instance is made per hash, with H fixed at compile time, so the three HMAC members share
    // this body. The key comes first, then the message.
    if (count != 2) return Fail(ERR_INVALID_ARGUMENTS);
    ByteInput key, message;
    // The key is looked at first and the || stops there, so a call with two bad arguments raises
    // one error, not two.
    if (!GetCryptoInputBytes(args[0], &key) || !GetCryptoInputBytes(args[1], &message))
        return NilValue();
    if (key.length > MAX_HMAC_INPUT || message.length > MAX_HMAC_INPUT) return Fail(ERR_RUNTIME);
    // Sized for SHA-512, the largest of the three. HmacDigestSize(H) picks the part that is
    // printed: 32 bytes, so 64 digits, for SHA-256.
    uint8_t digest[64];
    if (!Hmac(H, key.data, key.length, message.data, message.length, digest)) return NilValue();
    Value v = HexValue(digest, HmacDigestSize(H));
    crypto_wipe(digest, sizeof digest);
    return v;
}

// --- EdDSA ---

Value CryptoEd25519KeyPair(Value* args, int count) {
    // The secret key is 64 bytes, the seed followed by the public key, which is the layout
    // CryptoEd25519Sign checks. As hex that makes 128 digits for SecretKey and 64 for PublicKey.
    uint8_t seed[CRYPTO_EDDSA_SEED_BYTES], sk[CRYPTO_EDDSA_SECRET_KEY_BYTES],
        pk[CRYPTO_EDDSA_PUBLIC_KEY_BYTES];
    if (!TakeRandom(seed, sizeof seed)) return NilValue();
    crypto_eddsa_key_pair(sk, pk, seed);  // wipes the seed
    Value result = NewObject();
    Put(result, "PublicKey", HexValue(pk, sizeof pk));
    Put(result, "SecretKey", HexValue(sk, sizeof sk));
    crypto_wipe(sk, sizeof sk);
    return result;
}

Value CryptoEd25519Sign(Value* args, int count) {
    if (count != 2) return Fail(ERR_INVALID_ARGUMENTS);
    uint8_t sk[CRYPTO_EDDSA_SECRET_KEY_BYTES];
    // From here on sk holds a secret, so each later return must be preceded by a wipe of it. A
    // failed decode needs none, as DecodeHexArg cleans up after itself.
    if (!DecodeHexArg(args[0], sk, sizeof sk)) return Fail(ERR_INVALID_ARGUMENTS);
    ByteInput message;
    if (!GetCryptoInputBytes(args[1], &message)) {
        crypto_wipe(sk, sizeof sk);
        return NilValue();
    }
    if (message.length > MAX_CRYPTO_TEXT) {
        crypto_wipe(sk, sizeof sk);
        return Fail(ERR_INVALID_ARGUMENTS);
    }
    // A secret key whose public half belongs to another seed is refused: its
    // signatures would verify against neither key.
    uint8_t seed[CRYPTO_EDDSA_SEED_BYTES], check[CRYPTO_EDDSA_SECRET_KEY_BYTES],
        pk[CRYPTO_EDDSA_PUBLIC_KEY_BYTES];
    // The key pair call wipes the seed it is given, so it works on a copy: sk itself is still
    // needed for the signature.
    std::memcpy(seed, sk, sizeof seed);
    crypto_eddsa_key_pair(check, pk, seed);
    // Both sides are public key bytes, so an ordinary memcmp will do. The second half of sk starts
    // at byte 32, right after the seed.
    const bool matches = std::memcmp(pk, sk + 32, sizeof pk) == 0;
    crypto_wipe(check, sizeof check);
    if (!matches) {
        crypto_wipe(sk, sizeof sk);
        return Fail(ERR_INVALID_ARGUMENTS);
    }
    uint8_t signature[CRYPTO_EDDSA_SIGNATURE_BYTES];
    crypto_eddsa_sign(signature, sk, message.data, size_t(message.length));
    crypto_wipe(sk, sizeof sk);
    return HexValue(signature, sizeof signature);
}

// Takes signature, public key and message. Malformed hex, a wrong length or an oversized message
// counts as a failed verification and gives false without an error.
Value CryptoEd25519Verify(Value* args, int count) {
    if (count != 3) return MakeBool(0);
    ByteInput message;
    // The exception among the refusals: a message that is no string or block, or a block without
    // storage, raises an error and gives false too.
    if (!GetCryptoInputBytes(args[2], &message)) return MakeBool(0);
    uint8_t signature[CRYPTO_EDDSA_SIGNATURE_BYTES], pk[CRYPTO_EDDSA_PUBLIC_KEY_BYTES];
    if (message.length > MAX_CRYPTO_TEXT || !DecodeHexArg(args[0], signature, sizeof signature) ||
        !DecodeHexArg(args[1], pk, sizeof pk))
        return MakeBool(0);
    return MakeBool(crypto_eddsa_check(signature, pk, message.data, size_t(message.length)) == 0);
}

// --- X25519 ---

Value CryptoX25519KeyPair(Value* args, int count) {
    uint8_t sk[CRYPTO_X25519_BYTES], pk[CRYPTO_X25519_BYTES];
    // The random bytes are the secret key itself. X25519 clamps the scalar when it multiplies, so
    // any 32 bytes will serve and no seed step is needed.
    if (!TakeRandom(sk, sizeof sk)) return NilValue();
    crypto_x25519_public_key(pk, sk);
    Value result = NewObject();
    Put(result, "PublicKey", HexValue(pk, sizeof pk));
    Put(result, "SecretKey", HexValue(sk, sizeof sk));
    crypto_wipe(sk, sizeof sk);
    return result;
}

Value CryptoX25519Shared(Value* args, int count) {
    if (count != 2) return Fail(ERR_INVALID_ARGUMENTS);
    uint8_t sk[CRYPTO_X25519_BYTES], peer[CRYPTO_X25519_BYTES], shared[CRYPTO_X25519_BYTES];
    if (!DecodeHexArg(args[0], sk, sizeof sk)) return Fail(ERR_INVALID_ARGUMENTS);
    if (!DecodeHexArg(args[1], peer, sizeof peer)) {
        crypto_wipe(sk, sizeof sk);
        return Fail(ERR_INVALID_ARGUMENTS);
    }
    // A peer key of low order forces the all-zero secret whatever our key is:
    // refused, so that no caller keys a cipher with it.
    const bool ok = crypto_x25519(shared, sk, peer) == 0;
    // The secret key is done with after the one multiplication. Wiping it before ok is looked at
    // covers both ways out.
    crypto_wipe(sk, sizeof sk);
    if (!ok) {
        crypto_wipe(shared, sizeof shared);
        return Fail(ERR_INVALID_ARGUMENTS);
    }
    // This is the raw X25519 output as 64 hex digits; no hash or key derivation is applied to it
    // here.
    Value v = HexValue(shared, sizeof shared);
    crypto_wipe(shared, sizeof shared);
    return v;
}

// --- Argon2id ---

Value CryptoArgon2(Value* args, int count) {
    if (count < 2) return Fail(ERR_INVALID_ARGUMENTS);
    ByteInput password, salt;
    if (!GetCryptoInputBytes(args[0], &password) || !GetCryptoInputBytes(args[1], &salt))
        return NilValue();
    if (password.length > MAX_CRYPTO_TEXT || salt.length > MAX_CRYPTO_TEXT ||
        salt.length < ARGON2_MIN_SALT)
        return Fail(ERR_INVALID_ARGUMENTS);
    // Costs outside what Argon2 itself accepts (32-bit counts) are refused, not
    // cut to their low bits: -1 would otherwise ask for about 4 billion passes.
    const int64_t passCost = IsIntArg(args, count, 2) ? ValueToInt(args[2]) : ARGON2_DEFAULT_PASSES;
    const int64_t kibCost = IsIntArg(args, count, 3) ? ValueToInt(args[3]) : ARGON2_DEFAULT_KIB;
    if (passCost < 0 || passCost > int64_t(UINT32_MAX)) {
        ThrowError(ERR_INVALID_ARGUMENTS, "Argon2 iterations must lie in 0..4294967295");
        return NilValue();
    }
    if (kibCost < 0 || kibCost > int64_t(UINT32_MAX)) {
        ThrowError(ERR_INVALID_ARGUMENTS, "Argon2 memory must lie in 0..4294967295 KiB");
        return NilValue();
    }
    uint32_t passes = uint32_t(passCost);
    // Argon2 needs at least one pass, so 0 is taken as 1.
    if (passes == 0) passes = 1;
    uint32_t kib = uint32_t(kibCost);
    if (kib < ARGON2_MIN_KIB) kib = ARGON2_MIN_KIB;
    // Memory is clamped silently, and the cost is part of what Argon2 hashes: requests for 2000000
    // and 1048576 KiB both run with 1048576 and give the same hash.
    if (kib > ARGON2_MAX_KIB) kib = ARGON2_MAX_KIB;
    // The work area is kib blocks of 1 KiB, so the default takes 64 MiB and the upper clamp 1 GiB.
    // It belongs to this call and is freed before the result code is looked at.
    void* area = std::malloc(size_t(kib) * CRYPTO_ARGON2_BLOCK_BYTES);
    if (area == nullptr) return Fail(ERR_OUT_OF_MEMORY);
    uint8_t hash[32];
    crypto_argon2_config config = {CRYPTO_ARGON2_ID, kib, passes, 1};
    // The casts lose nothing, since both lengths were held to MAX_CRYPTO_TEXT above.
    crypto_argon2_inputs inputs = {password.data, salt.data, uint32_t(password.length),
                                   uint32_t(salt.length)};
    const int rc = crypto_argon2(hash, sizeof hash, area, config, inputs, crypto_argon2_no_extras);
    std::free(area);  // already wiped
    if (rc != 0) return Fail(ERR_RUNTIME);
    Value v = HexValue(hash, sizeof hash);
    crypto_wipe(hash, sizeof hash);
    return v;
}

// --- comparison ---

Value CryptoConstantTimeEquals(Value* args, int count) {
    if (count != 2) return Fail(ERR_INVALID_ARGUMENTS);
    ByteInput a = GetByteInput(args[0]), b = GetByteInput(args[1]);
    if (a.kind != BYTES_OK || b.kind != BYTES_OK) return Fail(ERR_INVALID_ARGUMENTS);
    // The length is not hidden: inputs of different sizes return at once, and only the contents
    // are compared in constant time.
    if (a.length != b.length) return MakeBool(0);
    uint8_t difference = 0;
    // No early exit: the loop runs over all the bytes and gathers differing bits, so its time does
    // not show where the first mismatch lies. For 0x41 against 0x43 the xor is 0x02, which later
    // equal bytes cannot clear.
    for (uint64_t i = 0; i < a.length; i++) difference |= a.data[i] ^ b.data[i];
    return MakeBool(difference == 0);
}

// --- the table ---

constexpr uint32_t BYTES = TYPE_STRING | TYPE_BLOCK;
constexpr uint32_t S = TYPE_STRING, I = TYPE_INT;
// Each signature gives the result type and then the accepted types by argument position, with 0 in
// the positions the member does not use.
constexpr BuiltinSignature SigEncrypt = {TYPE_OBJECT, {BYTES, I, BYTES, 0, 0, 0}, 0};
constexpr BuiltinSignature SigDecrypt = {TYPE_OBJECT, {BYTES, I, BYTES, BYTES, S, 0}, 0};
constexpr BuiltinSignature SigRandomBytes = {TYPE_BLOCK, {I, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigHmac = {S, {BYTES, BYTES, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigKeyPair = {TYPE_OBJECT, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSign = {S, {S, BYTES, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigVerify = {TYPE_BOOL, {S, S, BYTES, 0, 0, 0}, 0};
constexpr BuiltinSignature SigShared = {S, {S, S, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigArgon2 = {S, {BYTES, BYTES, I, I, 0, 0}, 0};
constexpr BuiltinSignature SigEquals = {TYPE_BOOL, {BYTES, BYTES, 0, 0, 0, 0}, 0};

constexpr uint32_t OR = MEMBER_OBJECT_RESULT, JIT = MEMBER_JIT_CALLABLE, PURE = MEMBER_PURE;

// The two numbers after a handler are its required and optional argument counts, so Argon2 takes
// two to four. Encrypt, RandomBytes and the key pairs draw new random bytes on each call and so
// must not be marked PURE.
constexpr BuiltinMemberRow kCryptoRows[] = {
    {"Encrypt", BuiltinFn(CryptoEncrypt, 3, 0, SigEncrypt)},
    {"Decrypt", BuiltinFn(CryptoDecrypt, 5, 0, SigDecrypt)},
    {"RandomBytes", BuiltinFn(CryptoRandomBytes, 1, 0, SigRandomBytes)},
    {"HmacSha256", BuiltinFn(CryptoHmac<HMAC_SHA256>, 2, 0, SigHmac, OR | JIT)},
    {"HmacSha1", BuiltinFn(CryptoHmac<HMAC_SHA1>, 2, 0, SigHmac, OR | JIT)},
    {"HmacSha512", BuiltinFn(CryptoHmac<HMAC_SHA512>, 2, 0, SigHmac, OR | JIT)},
    {"Ed25519KeyPair", BuiltinFn(CryptoEd25519KeyPair, 0, 0, SigKeyPair)},
    {"Ed25519Sign", BuiltinFn(CryptoEd25519Sign, 2, 0, SigSign, OR | JIT)},
    {"Ed25519Verify", BuiltinFn(CryptoEd25519Verify, 3, 0, SigVerify, JIT)},
    {"X25519KeyPair", BuiltinFn(CryptoX25519KeyPair, 0, 0, SigKeyPair)},
    {"X25519Shared", BuiltinFn(CryptoX25519Shared, 2, 0, SigShared, PURE | OR)},
    {"Argon2", BuiltinFn(CryptoArgon2, 2, 2, SigArgon2)},
    {"ConstantTimeEquals", BuiltinFn(CryptoConstantTimeEquals, 2, 0, SigEquals, JIT)},
};
// Pins the number of members, so a row added or dropped by accident stops the build; change it
// together with the rows.
static_assert(sizeof kCryptoRows / sizeof kCryptoRows[0] == 13);

constexpr auto kCryptoTable = MakeBuiltinMemberTable(kCryptoRows);

}  // namespace

// A const at namespace scope is private to its file by default; the extern gives it the linkage
// other files need to refer to it.
extern const BuiltinModule kCryptoModule = MakeBuiltinModule(MOD_CRYPTO, kCryptoTable);

}  // namespace pelkor
