// The Memory module: its member table, the unsafe permission taken from the
// running fiber's policy (or the VM's default without a fiber), and the
// checked raw routines native code shares with the members: loads and stores
// of every width, the readable span, offsets that would wrap and byte swaps.
// Behaviour otherwise is covered by tests/scripts/stdlib/memory/.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>

#include "core/modules.h"
#include "core/object.h"
#include "core/sysmem.h"
#include "stdlib/data/raw_bytes.h"
#include "stdlib/data/raw_memory.h"
#include "stdlib/data/unsafe_permission.h"
#include "vm/fiber.h"
#include "vm/vm.h"
#include "../../core/test_support.h"

namespace pelkor {
namespace {

// The types accepted where a member takes an address.
constexpr uint32_t AD = TYPE_POINTER | TYPE_BLOCK | TYPE_STRING | TYPE_INT;
constexpr uint32_t I = TYPE_INT, F = TYPE_FLOAT, S = TYPE_STRING, K = TYPE_BLOCK, B = TYPE_BOOL,
                   NIL = TYPE_NIL;
constexpr uint32_t FN = TYPE_FUNCTION | TYPE_BUILTIN | TYPE_FFI_FUNCTION;
constexpr uint32_t J = MEMBER_JIT_CALLABLE, O = MEMBER_OBJECT_RESULT, P = MEMBER_PURE;

struct Row {
    const char* name;
    uint8_t required, optional;
    uint32_t flags;
    uint32_t result;
    // Slots past a row's arguments are zero-filled by the initializer. The test compares all six,
    // so a mask left over in an unused slot of the module's signature fails too.
    uint32_t args[6];
};

// The position of a row is the member's index. Members that load or store through an address have
// J, and ReadString and ReadBytes add O; the byte-order members have P; Alloc to Unpin and the
// Process group have no flag beyond the static one.
constexpr Row kExpected[] = {
    {"Read8", 1, 1, J, I, {AD, I}},
    {"Read16", 1, 1, J, I, {AD, I}},
    {"Read32", 1, 1, J, I, {AD, I}},
    {"Read64", 1, 1, J, I, {AD, I}},
    {"Write8", 2, 1, J, NIL, {AD, I, I}},
    {"Write16", 2, 1, J, NIL, {AD, I, I}},
    {"Write32", 2, 1, J, NIL, {AD, I, I}},
    {"Write64", 2, 1, J, NIL, {AD, I, I}},
    {"ReadFloat32", 1, 1, J, F, {AD, I}},
    {"ReadFloat64", 1, 1, J, F, {AD, I}},
    {"WriteFloat32", 2, 1, J, NIL, {AD, F, I}},
    {"WriteFloat64", 2, 1, J, NIL, {AD, F, I}},
    {"ReadString", 1, 1, J | O, S, {AD, I}},
    {"ReadBytes", 1, 1, J | O, K, {AD, I}},
    {"WriteString", 2, 1, J, NIL, {AD, S, I}},
    {"WriteBytes", 2, 1, J, NIL, {AD, S, I}},
    {"Copy", 3, 0, J, NIL, {AD, AD, I}},
    {"Move", 3, 0, J, NIL, {AD, AD, I}},
    {"Fill", 3, 0, J, NIL, {AD, I, I}},
    {"Compare", 3, 0, J, I, {AD, AD, I}},
    // The bits' offset argument is not checked.
    {"BitSet", 2, 1, J, NIL, {AD, I, 0}},
    {"BitClear", 2, 1, J, NIL, {AD, I, 0}},
    {"BitToggle", 2, 1, J, NIL, {AD, I, 0}},
    {"BitTest", 2, 1, J, I, {AD, I, 0}},
    {"Alloc", 1, 0, 0, I, {I}},
    {"Free", 1, 0, 0, NIL, {I}},
    {"Pin", 2, 0, 0, NIL, {I, I}},
    {"Unpin", 1, 0, 0, NIL, {I}},
    {"IsLittleEndian", 0, 0, P, B, {}},
    {"Swap16", 1, 0, P, I, {I}},
    {"Swap32", 1, 0, P, I, {I}},
    {"Swap64", 1, 0, P, I, {I}},
    {"Process", 4, 0, 0, B, {I, I, I, FN}},
    {"ProcessCallback", 5, 0, 0, NIL, {FN, I, I, I, FN}},
    {"ProcessEvent", 5, 0, 0, NIL, {FN, I, I, I, I}},
};

struct MemoryModuleTest : test::CoreFixture {
    PermissionBits saved = 0;
    // The default policy lives in the global runtime state. It is saved after the base set-up, so
    // that the saved bits are the ones in force then, and the unsafe bit is added without touching
    // the others.
    void SetUp() override {
        CoreFixture::SetUp();
        saved = g_rt.defaultPolicy.permissions;
        g_rt.defaultPolicy.permissions |= PERM_UNSAFE;
    }
    // Restores the saved bits even when a test has overwritten the whole policy, and does so
    // before the base fixture is torn down.
    void TearDown() override {
        g_rt.defaultPolicy.permissions = saved;
        CoreFixture::TearDown();
    }
};

// Runs the handler without the table's count and mask checks, for at most eight arguments. An
// unknown name records a failure and returns VALUE_NONE. Permission checks made inside a member
// still apply.
Value Call(const char* name, std::initializer_list<Value> args) {
    Value argv[8] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    const int index = FindBuiltinMember(MOD_MEMORY, name);
    EXPECT_GE(index, 0) << name;
    return index < 0 ? VALUE_NONE : kMemoryModule.members[index].handler.fn(argv, n);
}

Value Address(const void* p) { return MakeInt(int64_t(reinterpret_cast<uintptr_t>(p))); }

TEST_F(MemoryModuleTest, EveryMemberIsRegisteredWithItsCountsFlagsAndSignature) {
    ASSERT_EQ(g_builtinModules[MOD_MEMORY], &kMemoryModule);
    ASSERT_EQ(kMemoryModule.memberCount, 35u);
    ASSERT_EQ(sizeof kExpected / sizeof kExpected[0], 35u);
    EXPECT_STREQ(kMemoryModule.name, "Memory");
    // The counts were asserted above, so the index stays inside both tables.
    for (size_t i = 0; i < 35; i++) {
        const Row& row = kExpected[i];
        SCOPED_TRACE(row.name);
        EXPECT_STREQ(kMemoryModule.memberNames[i], row.name);
        EXPECT_EQ(FindBuiltinMember(MOD_MEMORY, row.name), int(i));
        const BuiltinMember& m = kMemoryModule.members[i];
        EXPECT_EQ(m.type, uint32_t(TYPE_BUILTIN));
        // Compares the complete flag word, so a flag too many fails as well.
        EXPECT_EQ(m.flags, CELL_STATIC | row.flags);
        EXPECT_EQ(m.required, row.required);
        EXPECT_EQ(m.optional, row.optional);
        EXPECT_NE(m.handler.fn, nullptr);
        ASSERT_NE(m.signature, nullptr);
        EXPECT_EQ(m.signature->result, row.result);
        for (int k = 0; k < 6; k++)
            EXPECT_EQ(m.signature->args[k], row.args[k]) << "argument " << k;
    }
}

// The running fiber's permission decides; without a fiber the VM's default.
TEST_F(MemoryModuleTest, UnsafePermissionComesFromTheRunningFiber) {
    EXPECT_TRUE(HasUnsafePermission());
    Fiber fiber{};
    // The default policy still has the unsafe bit from SetUp, so the false below shows that the
    // fiber's policy replaces the default and is not combined with it.
    fiber.policy.permissions = PERM_LOCAL_IMPORT;
    // The runtime now points at a local variable, so the pointer must be cleared before this test
    // returns.
    g_rt.currentFiber = &fiber;
    EXPECT_FALSE(HasUnsafePermission());
    test::RaisedCodes().clear();
    EXPECT_EQ(Call("Alloc", {MakeInt(8)}), NilValue());
    EXPECT_EQ(LastRaised(), ERR_UNSAFE_OPERATION);
    // The byte swaps touch no memory and work without the permission: 0x0001 becomes 0x0100, which
    // is 256.
    EXPECT_EQ(Call("Swap16", {MakeInt(1)}), MakeInt(256));
    // The policy is read at the time of a call, so the added bit takes effect at once for the
    // running fiber.
    fiber.policy.permissions |= PERM_UNSAFE;
    Value region = Call("Alloc", {MakeInt(8)});
    EXPECT_TRUE(IsInt(region));
    EXPECT_EQ(Call("Free", {region}), NilValue());
    g_rt.currentFiber = nullptr;
    g_rt.defaultPolicy.permissions = PERM_LOCAL_IMPORT;
    // HasUnsafePermission answers the question; RequireUnsafePermission also raises the error when
    // the answer is no.
    EXPECT_FALSE(RequireUnsafePermission());
    EXPECT_EQ(LastRaised(), ERR_UNSAFE_OPERATION);
}

TEST_F(MemoryModuleTest, CheckedLoadsAndStoresOfEveryWidth) {
    uint8_t* region = static_cast<uint8_t*>(std::calloc(1, 16));
    // The checked routines accept addresses inside registered regions, so the allocation has to be
    // registered before use.
    RegisterOwnedRegion(region, 16, REGION_ALLOC);
    const uintptr_t a = reinterpret_cast<uintptr_t>(region);
    for (int width : {1, 2, 4, 8}) {
        SCOPED_TRACE(width);
        // The last address at which width bytes still fit. For width 4 it is a + 12, covering
        // bytes 12 to 15; one further would touch byte 16.
        const uintptr_t last = a + 16 - uintptr_t(width);
        EXPECT_EQ(StoreRawChecked(last, 0xF1F2F3F4F5F6F7F8ull, width), 1);
        bool ok = false;
        // Width 8 is a case of its own because shifting a 64-bit value by 64 is undefined. A store
        // keeps the low bytes, so width 2 reads back 0xF7F8.
        const uint64_t mask = width == 8 ? ~0ull : (uint64_t(1) << (8 * width)) - 1;
        EXPECT_EQ(LoadRawChecked(last, width, &ok), 0xF1F2F3F4F5F6F7F8ull & mask);
        EXPECT_TRUE(ok);
        // Codes from the previous width are dropped, so the check below sees the one raised by
        // this store.
        test::RaisedCodes().clear();
        EXPECT_EQ(StoreRawChecked(last + 1, 1, width), 0);
        EXPECT_EQ(LastRaised(), ERR_INVALID_MEMORY_ACCESS);
        EXPECT_EQ(LoadRawChecked(last + 1, width, &ok), 0u);
        EXPECT_FALSE(ok);
    }
    // Starts as true to show that a refused load sets it to false. Widths 3 and 16 are refused
    // although both would fit in the region.
    bool ok = true;
    EXPECT_EQ(LoadRawChecked(a, 3, &ok), 0u);
    EXPECT_FALSE(ok);
    EXPECT_EQ(StoreRawChecked(a, 1, 16), 0);
    test::RaisedCodes().clear();
    // Address 0 has an error code of its own, apart from the one for unregistered memory.
    EXPECT_EQ(LoadRawChecked(0, 1, &ok), 0u);
    EXPECT_EQ(LastRaised(), ERR_NULL_PTR);
    // 1e300 is beyond the single range, so the store succeeds and leaves an infinity.
    EXPECT_EQ(StoreRawFloatChecked(a, 4, 1e300), 1);
    EXPECT_TRUE(std::isinf(LoadRawFloatChecked(a, 4, &ok)));
    EXPECT_EQ(StoreRawFloatChecked(a + 8, 8, -0.5), 1);
    EXPECT_EQ(LoadRawFloatChecked(a + 8, 0, &ok), -0.5);  // any width but 4 is a double
    // Eight bytes from offset 9 would end at 17, past the 16 registered.
    EXPECT_EQ(LoadRawFloatChecked(a + 9, 8, &ok), 0.0);
    EXPECT_FALSE(ok);
    // Unregistered before the free, so that the registry does not list memory that is already
    // gone.
    UnregisterOwnedRegion(region, REGION_ALLOC);
    std::free(region);
}

TEST_F(MemoryModuleTest, OffsetsThatWrapAndOverlongRangesAreRefused) {
    uintptr_t out = 0;
    // An offset that lands exactly on 0 is accepted here, as OffsetAddress refuses only wrapping;
    // a load from address 0 is refused by the load itself.
    EXPECT_TRUE(OffsetAddress(100, -100, &out));
    EXPECT_EQ(out, 0u);
    test::RaisedCodes().clear();
    EXPECT_FALSE(OffsetAddress(100, -101, &out));
    EXPECT_EQ(LastRaised(), ERR_INVALID_MEMORY_ACCESS);
    EXPECT_FALSE(OffsetAddress(UINTPTR_MAX, 1, &out));
    // INT64_MIN cannot be negated in 64 bits, which matters to code that subtracts the offset's
    // magnitude.
    EXPECT_FALSE(OffsetAddress(1, INT64_MIN, &out));
    EXPECT_TRUE(OffsetAddress(1, INT64_MAX, &out));
    // A registered range does not make a length past 2^31 - 1 acceptable.
    Value big = NewBlock(16, 1);
    // A block's payload counts as a readable range without being registered here, for as long as
    // the block is held.
    const uintptr_t a = reinterpret_cast<uintptr_t>(AsCell(big)->payloadA.p);
    EXPECT_TRUE(CheckRawRange(a, 16));
    // Cut to 32 bits, this length would become 0, so it must be checked at full width. A length of
    // 0 is refused too.
    EXPECT_FALSE(CheckRawRange(a, int64_t(1) << 32));
    EXPECT_EQ(LastRaised(), ERR_INVALID_MEMORY_ACCESS);
    EXPECT_FALSE(CheckRawRange(a, 0));
    ReleaseValue(big);
}

TEST_F(MemoryModuleTest, ReadableSpanEndsWithTheLargestRegion) {
    uint8_t* region = static_cast<uint8_t*>(std::calloc(1, 1000));
    RegisterOwnedRegion(region, 1000, REGION_ALLOC);
    const uintptr_t a = reinterpret_cast<uintptr_t>(region);
    EXPECT_EQ(MeasureReadableSpan(a), 1000u);
    EXPECT_EQ(MeasureReadableSpan(a + 999), 1u);
    EXPECT_EQ(MeasureReadableSpan(a + 1000), 0u);
    EXPECT_EQ(MeasureReadableSpan(a + 337), 663u);
    RegisterOwnedRegion(region + 10, 4, REGION_PIN);  // overlapping, shorter
    // Both regions contain this address, and the one reaching further decides: 1000 - 10 = 990,
    // not the pin's 4.
    EXPECT_EQ(MeasureReadableSpan(a + 10), 990u);
    EXPECT_EQ(MeasureReadableSpan(0), 0u);
    UnregisterOwnedRegion(region, REGION_ALLOC);
    EXPECT_EQ(MeasureReadableSpan(a + 10), 0u);  // the pin went with its region
    std::free(region);
}

TEST_F(MemoryModuleTest, SwapsAndSingleRounding) {
    EXPECT_EQ(ByteSwap(0x0102, 2), 0x0201u);
    // Bytes above the width are dropped, while the unsupported width 3 below returns its input
    // unchanged.
    EXPECT_EQ(ByteSwap(0xFFFF0102, 2), 0x0201u);
    EXPECT_EQ(ByteSwap(0x01020304, 4), 0x04030201u);
    EXPECT_EQ(ByteSwap(0x0102030405060708ull, 8), 0x0807060504030201ull);
    EXPECT_EQ(ByteSwap(0x0102, 3), 0x0102u);
    // -2 is 0xFFFFFFFFFFFFFFFE, so its low byte FE moves to the top and the result is still a
    // negative Int.
    EXPECT_EQ(Call("Swap64", {MakeInt(-2)}), MakeInt(int64_t(0xFEFFFFFFFFFFFFFFull)));
    // Round to nearest at the top of the single range: the largest single,
    // then infinity from halfway to 2^128 on.
    const double largest = 3.4028234663852886e38;
    EXPECT_EQ(RoundToSingle(largest), 3.4028234663852886e38f);
    // Slightly above the largest single but far below the halfway point, which lies about 3e-8
    // higher in relative terms, so it rounds back down.
    EXPECT_EQ(RoundToSingle(largest * (1 + 1e-9)), 3.4028234663852886e38f);
    EXPECT_TRUE(std::isinf(RoundToSingle(340282356779733661637539395458142568448.0)));
    EXPECT_TRUE(std::isinf(RoundToSingle(-1e39)));
    EXPECT_TRUE(std::isnan(RoundToSingle(NAN)));
    EXPECT_EQ(RoundToSingle(0.1), 0.1f);
}

}  // namespace
}  // namespace pelkor
