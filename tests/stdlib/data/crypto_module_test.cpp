// The Crypto module: its member table, and the argument rules a script cannot
// reach past the engine's argument check (counts, kinds, blocks without
// storage, widths of fixed-size blocks).
#include <gtest/gtest.h>

#include <initializer_list>
#include <string>

#include "core/error.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/slab.h"
#include "core/string.h"
#include "../../core/test_support.h"
#include "module_table_support.h"

namespace pelkor {
namespace {

using CryptoModuleTest = test::CoreFixture;

constexpr uint32_t S = TYPE_STRING, I = TYPE_INT, O = TYPE_OBJECT, BL = TYPE_BLOCK, BO = TYPE_BOOL,
                   SB = TYPE_STRING | TYPE_BLOCK;
// In the table below, X25519Shared is the only member marked pure. Argon2 returns a string like
// the HMAC members but carries none of these flags.
constexpr uint32_t OR = MEMBER_OBJECT_RESULT, J = MEMBER_JIT_CALLABLE, P = MEMBER_PURE;

TEST_F(CryptoModuleTest, EveryMemberIsRegisteredWithItsCountsFlagsAndMasks) {
    const test::MemberRow rows[] = {
        {"Encrypt", 3, 0, 0, O, {SB, I, SB}},
        {"Decrypt", 5, 0, 0, O, {SB, I, SB, SB, S}},
        {"RandomBytes", 1, 0, 0, BL, {I}},
        {"HmacSha256", 2, 0, OR | J, S, {SB, SB}},
        {"HmacSha1", 2, 0, OR | J, S, {SB, SB}},
        {"HmacSha512", 2, 0, OR | J, S, {SB, SB}},
        {"Ed25519KeyPair", 0, 0, 0, O, {}},
        {"Ed25519Sign", 2, 0, OR | J, S, {S, SB}},
        {"Ed25519Verify", 3, 0, J, BO, {S, S, SB}},
        {"X25519KeyPair", 0, 0, 0, O, {}},
        {"X25519Shared", 2, 0, P | OR, S, {S, S}},
        {"Argon2", 2, 2, 0, S, {SB, SB, I, I}},
        {"ConstantTimeEquals", 2, 0, J, BO, {SB, SB}},
    };
    ASSERT_EQ(g_builtinModules[MOD_CRYPTO], &kCryptoModule);
    EXPECT_STREQ(kCryptoModule.name, "Crypto");
    test::ExpectModuleTable(MOD_CRYPTO, rows);
}

// Calls the handler directly, so wrong counts and kinds reach the member's own checks. The name
// must be a registered member, and argv has room for six arguments.
Value Call(const char* name, std::initializer_list<Value> args) {
    Value argv[6] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    int index = FindBuiltinMember(MOD_CRYPTO, name);
    EXPECT_GE(index, 0) << name;
    return kCryptoModule.members[index].handler.fn(argv, n);
}

TEST_F(CryptoModuleTest, ArgumentRulesBehindTheEngineCheck) {
    // The key is exactly 32 characters long, the size a key must have, so the failures below come
    // from the other arguments.
    Value key = NewString("0123456789abcdef0123456789abcdef");
    Value data = NewString("data");
    // Exactly three (five) arguments and an int length.
    EXPECT_TRUE(IsNil(Call("Encrypt", {data, MakeInt(4)})));
    EXPECT_EQ(LastRaised(), ERR_INVALID_ARGUMENTS);
    // A float length is refused even when it is a whole number. It is not converted to an int.
    EXPECT_TRUE(IsNil(Call("Encrypt", {data, MakeFloat(4), key})));
    EXPECT_EQ(LastRaised(), ERR_INVALID_ARGUMENTS);
    // The length is its low 32 bits: 2^32 + 4 encrypts four bytes.
    Value sealed = Call("Encrypt", {data, MakeInt((int64_t(1) << 32) + 4), key});
    ASSERT_TRUE(IsObject(sealed));
    ReleaseValue(sealed);
    // The list of raised codes is emptied so that the next check sees only what Decrypt raises.
    test::RaisedCodes().clear();
    // The length is 2^28 + 1. The kinds and the count are right, so the expected error is the
    // runtime one and not the one for bad arguments. The other values only fill their places.
    EXPECT_TRUE(IsNil(Call("Decrypt", {data, MakeInt(0x10000001), key, key, data})));
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);

    // A key block must hold 32 one-byte elements.
    Value wide = NewBlock(8, 4);
    // Eight times four is also 32 bytes, so this shows that the total size alone is not enough:
    // the elements must be one byte wide.
    EXPECT_TRUE(IsNil(Call("Encrypt", {data, MakeInt(4), wide})));
    EXPECT_EQ(LastRaised(), ERR_INVALID_ARGUMENTS);

    // Wrong kinds: the typed message.
    test::RaisedMessages().clear();
    EXPECT_TRUE(IsNil(Call("HmacSha256", {MakeInt(1), data})));
    EXPECT_EQ(test::RaisedMessages().at(0), "Crypto input must be a string or block (got int)");
    // With two arguments instead of three the result is false, not nil. What this call raises is
    // not checked, and the codes are cleared after it.
    EXPECT_EQ(Call("Ed25519Verify", {data, data}), MakeBool(0));
    test::RaisedCodes().clear();
    // "data" is no valid key or signature, yet this call only answers false. A caller can treat
    // malformed input like a signature that does not match.
    EXPECT_EQ(Call("Ed25519Verify", {data, data, data}), MakeBool(0));
    EXPECT_TRUE(test::RaisedCodes().empty()) << "malformed keys are not errors";

    // Blocks without storage have no bytes to compare.
    Cell* bare = AllocCell();
    // The cell is filled in by hand to get a block with a null storage pointer and a count of
    // zero.
    bare->type = TYPE_BLOCK;
    bare->aux = 0;
    bare->payloadA.p = nullptr;
    bare->payloadB.u = 1;
    EXPECT_TRUE(IsNil(Call("ConstantTimeEquals", {FromCell(bare), data})));
    EXPECT_EQ(LastRaised(), ERR_INVALID_ARGUMENTS);
    // The storage pointer is still null at this point, so only the cell itself is given back.
    ReleaseValue(FromCell(bare));

    ReleaseValue(wide);
    ReleaseValue(key);
    ReleaseValue(data);
}

}  // namespace
}  // namespace pelkor
