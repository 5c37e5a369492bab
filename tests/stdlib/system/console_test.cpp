// The Console module's handlers, driven through their table records with
// standard input fed from a pipe and standard output captured.
#include <gtest/gtest.h>
#include <stdio_ext.h>
#include <unistd.h>

#include <cstring>
#include <string>

#include "core/hash.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/string.h"
#include "../../core/test_support.h"

namespace pelkor {
namespace {

using ConsoleTest = test::CoreFixture;

// Naming the module record links the module's own table, not the placeholder.
const BuiltinMember& Member(const char* name) {
    EXPECT_EQ(g_builtinModules[MOD_CONSOLE], &kConsoleModule);
    int index = FindBuiltinMember(MOD_CONSOLE, name);
    EXPECT_GE(index, 0) << name;
    // A failed lookup gives a negative index. The expectation above has already recorded the
    // failure, so index 0 merely keeps the returned reference valid while the test carries on.
    return kConsoleModule.members[index < 0 ? 0 : index];
}

// Runs the handler directly on a plain argument array, with no script or fiber involved. At most
// eight arguments fit. Nothing is released here: the caller still owns what it passed in and must
// release a returned string or record.
Value Call(const char* name, std::initializer_list<Value> args = {}) {
    Value argv[8] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    return Member(name).handler.fn(argv, n);
}

// For members that only print: the result must be nil, and the captured bytes are the return
// value. Tests that need the member's value use Call instead.
std::string Output(const char* name, std::initializer_list<Value> args = {}) {
    testing::internal::CaptureStdout();
    Value result = Call(name, args);
    EXPECT_TRUE(IsNil(result)) << name;
    return testing::internal::GetCapturedStdout();
}

// Replaces standard input with a pipe holding exactly these bytes.
void FeedStdin(const std::string& bytes) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    // The whole text is written before anything reads the pipe, so it has to fit in the pipe's
    // buffer or this write would block forever.
    ASSERT_EQ(write(fds[1], bytes.data(), bytes.size()), ssize_t(bytes.size()));
    // With the write end closed, a reader meets end of file right after the last byte instead of
    // waiting for more.
    close(fds[1]);
    dup2(fds[0], 0);
    close(fds[0]);
    // Descriptor 0 is now the new pipe, but the stdio stream may still hold bytes and an
    // end-of-file mark from the previous feed. Both must go, or the next read would see the old
    // input or stop at once.
    __fpurge(stdin);
    clearerr(stdin);
}

std::string Text(Value v) {
    EXPECT_TRUE(IsString(v));
    return IsString(v) ? std::string(StringBytes(AsCell(v)), StringLength(AsCell(v))) : "";
}

// Short codes are offsets and full codes pass through: SetColor 5 becomes 30 + 5 = 35, while 95
// stays 95. SetBackground also accepts a foreground code and moves it by ten, so 3, 33 and 43 all
// give 43. Codes outside the ranges, such as 8 or 38 for the foreground and 93 for the background,
// print nothing, and 0 resets.
TEST_F(ConsoleTest, ColourSequences) {
    struct Case {
        const char* member;
        int64_t code;
        const char* expected;
    } cases[] = {
        {"SetColor", 5, "\033[35m"},
        {"SetColor", 95, "\033[95m"},
        {"SetColor", 8, ""},
        {"SetColor", 38, ""},
        {"SetColor", 0, "\033[0m"},
        {"SetBackground", 3, "\033[43m"},
        {"SetBackground", 33, "\033[43m"},
        {"SetBackground", 43, "\033[43m"},
        {"SetBackground", 103, "\033[103m"},
        {"SetBackground", 93, ""},
        {"SetBackground", 0, "\033[0m"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(Output(c.member, {MakeInt(c.code)}), c.expected) << c.member << " " << c.code;
    }
    EXPECT_EQ(Output("SetColor", {NilValue()}), "");
}

TEST_F(ConsoleTest, CursorAndScreenSequences) {
    // Terminal rows and columns count from 1, so a zero is raised to 1 rather than sent as it is.
    EXPECT_EQ(Output("SetCursor", {MakeInt(0), MakeInt(0)}), "\033[1;1H");
    EXPECT_EQ(Output("SetCursor", {MakeInt(5), MakeInt(10)}), "\033[5;10H");
    EXPECT_EQ(Output("SaveCursor"), "\033[s");
    EXPECT_EQ(Output("RestoreCursor"), "\033[u");
    EXPECT_EQ(Output("Clear"), "\033[2J\033[H");
    EXPECT_EQ(Output("ClearLine"), "\033[2K\r");
}

TEST_F(ConsoleTest, WritingValues) {
    Value s = NewString("a b");
    // Write and WriteLine join their arguments with nothing between them, WriteLines ends each
    // with a newline, and the marked forms below put a space after the symbol and between
    // arguments.
    EXPECT_EQ(Output("Write", {MakeInt(1), s}), "1a b");
    EXPECT_EQ(Output("WriteLine", {MakeInt(1), s}), "1a b\n");
    EXPECT_EQ(Output("WriteLines", {MakeInt(1), s}), "1\na b\n");
    EXPECT_EQ(Output("Ok", {MakeInt(1), s}), "\xE2\x9C\x85 1 a b\n");
    EXPECT_EQ(Output("Warn", {s}), "\xE2\x9A\xA0\xEF\xB8\x8F a b\n");
    EXPECT_EQ(Output("Error", {s}), "\xE2\x9D\x8C a b\n");
    ReleaseValue(s);
}

TEST_F(ConsoleTest, ReadLine) {
    // The input covers a line ending in CR LF, an empty line, and a last line without a newline.
    // An empty line must come back as an empty string, because nil is what reports end of input.
    FeedStdin("abc\r\n\nlast");
    Value a = Call("ReadLine"), empty = Call("ReadLine"), last = Call("ReadLine");
    EXPECT_EQ(Text(a), "abc");
    EXPECT_EQ(Text(empty), "");
    EXPECT_EQ(Text(last), "last");
    EXPECT_TRUE(IsNil(Call("ReadLine")));
    for (Value v : {a, empty, last}) ReleaseValue(v);
}

TEST_F(ConsoleTest, ReadNumbers) {
    // Each call uses up a whole line, also when it fails. Blanks before the number and text after
    // a separating blank are ignored, so the first line gives 42; 42abc is refused, and the
    // 21-digit number does not fit in 64 bits.
    FeedStdin(" 42 x\n42abc\n123456789012345678901\n2.5\n");
    Value n = Call("ReadInt");
    EXPECT_TRUE(IsInt(n));
    EXPECT_EQ(ValueToInt(n), 42);
    EXPECT_TRUE(IsNil(Call("ReadInt")));
    EXPECT_TRUE(IsNil(Call("ReadInt")));
    Value f = Call("ReadFloat");
    EXPECT_TRUE(IsFloat(f));
    EXPECT_EQ(ValueToFloat(f), 2.5);
    ReleaseValue(f);
    EXPECT_TRUE(IsNil(Call("ReadFloat")));  // end of input
}

TEST_F(ConsoleTest, ReadCharAndProbe) {
    FeedStdin("qz");
    // The probe must leave the character unread, since the next call still has to return q.
    EXPECT_EQ(Call("KeyPressed"), VALUE_TRUE);
    EXPECT_EQ(Call("ReadChar"), MakeChar('q'));
    EXPECT_EQ(Call("TryReadChar"), MakeChar('z'));
    // At end of input the two readers differ: TryReadChar gives nil, while ReadChar gives a
    // character whose code is all ones.
    EXPECT_TRUE(IsNil(Call("TryReadChar")));
    EXPECT_EQ(Call("ReadChar"), MakeChar(uint32_t(-1)));
}

struct Key {
    std::string name;
    uint32_t code;
    bool special;
};

Key ReadKey() {
    Value record = Call("ReadKey");
    Key key{Text(GetMember(record, HashName("Key"))),
            GetCharCode(GetMember(record, HashName("Char"))),
            GetMember(record, HashName("IsSpecial")) == VALUE_TRUE};
    // The name has been copied into a std::string by now, so the returned key does not depend on
    // the record.
    ReleaseValue(record);
    return key;
}

// A known escape sequence gives a name, code 0 and the special flag; an unknown one, such as a
// final E or the number 9, falls back to Escape with code 27. Some bytes are normalised: 0x7f
// reports code 8 and a carriage return reports 10. End of input gives an empty name and code 0,
// not an error.
TEST_F(ConsoleTest, KeyDecoding) {
    struct Case {
        std::string bytes;
        Key key;
    } cases[] = {
        {"\033[15~", {"F5", 0, true}},      {"\033", {"Escape", 27, false}},
        {"\033[E", {"Escape", 27, false}},  {"\033[A", {"Up", 0, true}},
        {"\033OQ", {"F2", 0, true}},        {"\x7f", {"Backspace", 8, false}},
        {"\t", {"Tab", 9, false}},          {"\r", {"Enter", 10, false}},
        {"x", {"x", 'x', false}},           {"", {"", 0, false}},
        {"\033[9~", {"Escape", 27, false}},
    };
    for (const Case& c : cases) {
        FeedStdin(c.bytes);
        Key k = ReadKey();
        EXPECT_EQ(k.name, c.key.name) << c.bytes;
        EXPECT_EQ(k.code, c.key.code) << c.bytes;
        EXPECT_EQ(k.special, c.key.special) << c.bytes;
    }
    // The number ends at ';', which is consumed; the rest stays unread.
    FeedStdin("\033[1;5A");
    EXPECT_EQ(ReadKey().name, "Home");
    EXPECT_EQ(ReadKey().name, "5");
    EXPECT_EQ(ReadKey().name, "A");
}

TEST_F(ConsoleTest, ConstantsAndShape) {
    struct Case {
        const char* name;
        int64_t value;
    } cases[] = {{"Default", 0}, {"Red", 31},  {"Green", 32},
                 {"Yellow", 33}, {"Blue", 34}, {"Cyan", 36}};
    for (const Case& c : cases) {
        const BuiltinMember& m = Member(c.name);
        EXPECT_EQ(m.type, uint32_t(TYPE_INT));
        // A member record can be read as a cell, so its address serves as the constant's Value
        // without building one.
        EXPECT_EQ(ValueToInt(reinterpret_cast<Value>(&m)), c.value) << c.name;
    }
    const BuiltinMember& write = Member("Write");
    EXPECT_EQ(write.required, 1);
    EXPECT_EQ(write.optional, ARGS_VARIADIC);
    EXPECT_EQ(write.flags, uint32_t(CELL_STATIC));
    EXPECT_STREQ(GetBuiltinName(reinterpret_cast<Value>(&Member("ReadKey"))), "Console.ReadKey");
    // Lookup by hash and lookup by name have to agree on the index.
    EXPECT_EQ(LookupBuiltinMemberByHash(MOD_CONSOLE, HashName("SetRaw")),
              FindBuiltinMember(MOD_CONSOLE, "SetRaw"));
}

}  // namespace
}  // namespace pelkor
