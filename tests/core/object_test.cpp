// Key hashes, member access over every object-like kind, refused stores that
// must release what they took over, and raw byte blocks.
#include <cstring>
#include <string>
#include <vector>

#include "core/class.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/object.h"
#include "core/statickeys.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "test_support.h"

namespace pelkor {
namespace {

// Returns the recorder's own list by reference, so calling clear() on it really empties the
// record.
std::vector<std::string>& Messages() { return test::RaisedMessages(); }

using ObjectTest = test::CoreFixture;

// The caller owns the result. Most tests hand it straight to a store that takes it over; otherwise
// it must be released.
Value Str(const char* text) { return NewString(text); }

TEST_F(ObjectTest, KeyHashOfEveryKind) {
    Value big = MakeInt(int64_t(1) << 62);
    // 0.0 and -0.0 are equal but differ in the sign bit, so hashing the raw bits would split them
    // into two keys; both must give 0.
    Value zero = MakeFloat(0.0), negZero = MakeFloat(-0.0), half = MakeFloat(1.5);
    Value abc = Str("abc");
    Value fn = NewFunction("Main", 0, nullptr), anon = NewFunction(nullptr, 0, nullptr);
    Value array = NewArray(0), object = NewObject();
    // Built by hand because MakeChar and VALUE_TRUE give no such cell; this reaches the hashing of
    // chars and bools that are stored in one.
    Cell* charCell = AllocCell();
    charCell->type = TYPE_CHAR;
    charCell->payloadA.u = 0xFFFFFFFFu;  // code points are unsigned 32-bit
    Cell* boolCell = AllocCell();
    boolCell->type = TYPE_BOOL;
    boolCell->payloadA.u = 1;
    double h = 1.5;
    uint64_t halfBits;
    // Copies the bit pattern of the double, which is the hash expected for a non-zero float.
    std::memcpy(&halfBits, &h, 8);
    struct Case {
        // Numbers hash to their value, strings to Xxh64 with seed 0, functions to the hash of
        // their name or 0 without one, and arrays and objects to their own address, so two equal
        // arrays are still different keys.
        Value v;
        uint64_t hash;
    } cases[] = {
        {0, 0},
        {MakeInt(5), 5},
        {MakeInt(-1), ~uint64_t(0)},
        {MakeChar('a'), 97},
        {VALUE_TRUE, 1},
        {VALUE_FALSE, 0},
        {big, uint64_t(1) << 62},
        {FromCell(charCell), 0xFFFFFFFFu},
        {FromCell(boolCell), 1},
        {zero, 0},
        {negZero, 0},
        {half, halfBits},
        {abc, Xxh64("abc", 3, 0)},
        {fn, HashName("Main")},
        {anon, 0},
        {array, uint64_t(array)},
        {object, uint64_t(object)},
    };
    for (size_t i = 0; i < sizeof cases / sizeof cases[0]; i++) {
        EXPECT_EQ(ComputeKeyHash(cases[i].v), cases[i].hash) << "case " << i;
    }
    // A stale hash is computed before it is used.
    Value grown = Str("a heap string");
    Value tail = Str(" grown");
    // Changing the text in place makes any hash stored with the string wrong. The expected value
    // covers all 19 bytes of "a heap string grown".
    ASSERT_EQ(AppendStringInPlace(grown, tail), 1);
    EXPECT_EQ(ComputeKeyHash(grown), Xxh64("a heap string grown", 19, 0));
    for (Value v : {big, zero, negZero, half, abc, fn, anon, array, object, FromCell(charCell),
                    FromCell(boolCell), grown, tail})
        ReleaseValue(v);
}

TEST_F(ObjectTest, IntBoolAndCharWithTheSameNumberAreOneKey) {
    Value object = NewObject();
    // The int 1, VALUE_TRUE and the char 1 all hash to 1, and the map goes by the hash alone. That
    // is why the bool finds this entry and the char replaces it.
    SetMember(object, MakeInt(1), Str("one"));
    Value found = GetMemberByValue(object, VALUE_TRUE);
    ASSERT_TRUE(IsString(found));
    EXPECT_STREQ(StringBytes(AsCell(found)), "one");
    SetMember(object, MakeChar(1), Str("replaced"));
    EXPECT_EQ(CountHashMapEntries(GetObjectMap(object)), 1u);
    EXPECT_STREQ(StringBytes(AsCell(GetMember(object, 1))), "replaced");
    ReleaseValue(object);
    // SetMember took over both strings, so the replaced "one" must be freed by the second store
    // and "replaced" together with the object.
    EXPECT_EQ(Live(), 0);
}

TEST_F(ObjectTest, MemberAccessOverTheObjectLikeKinds) {
    // Taken before the first allocation; the last line compares against it to show that each kind
    // frees its members.
    int base = Live();
    // Object, and an exception cell that keeps its members the same way.
    Value object = NewObject();
    SetMember(object, Str("x"), MakeInt(7));
    EXPECT_EQ(GetMember(object, HashName("x")), MakeInt(7));
    EXPECT_EQ(GetMember(object, HashName("y")), VALUE_NONE);
    Cell* exception = AllocCell();
    exception->type = TYPE_EXCEPTION;
    exception->payloadB.p = nullptr;  // gets its map on the first store
    SetMember(FromCell(exception), Str("Code"), MakeInt(3));
    EXPECT_EQ(GetMember(FromCell(exception), HashName("Code")), MakeInt(3));
    EXPECT_NE(GetObjectMap(FromCell(exception)), nullptr);

    // Class: functions become methods, anything else constants.
    Value cls = NewClass();
    // SetMember takes this reference over. The variable is used below only for comparing, so it is
    // missing from the releases at the end.
    Value method = NewFunction("Run", 0, nullptr);
    SetMember(cls, Str("Run"), method);
    SetMember(cls, Str("Limit"), MakeInt(10));
    DeclareClassField(cls, HashName("f"));
    EXPECT_EQ(FindClassMember(cls, HashName("Run"))->kind, MEMBER_METHOD);
    EXPECT_EQ(FindClassMember(cls, HashName("Limit"))->kind, MEMBER_CONST);
    EXPECT_EQ(GetMember(cls, HashName("Limit")), MakeInt(10));
    EXPECT_EQ(GetMember(cls, HashName("f")), NilValue());  // a field's default

    // Instance: a never-assigned field is nil, an unknown key NULL.
    Value instance = NewInstance(cls);
    EXPECT_EQ(GetMember(instance, HashName("f")), NilValue());
    EXPECT_EQ(GetMember(instance, HashName("nope")), VALUE_NONE);
    // The instance has no such field, so the lookup goes on to its class and returns the method
    // itself, not a copy.
    EXPECT_EQ(GetMember(instance, HashName("Run")), method);
    SetMember(instance, Str("f"), MakeInt(4));
    EXPECT_EQ(GetMember(instance, HashName("f")), MakeInt(4));
    // Instances keep their fields in slots and classes their members in their own table, so
    // neither has a map. Both answer with null and raise nothing, as the empty list of codes below
    // confirms.
    EXPECT_EQ(GetObjectMap(instance), nullptr);
    EXPECT_EQ(GetObjectMap(cls), nullptr);
    EXPECT_TRUE(test::RaisedCodes().empty());

    // NULL is quietly nothing; other kinds raise NullPtr naming the kind.
    EXPECT_EQ(GetMember(0, 1), VALUE_NONE);
    EXPECT_EQ(GetObjectMap(0), nullptr);
    EXPECT_TRUE(test::RaisedCodes().empty());
    Value text = Str("text");
    struct Bad {
        Value v;
        const char* name;
    } bad[] = {{MakeInt(1), "int"}, {text, "string"}, {NilValue(), "nil"}};
    for (const Bad& b : bad) {
        // Emptied for every kind, so back() can only be the message raised by this very call.
        Messages().clear();
        EXPECT_EQ(GetMember(b.v, 1), VALUE_NONE);
        ASSERT_EQ(LastRaised(), ERR_NULL_PTR);
        EXPECT_EQ(Messages().back(),
                  std::string("Expected object/class/instance/exception but got ") + b.name);
    }
    EXPECT_EQ(GetObjectMap(text), nullptr);
    EXPECT_EQ(LastRaised(), ERR_NULL_PTR);

    for (Value v : {object, FromCell(exception), instance, cls, text}) ReleaseValue(v);
    EXPECT_EQ(Live(), base);
}

TEST_F(ObjectTest, RefusedStoresReleaseWhatTheyTookOver) {
    int base = Live();
    Value cls = NewClass();
    DeclareClassField(cls, HashName("a"));
    Value instance = NewInstance(cls);
    Value object = NewObject();
    Value borrowed = Str("borrowed value");
    // Counted once the targets and the borrowed string exist, so an equal count after the refusals
    // means that every key and value passed to them was freed.
    int before = Live();
    // Each refusal must leave no cell behind.
    SetMember(MakeInt(3), Str("key"), Str("value"));
    EXPECT_EQ(LastRaised(), ERR_NULL_PTR);
    EXPECT_EQ(Messages().back(), "Expected object/class/instance/exception but got int");
    // A null target raises nothing, but the key and the value still have to be released.
    SetMember(0, Str("key"), Str("value"));
    SetMemberByHash(VALUE_TRUE, 1, Str("value"));
    EXPECT_EQ(Messages().back(), "Expected object/class/instance/exception but got bool");
    SetMember(instance, Str("undeclared"), Str("value"));
    EXPECT_EQ(LastRaised(), ERR_FIELD_UNDECLARED);
    SetInstanceField(instance, HashName("undeclared"), Str("value"));
    SetInstanceField(MakeInt(1), HashName("a"), Str("value"));
    // The class declares a single field, so slot 0 is the only valid one and 5 is out of range.
    SetInstanceSlot(instance, 5, Str("value"));
    SetInstanceSlot(MakeInt(1), 0, Str("value"));
    // SetObjectStringKey takes over the key but only borrows the value. A refusal must therefore
    // free the float key and leave the count of borrowed at 1.
    SetObjectStringKey(object, MakeFloat(1.0), borrowed);
    EXPECT_EQ(LastRaised(), ERR_INVALID_ARGUMENTS);
    SetObjectStringKey(MakeInt(2), Str("key"), borrowed);
    EXPECT_EQ(LastRaised(), ERR_NULL_PTR);
    // Takes over two references, the value and the name, and has to release both when the target
    // is not a class.
    DefineClassMember(MakeInt(1), 1, MEMBER_CONST, Str("value"), Str("name"));
    EXPECT_EQ(Live(), before);
    EXPECT_EQ(AsCell(borrowed)->refCount, 1);
    EXPECT_EQ(CountHashMapEntries(GetObjectMap(object)), 0u);
    for (Value v : {instance, cls, object, borrowed}) ReleaseValue(v);
    EXPECT_EQ(Live(), base);
}

TEST_F(ObjectTest, StoresByHashUseThePredefinedKeys) {
    Value object = NewObject();
    // Only a hash is passed, so the text of the key has to come from the table of predefined keys;
    // "Code" is in it.
    SetMemberByHash(object, HashName("Code"), MakeInt(5));
    SetMemberByHash(object, 0x1234, MakeInt(6));  // not a predefined key: no key text
    HashMap* map = GetObjectMap(object);
    uint32_t cursor = 0;
    // Walks the entries in the order they were stored, so the first one is "Code" and the second
    // is 0x1234.
    HashMapEntry* code = NextHashMapEntry(map, &cursor);
    HashMapEntry* other = NextHashMapEntry(map, &cursor);
    ASSERT_NE(code, nullptr);
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(code->key, FromCell(FindStaticKey(HashName("Code"))));
    // Without a key text the entry still works for lookups by hash, as the next check shows.
    EXPECT_EQ(other->key, VALUE_NONE);
    EXPECT_EQ(GetMember(object, 0x1234), MakeInt(6));

    Value cls = NewClass();
    SetMemberByHash(cls, HashName("Error"), MakeInt(1));
    EXPECT_EQ(FindDeclaredMember(cls, HashName("Error"))->name,
              FromCell(FindStaticKey(HashName("Error"))));
    ReleaseValue(cls);
    ReleaseValue(object);
}

TEST_F(ObjectTest, StringKeyStoreRetainsTheValueAndReplacesInPlace) {
    Cell* bare = AllocCell();  // an object that has no map yet behaves as empty
    bare->type = TYPE_OBJECT;
    bare->payloadB.p = nullptr;
    Value object = FromCell(bare);
    Value first = Str("first value");
    SetObjectStringKey(object, Str("a"), first);
    SetObjectStringKey(object, Str("b"), first);
    // One reference is held by the test and one by each of the two entries, 3 in all. Replacing
    // "a" gives one of them back.
    EXPECT_EQ(AsCell(first)->refCount, 3);
    SetObjectStringKey(object, Str("a"), MakeInt(1));
    EXPECT_EQ(AsCell(first)->refCount, 2);
    uint32_t cursor = 0;
    HashMapEntry* e = NextHashMapEntry(GetObjectMap(object), &cursor);
    EXPECT_EQ(e->hash, HashName("a"));  // the replaced entry keeps its place
    EXPECT_EQ(e->value, MakeInt(1));
    // Gives up the test's own reference. The last one belongs to entry "b" and goes with the
    // object, which brings the live count to 0.
    ReleaseValue(first);
    ReleaseValue(object);
    EXPECT_EQ(Live(), 0);
}

TEST_F(ObjectTest, ObjectsCountForTruthinessAndNestingDepth) {
    Value inner = NewObject();
    SetMember(inner, Str("b"), MakeInt(1));
    Value outer = NewObject();
    EXPECT_FALSE(IsTruthy(outer));
    // Hands inner over to outer, so releasing outer at the end frees both.
    SetMember(outer, Str("a"), inner);
    EXPECT_TRUE(IsTruthy(outer));
    // The value counts as a level too: outer, inner and the int make 3. With a limit of 2 the walk
    // stops there and returns the limit.
    EXPECT_EQ(MeasureNestingDepth(outer, 64), 3);
    EXPECT_EQ(MeasureNestingDepth(outer, 2), 2);
    ReleaseValue(outer);
}

TEST_F(ObjectTest, BlocksLiveInRegisteredRegions) {
    // The item width must be from 1 to 255. Both refusals give nil without raising an error, so
    // callers have to check the result.
    EXPECT_EQ(NewBlock(4, 0), NilValue());
    EXPECT_EQ(NewBlock(4, 256), NilValue());
    EXPECT_TRUE(test::RaisedCodes().empty());

    Value block = NewBlock(3, 4);
    ASSERT_TRUE(IsBlock(block));
    Cell* b = AsCell(block);
    EXPECT_EQ(b->aux, 3u);
    // 3 items of 4 bytes give the 12 zeroed bytes checked below. The count is in aux, and the
    // width is read through BlockWidth.
    EXPECT_EQ(BlockWidth(b), 4u);
    EXPECT_EQ(BlockByteSize(b), 12u);
    const auto* bytes = static_cast<const uint8_t*>(b->payloadA.p);
    for (int i = 0; i < 12; i++) EXPECT_EQ(bytes[i], 0);
    EXPECT_EQ(IsRegisteredMemory(bytes, 12), 1);
    // The whole range has to lie inside a region; one byte too many is enough for a no.
    EXPECT_EQ(IsRegisteredMemory(bytes, 13), 0);
    Value empty = NewBlock(0, 1);  // still one byte of storage
    ASSERT_TRUE(IsBlock(empty));
    EXPECT_EQ(IsRegisteredMemory(AsCell(empty)->payloadA.p, 1), 1);
    // 12 bytes for the first block and 1 for the empty one, since storage is counted and not the
    // item size asked for.
    EXPECT_EQ(allocator->blockBytes, 13u);

    // The registry's total bounds every new block.
    uint64_t saved = allocator->blockBytes;
    // Puts the total 10 bytes under the limit without allocating that much. 10 more bytes would
    // reach the limit exactly and are refused; 9 are accepted, so the total has to stay below it.
    allocator->blockBytes = MAX_BLOCK_MEMORY - 10;
    EXPECT_EQ(NewBlock(10, 1), NilValue());
    EXPECT_TRUE(test::RaisedCodes().empty());
    Value fits = NewBlock(9, 1);
    EXPECT_TRUE(IsBlock(fits));
    ReleaseValue(fits);
    // A released block can wait in a free list with its bytes still counted. It must be flushed
    // out before the saved total is written back, or its 9 bytes would later be taken off the
    // wrong figure.
    FlushFreeLists();
    allocator->blockBytes = saved;

    // Data the tracked allocator refuses: its error, and nothing registered.
    uint32_t regions = allocator->blockRegionCount;
    // 2 GiB passes the limit on the total but not the allocator. Unlike the refusals above, this
    // one raises an error as well as returning nil.
    EXPECT_EQ(NewBlock(0x80000000u, 1), NilValue());
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);
    EXPECT_EQ(allocator->blockRegionCount, regions);

    ReleaseValue(block);
    ReleaseValue(empty);
    // Regions are removed when the cells leave the free lists, not at the release, so the zero
    // counts below hold only after the flush.
    FlushFreeLists();
    EXPECT_EQ(allocator->blockRegionCount, 0u);
    EXPECT_EQ(allocator->blockBytes, 0u);
}

}  // namespace
}  // namespace pelkor
