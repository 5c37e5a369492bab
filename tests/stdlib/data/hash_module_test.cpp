// The Hash module: its member table, and the input rules a script cannot reach
// past the engine's argument check (wrong kinds, blocks without storage,
// inputs over 1 GiB, non-int optional arguments).
#include <gtest/gtest.h>

#include <cstring>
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

using HashModuleTest = test::CoreFixture;

constexpr uint32_t S = TYPE_STRING, I = TYPE_INT, SB = TYPE_STRING | TYPE_BLOCK;
constexpr uint32_t P = MEMBER_PURE, PO = MEMBER_PURE | MEMBER_OBJECT_RESULT;

TEST_F(HashModuleTest, EveryMemberIsRegisteredWithItsCountsFlagsAndMasks) {
    // No argument mask: the members check their arguments themselves, so
    // that a wrong input names its type and a float length takes the default.
    const test::MemberRow rows[] = {
        {"Sha256", 1, 0, PO, S, {}},  {"Blake2b", 1, 1, PO, S, {}},  {"Blake2s", 1, 0, PO, S, {}},
        {"Xxhash32", 1, 1, P, I, {}}, {"Adler32", 1, 0, P, I, {}},   {"Crc8", 1, 0, P, I, {}},
        {"Crc16", 1, 0, P, I, {}},    {"Crc32", 1, 0, P, I, {}},     {"Crc32c", 1, 0, P, I, {}},
        {"Xxhash64", 1, 1, P, I, {}}, {"SipHash24", 2, 0, P, I, {}}, {"Sha1", 1, 0, PO, S, {}},
        {"Sha512", 1, 0, PO, S, {}},
    };
    ASSERT_EQ(g_builtinModules[MOD_HASH], &kHashModule);
    EXPECT_STREQ(kHashModule.name, "Hash");
    test::ExpectModuleTable(MOD_HASH, rows);
}

Value Call(const char* name, std::initializer_list<Value> args) {
    Value argv[4] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    int index = FindBuiltinMember(MOD_HASH, name);
    EXPECT_GE(index, 0) << name;
    return kHashModule.members[index].handler.fn(argv, n);
}

std::string Text(Value v) {
    std::string s = IsString(v) ? std::string(StringBytes(AsCell(v)), StringLength(AsCell(v)))
                                : "<not a string>";
    ReleaseValue(v);
    return s;
}

// A block cell whose storage pointer is whatever the test says; the pointer is
// cleared before release, so nothing is freed.
struct FakeBlock {
    Cell* cell;
    FakeBlock(void* data, uint32_t count) {
        cell = AllocCell();
        cell->type = TYPE_BLOCK;
        cell->aux = count;
        cell->payloadA.p = data;
        cell->payloadB.u = 1;
    }
    ~FakeBlock() {
        cell->payloadA.p = nullptr;
        cell->aux = 0;
        ReleaseValue(FromCell(cell));
    }
    Value value() const { return FromCell(cell); }
};

TEST_F(HashModuleTest, WrongKindsRaiseTheTypedError) {
    for (const char* name : {"Sha256", "Sha1", "Crc32", "Xxhash64", "Blake2b"}) {
        test::RaisedCodes().clear();
        test::RaisedMessages().clear();
        EXPECT_TRUE(IsNil(Call(name, {MakeInt(5)}))) << name;
        ASSERT_EQ(test::RaisedCodes().size(), 1u) << name;
        EXPECT_EQ(test::RaisedCodes()[0], ERR_INVALID_ARGUMENTS);
        EXPECT_EQ(test::RaisedMessages()[0], "Hash input must be a string or block (got int)")
            << name;
    }
    test::RaisedMessages().clear();
    EXPECT_TRUE(IsNil(Call("Sha512", {NilValue()})));
    EXPECT_EQ(test::RaisedMessages().at(0), "Hash input must be a string or block (got nil)");
}

TEST_F(HashModuleTest, BlocksWithoutStorageAndOversizedInputs) {
    FakeBlock empty(nullptr, 0);
    for (const char* name : {"Sha256", "Blake2s", "Crc8", "Adler32"}) {
        EXPECT_TRUE(IsNil(Call(name, {empty.value()}))) << name;
    }
    EXPECT_TRUE(test::RaisedCodes().empty()) << "no storage is not an error";

    uint8_t byte = 0;
    FakeBlock huge(&byte, 0x40000001u);
    EXPECT_TRUE(IsNil(Call("Crc32", {huge.value()})));
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);
    // SipHash24 turns every input failure into error 3 and the int 0.
    test::RaisedCodes().clear();
    Value key = NewString("0123456789abcdef"), shortKey = NewString("0123456789abcde");
    EXPECT_EQ(Call("SipHash24", {huge.value(), key}), MakeInt(0));
    EXPECT_EQ(Call("SipHash24", {empty.value(), key}), MakeInt(0));
    EXPECT_EQ(Call("SipHash24", {MakeInt(1), key}), MakeInt(0));
    EXPECT_EQ(Call("SipHash24", {key, shortKey}), MakeInt(0));
    EXPECT_EQ(Call("SipHash24", {key, MakeInt(1)}), MakeInt(0));
    EXPECT_EQ(test::RaisedCodes(), (std::vector<int>{3, 3, 3, 3, 3}));
    ReleaseValue(key);
    ReleaseValue(shortKey);
}

TEST_F(HashModuleTest, OptionalArgumentsOnlyWhenInts) {
    Value abc = NewString("abc");
    EXPECT_EQ(Text(Call("Blake2b", {abc, MakeFloat(64.0)})), Text(Call("Blake2b", {abc})));
    EXPECT_EQ(Text(Call("Blake2b", {abc})).size(), 64u);
    EXPECT_EQ(Text(Call("Blake2b", {abc, MakeInt(1)})).size(), 2u);
    for (int64_t bad : {0, 65, -1}) {
        test::RaisedCodes().clear();
        EXPECT_TRUE(IsNil(Call("Blake2b", {abc, MakeInt(bad)})));
        EXPECT_EQ(LastRaised(), ERR_INVALID_ARGUMENTS);
    }
    EXPECT_EQ(Call("Xxhash32", {abc, MakeFloat(7.0)}), Call("Xxhash32", {abc}));
    // The seed's low 32 bits.
    EXPECT_EQ(Call("Xxhash32", {abc, MakeInt(0x100000007)}), Call("Xxhash32", {abc, MakeInt(7)}));
    ReleaseValue(abc);
}

}  // namespace
}  // namespace pelkor
