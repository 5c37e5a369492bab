// String Cells: inline/heap boundary, hashes (eager, given, lazy), adoption,
// in-place appends and their refusals, and StringBuilder growth.
#include <malloc.h>

#include <climits>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/hash.h"
#include "core/string.h"
#include "test_support.h"

namespace pelkor {
namespace {

using StringTest = test::CoreFixture;

// The length comes from the cell, not from a search for a NUL, so a text with embedded NUL bytes
// would be copied whole. The caller must know that v is a string, because the cell is read without
// a check.
std::string Text(Value v) { return std::string(StringBytes(AsCell(v)), StringLength(AsCell(v))); }

// Seven characters and the closing NUL fill eight bytes. The eighth character in "12345678" is the
// first that forces the heap form, so the cases sit on both sides of that step.
TEST_F(StringTest, InlineUpToSevenBytes) {
    struct Case {
        const char* text;
        bool inlined;
    } cases[] = {{"", true},
                 {"a", true},
                 {"1234567", true},
                 {"12345678", false},
                 {"a longer heap string", false}};
    for (const Case& c : cases) {
        Value s = NewString(c.text);
        // This has to stop the test, since the lines below read the value as a string cell.
        ASSERT_TRUE(IsString(s)) << c.text;
        Cell* cell = AsCell(s);
        EXPECT_EQ((cell->flags & CELL_INLINE) != 0, c.inlined) << c.text;
        EXPECT_EQ(StringLength(cell), std::strlen(c.text));
        EXPECT_EQ(Text(s), c.text);
        EXPECT_EQ(StringBytes(cell)[StringLength(cell)], '\0');
        // NewString hashes eagerly. The flag is checked before StringHash is called, so a hash
        // computed only on demand would show up here.
        EXPECT_EQ(cell->flags & CELL_HASH_STALE, 0u);
        EXPECT_EQ(StringHash(cell), HashName(c.text)) << c.text;
        ReleaseValue(s);
    }
}

TEST_F(StringTest, NullSourcesGiveNil) {
    // A null source gives nil whatever the length argument says, so null with length 0 is not
    // taken for an empty text.
    EXPECT_EQ(NewString(nullptr), NilValue());
    EXPECT_EQ(NewStringWithHash(nullptr, 3, 1), NilValue());
    EXPECT_EQ(NewStringLazyHash(nullptr, 0), NilValue());
    EXPECT_EQ(NewStringAdopt(nullptr, 0, 0), NilValue());
    // The static empty string holds a null data pointer, yet StringBytes must still return
    // something readable. The std::string on the right makes this a comparison of text, not of
    // addresses.
    EXPECT_EQ(StringBytes(&StaticEmptyString), std::string(""));
}

TEST_F(StringTest, LazyHashIsComputedOnDemand) {
    // One text is stored inline and the other on the heap, as the stale flag has to work for both
    // forms.
    for (const char* text : {"short", "a string past the inline size"}) {
        Value lazy = NewStringLazyHash(text, uint32_t(std::strlen(text)));
        Value eager = NewString(text);
        EXPECT_NE(AsCell(lazy)->flags & CELL_HASH_STALE, 0u);
        // The call returns the hash and also stores it. The next line sees the stale flag cleared,
        // so later readers can use the stored word.
        EXPECT_EQ(ComputeStringHash(AsCell(lazy)), AsCell(eager)->payloadA.u);
        EXPECT_EQ(AsCell(lazy)->flags & CELL_HASH_STALE, 0u);
        EXPECT_EQ(StringHash(AsCell(lazy)), HashName(text));
        ReleaseValue(lazy);
        ReleaseValue(eager);
    }
}

TEST_F(StringTest, GivenHashAndEmbeddedNulBytes) {
    // The array has no closing NUL and is nine bytes long, past the inline limit. A length taken
    // with strlen would be 1.
    const char bytes[] = {'a', '\0', 'b', 'c', 'd', 'e', 'f', 'g', 'h'};
    Value s = NewStringWithHash(bytes, sizeof bytes, 42);
    // 42 is not the hash of these bytes. It is kept as given, so a caller of NewStringWithHash is
    // responsible for passing the right one.
    EXPECT_EQ(AsCell(s)->payloadA.u, 42u);
    EXPECT_EQ(StringLength(AsCell(s)), sizeof bytes);
    // memcmp is needed because a C-string comparison would stop at the NUL after 'a'.
    EXPECT_EQ(std::memcmp(StringBytes(AsCell(s)), bytes, sizeof bytes), 0);
    ReleaseValue(s);
}

TEST_F(StringTest, AdoptTakesTheBufferAndRefusesBadLengths) {
    char* buffer = static_cast<char*>(std::malloc(4));
    std::memcpy(buffer, "abc", 4);
    Value s = NewStringAdopt(buffer, 3, HashName("abc"));
    // The cell must hold the very same pointer, not a copy. Three bytes would fit inline, but an
    // adopted buffer stays in heap form, as the next check shows.
    EXPECT_EQ(AsCell(s)->payloadB.p, buffer);
    EXPECT_EQ(AsCell(s)->flags & CELL_INLINE, 0u);
    EXPECT_EQ(Text(s), "abc");
    ReleaseValue(s);  // frees the buffer (ASan reports a leak otherwise)

    // The test keeps no pointer to this one-byte block, so ownership passes to the call even when
    // it refuses the length.
    EXPECT_EQ(NewStringAdopt(static_cast<char*>(std::calloc(1, 1)), -1, 0), NilValue());
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);
}

TEST_F(StringTest, AppendInPlaceGrowsUnsharedHeapStrings) {
    // Eight bytes is the shortest text that NewString puts on the heap, and inline strings cannot
    // be appended to in place.
    Value target = NewString("12345678");
    Value tail = NewString("9");
    char* before = static_cast<char*>(AsCell(target)->payloadB.p);
    // The size is read before the append, because the append may move the text and free this
    // block. malloc may round a 9-byte request up, so whether growth is needed depends on the
    // platform, and the check on the new size is conditional.
    size_t usable = malloc_usable_size(before);
    EXPECT_EQ(AppendStringInPlace(target, tail), 1);
    EXPECT_EQ(Text(target), "123456789");
    EXPECT_NE(AsCell(target)->flags & CELL_HASH_STALE, 0u);
    EXPECT_EQ(StringHash(AsCell(target)), HashName("123456789"));
    if (usable <= 9) {
        // The 9-byte block was exactly full: it grows to twice the old length.
        EXPECT_GE(malloc_usable_size(AsCell(target)->payloadB.p), 16u);
    }
    // INT64_MIN has no positive counterpart in 64 bits, so formatting it by plain negation would
    // overflow. The 0 that follows checks that zero still writes a digit.
    EXPECT_EQ(AppendIntInPlace(target, INT64_MIN), 1);
    EXPECT_EQ(AppendIntInPlace(target, 0), 1);
    EXPECT_EQ(AppendIntInPlace(target, 42), 1);
    EXPECT_EQ(Text(target), "123456789-9223372036854775808042");
    // Appending an empty string counts as success and changes nothing. A return of 0 is kept for
    // refusals.
    EXPECT_EQ(AppendStringInPlace(target, EmptyStringValue()), 1);
    EXPECT_EQ(AppendStringInPlace(target, target), 1);  // the source moves with the buffer
    // The text was 9 + 20 + 1 + 2 = 32 bytes long, and appending it to itself gives 64.
    EXPECT_EQ(Text(target), "123456789-9223372036854775808042123456789-9223372036854775808042");
    std::string expected = Text(target);
    // One byte at a time takes the text from 64 to 1064 bytes, so the buffer has to grow along the
    // way while earlier text is kept.
    for (int i = 0; i < 1000; i++) {
        ASSERT_EQ(AppendStringInPlace(target, tail), 1);
        expected += "9";
    }
    EXPECT_EQ(Text(target), expected);
    ReleaseValue(target);
    ReleaseValue(tail);
}

// Between appends the hash is taken, which takes back the word the appends
// keep the buffer's size in: the next append must not read the hash as room.
TEST_F(StringTest, AppendInPlaceAfterTheHashIsTaken) {
    Value target = NewString("start of a heap text");
    Value pieces[] = {NewString("0123456789abcdef"), NewString("0123456789abcdefg"),
                      NewString("xy")};
    std::string expected = Text(target);
    for (int i = 0; i < 300; i++) {
        Value piece = pieces[i % 3];
        ASSERT_EQ(AppendStringInPlace(target, piece), 1);
        expected += Text(piece);
        // 7 and 3 share no factor, so the hash is taken after each of the three pieces in turn: i
        // = 0 follows the first, 7 the second and 14 the third.
        if (i % 7 == 0) {
            ASSERT_EQ(StringHash(AsCell(target)), HashName(expected.c_str())) << i;
        }
    }
    EXPECT_EQ(Text(target), expected);
    EXPECT_EQ(StringHash(AsCell(target)), HashName(expected.c_str()));
    ReleaseValue(target);
    for (Value p : pieces) ReleaseValue(p);
}

TEST_F(StringTest, AppendInPlaceRefusals) {
    Value tail = NewString("x");
    Value shared = NewString("shared heap text");
    // The second reference is what makes this string shared, and it is why the string is released
    // twice at the end.
    RetainValue(shared);
    Value constant = NewString("constant heap text");
    // The flag is set by hand on an unshared heap string, so against a string source it is the one
    // thing that stands in the way of the append.
    AsCell(constant)->flags |= CELL_CONST;
    Value inlined = NewString("inline");
    struct Case {
        const char* name;
        Value target;
        Value source;
    } cases[] = {
        {"two references", shared, tail},
        {"const", constant, tail},
        {"inline", inlined, tail},
        {"static", EmptyStringValue(), tail},
        {"source not a string", constant, TagSmallInt(1)},
        {"target not a string", TagSmallInt(1), tail},
    };
    for (const Case& c : cases) {
        // A tagged integer has no cell to read, so the text is taken just for string targets.
        std::string before = IsString(c.target) ? Text(c.target) : "";
        EXPECT_EQ(AppendStringInPlace(c.target, c.source), 0) << c.name;
        if (IsString(c.target)) {
            EXPECT_EQ(Text(c.target), before) << c.name;
        }
    }
    EXPECT_EQ(AppendIntInPlace(inlined, 5), 0);
    // A refusal is an answer and not an error: it returns 0 and raises nothing.
    EXPECT_TRUE(test::RaisedCodes().empty());
    ReleaseValue(shared);
    ReleaseValue(shared);
    ReleaseValue(constant);
    ReleaseValue(inlined);
    ReleaseValue(tail);
}

TEST_F(StringTest, BuilderGrowsAndAppends) {
    StringBuilder sb;
    // Asking for capacity 0 still allocates a 16-byte buffer holding an empty, terminated text.
    InitStringBuilder(&sb, 0);
    ASSERT_NE(sb.data, nullptr);
    EXPECT_EQ(sb.capacity, 16u);
    EXPECT_EQ(sb.length, 0u);
    EXPECT_STREQ(sb.data, "");
    AppendBuilderString(&sb, "0123456789abcde");  // 15 bytes and the NUL: exactly full
    EXPECT_EQ(sb.capacity, 16u);
    // The sixteenth character needs 17 bytes with the NUL, so the capacity doubles to 32. The
    // returned pointer is the buffer after growth, which may have moved; older copies of sb.data
    // must not be used.
    EXPECT_EQ(AppendBuilderChar(&sb, '!'), sb.data);
    EXPECT_EQ(sb.capacity, 32u);
    AppendBuilderSpaces(&sb, 3);
    // The last argument limits the copy, so "xy" is taken from "xyz".
    AppendBuilderText(&sb, "xyz", 2);
    AppendBuilderBytes(&sb, sb.data, 4);  // from its own buffer
    EXPECT_STREQ(sb.data, "0123456789abcde!   xy0123");
    EXPECT_EQ(sb.length, 25u);
    // The request counts from the current length: 25 + 100 + 1 for the NUL is 126, and doubling
    // from 32 reaches 128.
    EXPECT_EQ(GrowStringBuilder(&sb, 100), 1);
    EXPECT_EQ(sb.capacity, 128u);
    FreeStringBuilder(&sb);
    EXPECT_EQ(sb.data, nullptr);
}

TEST_F(StringTest, BuilderRefusesHugeGrowthAndKeepsItsText) {
    StringBuilder sb;
    InitStringBuilder(&sb, 8);
    AppendBuilderString(&sb, "keep");
    test::RaisedCodes().clear();
    EXPECT_EQ(GrowStringBuilder(&sb, uint64_t(1) << 31), 0);
    EXPECT_EQ(LastRaised(), ERR_OUT_OF_MEMORY);
    // With length 4 the sum would wrap round to 2, which looks as if it fits in the 8-byte buffer.
    // The overflow must be caught before the comparison with the capacity.
    EXPECT_EQ(GrowStringBuilder(&sb, UINT64_MAX - 2), 0);  // length + n + 1 overflows
    EXPECT_EQ(LastRaised(), ERR_OUT_OF_MEMORY);
    // A refused growth leaves the buffer, the text and the capacity as they were, so the builder
    // can still be used.
    EXPECT_STREQ(sb.data, "keep");
    EXPECT_EQ(sb.capacity, 8u);
    FreeStringBuilder(&sb);

    InitStringBuilder(&sb, uint64_t(1) << 31);  // refused: every operation is a no-op
    EXPECT_EQ(sb.data, nullptr);
    AppendBuilderString(&sb, "ignored");
    EXPECT_EQ(AppendBuilderChar(&sb, 'x'), nullptr);
    EXPECT_EQ(sb.length, 0u);
    FreeStringBuilder(&sb);
}

TEST_F(StringTest, FinishingABuilderMakesOneStringAndEmptiesTheBuilder) {
    // The empty text expects no inline flag because finishing returns the shared static empty
    // string, unlike NewString(""), which makes an inline cell.
    struct Case {
        const char* text;
        bool inlineForm;
    } cases[] = {{"", false}, {"seven b", true}, {"more than seven bytes", false}};
    for (const Case& c : cases) {
        StringBuilder sb;
        InitStringBuilder(&sb, 64);
        AppendBuilderString(&sb, c.text);
        Value s = FinishStringBuilder(&sb);
        ASSERT_TRUE(IsString(s)) << c.text;
        EXPECT_EQ(Text(s), c.text);
        EXPECT_EQ(StringHash(AsCell(s)), Xxh64(c.text, std::strlen(c.text), 0));
        EXPECT_EQ((AsCell(s)->flags & CELL_INLINE) != 0, c.inlineForm) << c.text;
        if (!*c.text) EXPECT_EQ(s, EmptyStringValue());
        // Finishing takes the buffer away from the builder, so no FreeStringBuilder call follows.
        EXPECT_EQ(sb.data, nullptr);
        EXPECT_EQ(sb.length, 0u);
        ReleaseValue(s);
    }
    StringBuilder failed;
    InitStringBuilder(&failed, uint64_t(1) << 31);
    // A builder that never got a buffer finishes as nil, not as an empty string, so the failure
    // stays visible to the caller.
    EXPECT_TRUE(IsNil(FinishStringBuilder(&failed)));
    // A text past the string limit is refused (only its length is looked at).
    StringBuilder big;
    InitStringBuilder(&big, 16);
    // The buffer has just 16 bytes, so the length must be refused before any text is read through
    // it.
    big.length = uint64_t(MAX_STRING_SIZE) + 1;
    test::RaisedCodes().clear();
    EXPECT_TRUE(IsNil(FinishStringBuilder(&big)));
    EXPECT_EQ(LastRaised(), ERR_RUNTIME);
    // The refusal empties the builder too, so it needs no separate free.
    EXPECT_EQ(big.data, nullptr);
    // Live flushes the free lists first, so zero means the released strings were really finalised
    // and are not just waiting.
    EXPECT_EQ(Live(), 0);
}

}  // namespace
}  // namespace pelkor
