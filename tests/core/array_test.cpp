// The three array forms: growth, element kinds of typed arrays, reads, the
// retain flag and copy-before-store, and the size and memory limits.
#include <sys/resource.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>

#include "core/object.h"
#include "core/string.h"
#include "test_support.h"

namespace pelkor {
namespace {

using ArrayTest = test::CoreFixture;

uint32_t Capacity(Value array) { return ArrayCapacity(AsCell(array)); }

TEST_F(ArrayTest, GrowsToEightThenDoubles) {
    Value empty = NewArray(0);
    EXPECT_EQ(AsCell(empty)->payloadB.p, nullptr);
    EXPECT_EQ(Capacity(empty), 0u);
    uint32_t expected[] = {8, 8, 8, 8, 8, 8, 8, 8, 16};
    for (int i = 0; i < 9; i++) {
        AppendToArray(empty, MakeInt(i), 0);
        EXPECT_EQ(Capacity(empty), expected[i]) << "after " << i + 1;
    }
    EXPECT_EQ(AsCell(empty)->aux, 9u);
    for (uint32_t i = 0; i < 9; i++) EXPECT_EQ(GetArrayItem(empty, i), MakeInt(i));
    // Slots past the count stay empty.
    EXPECT_EQ(static_cast<Value*>(AsCell(empty)->payloadB.p)[9], VALUE_NONE);
    Value sized = NewArray(5);
    EXPECT_EQ(Capacity(sized), 5u);
    ReleaseValue(empty);
    ReleaseValue(sized);
}

TEST_F(ArrayTest, TypedArraysTakeOnlyTheirKinds) {
    int base = Live();
    Value ints = NewIntArray(0);
    EXPECT_EQ(AsCell(ints)->type, uint32_t(TYPE_ARRAY | TYPE_INT));
    EXPECT_EQ(Capacity(ints), 1u);
    Value floats = NewFloatArray(2);
    EXPECT_EQ(AsCell(floats)->aux, 2u);
    Value text = NewString("not a number");
    struct Case {
        Value array;
        Value value;
        bool accepted;
    } cases[] = {
        {ints, MakeInt(5), true},
        {ints, MakeInt(int64_t(1) << 62), true},  // boxed, released after the store
        {ints, VALUE_TRUE, false},
        {ints, MakeChar('a'), false},
        {ints, MakeFloat(1.0), false},
        {ints, NilValue(), false},
        {ints, 0, false},
        {floats, MakeFloat(2.5), true},
        {floats, MakeInt(3), true},
        {floats, VALUE_FALSE, false},
        {floats, text, false},
    };
    for (const Case& c : cases) {
        test::RaisedCodes().clear();
        uint32_t before = AsCell(c.array)->aux;
        if (c.value == text) RetainValue(text);  // keep one for the check below
        AppendToArray(c.array, c.value, 0);
        EXPECT_EQ(AsCell(c.array)->aux, before + (c.accepted ? 1 : 0));
        EXPECT_EQ(LastRaised(), c.accepted ? -1 : int(ERR_TYPE_MISMATCH));
    }
    EXPECT_EQ(AsCell(text)->refCount, 1);  // the refused reference was released
    const auto* raw = static_cast<const int64_t*>(AsCell(ints)->payloadB.p);
    EXPECT_EQ(raw[0], 5);
    EXPECT_EQ(raw[1], int64_t(1) << 62);
    const auto* d = static_cast<const double*>(AsCell(floats)->payloadB.p);
    EXPECT_EQ(d[2], 2.5);
    EXPECT_EQ(d[3], 3.0);

    // Reads make numbers: tagged when small, boxed otherwise.
    EXPECT_EQ(GetArrayItem(ints, 0), MakeInt(5));
    Value boxed = GetArrayItem(ints, 1);
    EXPECT_TRUE(IsCellValue(boxed) && IsInt(boxed));
    EXPECT_EQ(ValueToInt(boxed), int64_t(1) << 62);
    Value f = GetArrayItem(floats, 3);
    EXPECT_TRUE(IsFloat(f));
    EXPECT_EQ(ValueToFloat(f), 3.0);
    for (Value v : {boxed, f, ints, floats, text}) ReleaseValue(v);
    EXPECT_EQ(Live(), base);
}

TEST_F(ArrayTest, RetainFlagAndCopyBeforeStore) {
    Value array = NewArray(0);
    Value text = NewString("shared text");
    AppendToArray(array, text, 1);
    EXPECT_EQ(AsCell(text)->refCount, 2);
    Value item = GetArrayItem(array, 0);
    EXPECT_EQ(item, text);
    EXPECT_EQ(AsCell(text)->refCount, 3);
    ReleaseValue(item);
    // A shared float is stored as a private copy.
    Value shared = MakeFloat(1.25);
    RetainValue(shared);
    AppendToArray(array, shared, 0);
    Value stored = static_cast<Value*>(AsCell(array)->payloadB.p)[1];
    EXPECT_NE(stored, shared);
    EXPECT_EQ(ValueToFloat(stored), 1.25);
    EXPECT_EQ(AsCell(shared)->refCount, 1);
    // Appending to something that is not an array releases a taken-over value.
    Value other = NewString("dropped");
    AppendToArray(NilValue(), other, 0);
    ReleaseValue(shared);
    ReleaseValue(text);
    ReleaseValue(array);
    EXPECT_EQ(Live(), 0);
}

TEST_F(ArrayTest, ReserveArrayGrowsAndZeroFills) {
    Value array = NewArray(2);
    AppendToArray(array, MakeInt(1), 0);
    EXPECT_EQ(ReserveArray(array, 1), 1);
    EXPECT_EQ(Capacity(array), 2u);
    EXPECT_EQ(ReserveArray(array, 100), 1);
    EXPECT_EQ(Capacity(array), 100u);
    const Value* items = static_cast<const Value*>(AsCell(array)->payloadB.p);
    EXPECT_EQ(items[0], MakeInt(1));
    for (int i = 1; i < 100; i++) EXPECT_EQ(items[i], VALUE_NONE);
    EXPECT_EQ(ReserveArray(MakeInt(1), 10), 0);
    ReleaseValue(array);
}

TEST_F(ArrayTest, FullArrayRaisesSizeLimit) {
    Value array = NewIntArray(0);
    ASSERT_EQ(ReserveArray(array, MAX_ITEMS + 5), 1);
    EXPECT_EQ(Capacity(array), MAX_ITEMS);
    AsCell(array)->aux = MAX_ITEMS;  // raw int64 slots: nothing to release
    Value boxed = MakeInt(int64_t(1) << 61);
    AppendToArray(array, boxed, 0);
    EXPECT_EQ(LastRaised(), ERR_SIZE_LIMIT);
    EXPECT_EQ(AsCell(array)->aux, MAX_ITEMS);
    EXPECT_EQ(Live(), 1);  // the refused box was released
    ReleaseValue(array);
}

// Growth that the memory cannot serve raises OutOfMemory, then the array's
// own error (10 for a typed array, 6 for a generic one), and leaves the array
// as it was.  The address-space limit needs a process of its own and cannot be
// combined with the sanitizer's shadow memory.
#if !defined(__SANITIZE_ADDRESS__)
[[noreturn]] void GrowUnderAnAddressSpaceLimit(bool typed) {
    constexpr uint32_t n = 1u << 20;  // 8 MiB of slots
    Value array = typed ? NewIntArray(0) : NewArray(0);
    if (!ReserveArray(array, n)) std::_Exit(101);
    AsCell(array)->aux = n;  // int64 zeros, or empty Value slots: nothing is released
    long pages = 0;
    FILE* statm = std::fopen("/proc/self/statm", "r");
    if (!statm || std::fscanf(statm, "%ld", &pages) != 1) std::_Exit(102);
    std::fclose(statm);
    rlim_t limit = rlim_t(pages) * rlim_t(sysconf(_SC_PAGESIZE)) + (4u << 20);
    rlimit r = {limit, limit};
    if (setrlimit(RLIMIT_AS, &r) != 0) std::_Exit(103);
    test::RaisedCodes().clear();
    AppendToArray(array, MakeInt(1), 0);  // needs 16 MiB
    if (AsCell(array)->aux != n || Capacity(array) != n) std::_Exit(104);
    const auto& codes = test::RaisedCodes();
    if (codes.size() != 2 || codes[0] != ERR_OUT_OF_MEMORY) std::_Exit(105);
    std::_Exit(int(codes[1]));
}
#endif

TEST_F(ArrayTest, GrowthOutOfMemoryRaisesTheArraysErrorAfterTheAllocationError) {
#if defined(__SANITIZE_ADDRESS__)
    GTEST_SKIP() << "needs an address-space limit, which the sanitizer build cannot take";
#else
    EXPECT_EXIT(GrowUnderAnAddressSpaceLimit(true), ::testing::ExitedWithCode(ERR_SIZE_LIMIT), "");
    EXPECT_EXIT(GrowUnderAnAddressSpaceLimit(false), ::testing::ExitedWithCode(ERR_RUNTIME), "");
#endif
}

}  // namespace
}  // namespace pelkor
