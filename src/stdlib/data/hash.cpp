// The Hash module: one-shot digests (lowercase hex strings) and checksums
// (ints) of a string or a block.  No member keeps state.
#include <cstdint>

#include "core/error.h"
#include "core/hash.h"
#include "core/modules.h"
#include "core/string.h"
#include "crypto/blake2.h"
#include "crypto/checksums.h"
#include "crypto/hex.h"
#include "crypto/primitives.h"
#include "crypto/sha1.h"
#include "crypto/sha256.h"
#include "crypto/sha512.h"
#include "stdlib/data/byte_input.h"

namespace pelkor {

namespace {

constexpr uint64_t MAX_HASH_INPUT = 0x40000000;  // 1 GiB

// The input of every member but SipHash24: its bytes, or false after raising
// (a wrong kind, a length over 1 GiB) or, for a block without storage, false
// without raising.
bool TakeInput(Value v, ByteInput* in) {
    *in = GetByteInput(v);
    if (in->kind == BYTES_NONE) {
        RaiseErrorWithType(ERR_INVALID_ARGUMENTS, "Hash input must be a string or block", v);
        return false;
    }
    if (in->kind == BYTES_NO_STORAGE) return false;
    if (in->length > MAX_HASH_INPUT) {
        RaiseError(ERR_RUNTIME);
        return false;
    }
    return true;
}

Value HexString(const uint8_t* digest, size_t n) {
    char text[2 * BLAKE2B_MAX_DIGEST_BYTES + 1];
    BytesToHex(digest, n, text, sizeof text);
    return NewString(text);
}

// The optional int argument at i, else the default.
bool OptionalInt(Value* args, int count, int i, int64_t* out) {
    if (count > i && args[i] != VALUE_NONE && IsInt(args[i])) {
        *out = ValueToInt(args[i]);
        return true;
    }
    return false;
}

Value HashSha256(Value* args, int count) {
    ByteInput in;
    if (!TakeInput(args[0], &in)) return NilValue();
    Sha256Context ctx;
    Sha256Init(&ctx);
    Sha256Update(&ctx, in.data, in.length);
    uint8_t digest[SHA256_DIGEST_BYTES];
    Sha256Final(&ctx, digest);
    return HexString(digest, sizeof digest);
}

Value HashBlake2b(Value* args, int count) {
    ByteInput in;
    if (!TakeInput(args[0], &in)) return NilValue();
    int64_t size = 32;
    if (OptionalInt(args, count, 1, &size) &&
        (size < 1 || size > int64_t(BLAKE2B_MAX_DIGEST_BYTES))) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    uint8_t digest[BLAKE2B_MAX_DIGEST_BYTES];
    crypto_blake2b(digest, size_t(size), in.data, size_t(in.length));
    return HexString(digest, size_t(size));
}

Value HashBlake2s(Value* args, int count) {
    ByteInput in;
    if (!TakeInput(args[0], &in)) return NilValue();
    uint8_t digest[BLAKE2S_DIGEST_BYTES];
    Blake2sDigest(digest, in.data, in.length);
    return HexString(digest, sizeof digest);
}

Value HashSha1(Value* args, int count) {
    ByteInput in;
    if (!TakeInput(args[0], &in)) return NilValue();
    uint8_t digest[SHA1_DIGEST_BYTES];
    if (!Sha1Digest(in.data, in.length, digest)) return NilValue();
    return HexString(digest, sizeof digest);
}

Value HashSha512(Value* args, int count) {
    ByteInput in;
    if (!TakeInput(args[0], &in)) return NilValue();
    uint8_t digest[SHA512_DIGEST_BYTES];
    if (!Sha512Digest(in.data, in.length, digest)) return NilValue();
    return HexString(digest, sizeof digest);
}

Value HashXxhash32(Value* args, int count) {
    ByteInput in;
    if (!TakeInput(args[0], &in)) return NilValue();
    int64_t seed = 0;
    OptionalInt(args, count, 1, &seed);
    return MakeInt(Xxh32(in.data, in.length, uint32_t(seed)));
}

Value HashXxhash64(Value* args, int count) {
    ByteInput in;
    if (!TakeInput(args[0], &in)) return NilValue();
    int64_t seed = 0;
    OptionalInt(args, count, 1, &seed);
    return MakeInt(int64_t(Xxh64(in.data, size_t(in.length), uint64_t(seed))));
}

template <uint32_t (*F)(const void*, uint64_t)>
Value Checksum(Value* args, int count) {
    ByteInput in;
    if (!TakeInput(args[0], &in)) return NilValue();
    return MakeInt(F(in.data, in.length));
}

uint32_t Crc8Wide(const void* p, uint64_t n) { return Crc8(p, n); }
uint32_t Crc16Wide(const void* p, uint64_t n) { return Crc16Arc(p, n); }

// Every failure here is error 3 with the code's own message and the int 0.
Value HashSipHash24(Value* args, int count) {
    ByteInput in = GetByteInput(args[0]);
    Value key = count > 1 ? args[1] : VALUE_NONE;
    if (in.kind != BYTES_OK || in.length > MAX_HASH_INPUT || key == VALUE_NONE || !IsString(key) ||
        StringLength(AsCell(key)) != 16) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return MakeInt(0);
    }
    const auto* k = reinterpret_cast<const uint8_t*>(StringBytes(AsCell(key)));
    return MakeInt(int64_t(SipHash24(in.data, in.length, k)));
}

// --- the table ---

// The arguments are left unchecked by the engine: each member tests its
// input and options itself, with its own message (an input that is neither a
// string nor a block names its type) or its own default (a length or seed
// that is not an int).
constexpr BuiltinSignature SigDigest = {TYPE_STRING, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigDigestSized = {TYPE_STRING, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigChecksum = {TYPE_INT, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSeeded = {TYPE_INT, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigKeyed = {TYPE_INT, {0, 0, 0, 0, 0, 0}, 0};

constexpr uint32_t PURE_STRING = MEMBER_PURE | MEMBER_OBJECT_RESULT;

constexpr BuiltinMemberRow kHashRows[] = {
    {"Sha256", BuiltinFn(HashSha256, 1, 0, SigDigest, PURE_STRING)},
    {"Blake2b", BuiltinFn(HashBlake2b, 1, 1, SigDigestSized, PURE_STRING)},
    {"Blake2s", BuiltinFn(HashBlake2s, 1, 0, SigDigest, PURE_STRING)},
    {"Xxhash32", BuiltinFn(HashXxhash32, 1, 1, SigSeeded, MEMBER_PURE)},
    {"Adler32", BuiltinFn(Checksum<Adler32>, 1, 0, SigChecksum, MEMBER_PURE)},
    {"Crc8", BuiltinFn(Checksum<Crc8Wide>, 1, 0, SigChecksum, MEMBER_PURE)},
    {"Crc16", BuiltinFn(Checksum<Crc16Wide>, 1, 0, SigChecksum, MEMBER_PURE)},
    {"Crc32", BuiltinFn(Checksum<Crc32>, 1, 0, SigChecksum, MEMBER_PURE)},
    {"Crc32c", BuiltinFn(Checksum<Crc32c>, 1, 0, SigChecksum, MEMBER_PURE)},
    {"Xxhash64", BuiltinFn(HashXxhash64, 1, 1, SigSeeded, MEMBER_PURE)},
    {"SipHash24", BuiltinFn(HashSipHash24, 2, 0, SigKeyed, MEMBER_PURE)},
    {"Sha1", BuiltinFn(HashSha1, 1, 0, SigDigest, PURE_STRING)},
    {"Sha512", BuiltinFn(HashSha512, 1, 0, SigDigest, PURE_STRING)},
};
static_assert(sizeof kHashRows / sizeof kHashRows[0] == 13);

constexpr auto kHashTable = MakeBuiltinMemberTable(kHashRows);

}  // namespace

extern const BuiltinModule kHashModule = MakeBuiltinModule(MOD_HASH, kHashTable);

}  // namespace pelkor
