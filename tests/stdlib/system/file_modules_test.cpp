// The File, Path, Directory and FileWatch tables: every member registered
// with its counts, masks and flags; the wildcard matcher and the watch event
// lists; the 64 watch slots; a full table of tracked files.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "core/error.h"
#include "core/modules.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "stdlib/system/filewatch.h"
#include "stdlib/system/wildcard.h"
#include "vm/file_watch.h"
#include "../../core/test_support.h"
#include "../data/module_table_support.h"

namespace pelkor {
namespace {

using test::MemberRow;
constexpr uint32_t S = TYPE_STRING, B = TYPE_BOOL, I = TYPE_INT, K = TYPE_BLOCK, A = TYPE_ARRAY,
                   O = TYPE_OBJECT, F = TYPE_FIBER, FN = TYPE_FUNCTION, C = TYPE_CALLABLE;

// A mask such as K | S accepts either type. The Async members return a fiber where their plain
// twins return the result itself: ReadText gives a string, ReadTextAsync a fiber.
const MemberRow kFileRows[] = {
    {"ReadText", 1, 0, 0, S, {S}},
    {"WriteText", 2, 0, 0, B, {S, S}},
    {"AppendText", 2, 0, 0, B, {S, S}},
    {"WriteAllBytes", 2, 0, 0, B, {S, K | S}},
    {"ReadAllBytes", 1, 0, 0, K, {S}},
    {"ReadTextAsync", 1, 0, 0, F, {S}},
    {"ReadAllBytesAsync", 1, 0, 0, F, {S}},
    {"WriteTextAsync", 2, 0, 0, F, {S, S}},
    {"CopyAsync", 2, 0, 0, F, {S, S}},
    {"Sha256Async", 1, 1, 0, F, {S, B}},
    {"Exists", 1, 0, 0, B, {S}},
    {"Delete", 1, 0, 0, B, {S}},
    {"Copy", 2, 0, 0, B, {S, S}},
    {"Move", 2, 0, 0, B, {S, S}},
    {"Size", 1, 0, 0, I, {S}},
    {"GetModifiedTime", 1, 0, 0, I, {S}},
    {"Touch", 1, 0, 0, B, {S}},
    {"SetModifiedTime", 2, 0, 0, B, {S, I}},
    {"SetMode", 2, 0, 0, B, {S, I}},
    {"Stat", 1, 0, 0, O, {S}},
    {"ReadLines", 1, 0, 0, A, {S}},
    {"WriteLines", 2, 0, 0, B, {S, A}},
    {"AppendLines", 2, 0, 0, B, {S, A}},
    {"WriteAtomic", 2, 0, 0, B, {S, K | S}},
    {"CreateSymlink", 2, 0, 0, B, {S, S}},
    {"CreateHardLink", 2, 0, 0, B, {S, S}},
    {"ReadLink", 1, 0, 0, S, {S}},
    {"Truncate", 2, 0, 0, B, {S, I}},
    {"Sha256", 1, 1, 0, S, {S, B}},
    {"Lines", 2, 0, 0, I, {S, FN}},
};

// Combine needs two parts and takes up to fifteen more, seventeen in all.
const MemberRow kPathRows[] = {
    {"Combine", 2, 15, 0, S, {S, S, S}},
    {"GetExtension", 1, 0, 0, S, {S}},
    {"GetFileName", 1, 0, 0, S, {S}},
    {"GetFileNameWithoutExtension", 1, 0, 0, S, {S}},
    {"GetDirectoryName", 1, 0, 0, S, {S}},
    {"ChangeExtension", 2, 0, 0, S, {S, S}},
    {"GetFullPath", 1, 0, 0, S, {S}},
    {"HasExtension", 1, 0, 0, B, {S}},
    {"GetRoot", 1, 0, 0, S, {S}},
    {"TempFile", 0, 1, 0, S, {S}},
    {"GetCurrentDir", 0, 0, 0, S, {}},
    {"IsAbsolute", 1, 0, 0, B, {S}},
    {"Normalize", 1, 0, 0, S, {S}},
    {"Resolve", 1, 0, 0, S, {S}},
    {"GetRelativePath", 2, 0, 0, S, {S, S}},
};

const MemberRow kDirectoryRows[] = {
    {"Exists", 1, 0, 0, B, {S}},       {"Create", 1, 0, 0, B, {S}},
    {"Delete", 1, 0, 0, B, {S}},       {"List", 1, 0, 0, A, {S}},
    {"ListFiles", 1, 1, 0, A, {S, S}}, {"ListDirs", 1, 0, 0, A, {S}},
    {"Ensure", 1, 0, 0, B, {S}},       {"GetModifiedTime", 1, 0, 0, I, {S}},
    {"Glob", 1, 1, 0, A, {S, B}},      {"DeleteAll", 1, 0, 0, B, {S}},
    {"Copy", 2, 0, 0, B, {S, S}},      {"Move", 2, 0, 0, B, {S, S}},
    {"CreateTemp", 0, 1, 0, S, {S}},
};

// The second argument of Open may be a callable or a string, and the optional third is a function,
// so a call can pass the callback second or put a string before it.
const MemberRow kFileWatchRows[] = {
    {"Open", 2, 1, 0, I, {S, C | S, FN}},
    {"Close", 1, 0, 0, B, {I}},
};

TEST(FileModulesTest, EveryMemberIsRegisteredWithItsCountsMasksAndFlags) {
    // The slots are checked first, so that the rows below are compared with the modules' own
    // tables and not with whatever else might be registered there.
    ASSERT_EQ(g_builtinModules[MOD_FILE], &kFileModule);
    ASSERT_EQ(g_builtinModules[MOD_PATH], &kPathModule);
    ASSERT_EQ(g_builtinModules[MOD_DIRECTORY], &kDirectoryModule);
    ASSERT_EQ(g_builtinModules[MOD_FILEWATCH], &kFileWatchModule);
    test::ExpectModuleTable(MOD_FILE, kFileRows);
    test::ExpectModuleTable(MOD_PATH, kPathRows);
    test::ExpectModuleTable(MOD_DIRECTORY, kDirectoryRows);
    test::ExpectModuleTable(MOD_FILEWATCH, kFileWatchRows);
}

TEST(FileModulesTest, WildcardMatching) {
    struct Case {
        const char* pattern;
        const char* name;
        // With fold set, case is ignored in plain text and in bracket ranges alike, so [A-C]
        // matches b.
        bool fold, match;
    };
    // A star must be able to grow after a first match fails to reach the end: for *.txt against
    // a.txt.txt it ends up covering a.txt. In brackets, a dash at either end is a plain character,
    // and both ^ and ! negate. A bracket that is never closed is matched as ordinary text, so [ab
    // matches only itself.
    const Case cases[] = {
        {"*", "", false, true},
        {"*", "abc", false, true},
        {"a*c", "abbbc", false, true},
        {"a*c", "abcd", false, false},
        {"*.txt", "a.txt.txt", false, true},
        {"a*b*c", "axxbyyc", false, true},
        {"a*b*c", "axxbyy", false, false},
        {"?", "", false, false},
        {"??", "ab", false, true},
        {"A*", "abc", false, false},
        {"A*", "abc", true, true},
        {"*.TXT", "a.txt", true, true},
        {"[abc]x", "bx", false, true},
        {"[abc]x", "dx", false, false},
        {"[a-c]", "b", false, true},
        {"[a-c]", "d", false, false},
        {"[^a-c]", "d", false, true},
        {"[!a-c]", "a", false, false},
        {"[-a]", "-", false, true},
        {"[a-]", "-", false, true},
        {"[A-C]", "b", true, true},
        {"[A-C]", "b", false, false},
        {"[ab", "[ab", false, true},
        {"[ab", "a", false, false},
        {"x[", "x[", false, true},
        {"**", "", false, true},
        {"a**", "a", false, true},
        {"*a", "bbb", false, false},
    };
    for (const Case& c : cases)
        EXPECT_EQ(MatchWildcard(c.pattern, c.name, c.fold), c.match) << c.pattern << " " << c.name;
}

TEST(FileModulesTest, WatchEventLists) {
    // A null list, an empty one, and one with no known word all give the default mask. It leaves
    // out open and attrib: 0xfee less 0xfca is 0x24, which is 0x20 plus 0x4.
    EXPECT_EQ(WatchMaskForEvents(nullptr), 0xfcau);
    EXPECT_EQ(WatchMaskForEvents("all"), 0xfeeu);
    EXPECT_EQ(WatchMaskForEvents("open"), 0x20u);
    EXPECT_EQ(WatchMaskForEvents("attrib"), 0x4u);
    EXPECT_EQ(WatchMaskForEvents("delete"), 0xe40u);
    // Words may be separated by a comma or a space and come in either order; their bits are
    // combined.
    EXPECT_EQ(WatchMaskForEvents("write,create"), 0x98au);
    EXPECT_EQ(WatchMaskForEvents("create write"), 0x98au);
    EXPECT_EQ(WatchMaskForEvents("xyz"), 0xfcau);
    EXPECT_EQ(WatchMaskForEvents(""), 0xfcau);
    // The word all counts only when it is the entire list. Inside a longer list it adds nothing,
    // so the mask is that of open alone.
    EXPECT_EQ(WatchMaskForEvents("all,open"), 0x20u);
}

// Gives each test an empty directory of its own to watch. The watch table is global, so slots left
// open would shift the numbers that the next test expects.
struct WatchSlotsTest : test::CoreFixture {
    std::string dir;
    void SetUp() override {
        CoreFixture::SetUp();
        char name[] = "/tmp/pelkor-watch-test-XXXXXX";
        // mkdtemp replaces the X characters in place, so the name must be a writable array and is
        // copied into dir afterwards.
        ASSERT_NE(mkdtemp(name), nullptr);
        dir = name;
    }
    void TearDown() override {
        // Watches are closed before their directory disappears and before the core fixture is torn
        // down.
        CloseAllFileWatches();
        // rmdir removes only an empty directory, so a test that creates files in it must delete
        // them itself.
        rmdir(dir.c_str());
        CoreFixture::TearDown();
    }
    // Any static callable will do: the table only holds it.
    Value Callback() const {
        return FromCell(reinterpret_cast<const Cell*>(&kFileWatchModule.members[1]));
    }
};

TEST_F(WatchSlotsTest, LowestFreeSlotsAreTakenAndComeBack) {
    // A path that cannot be watched must not use up a slot, which the count of 0 confirms.
    EXPECT_EQ(OpenFileWatch((dir + "/missing").c_str(), 0xfca, Callback()), -1);
    EXPECT_EQ(ActiveFileWatchCount(), 0);
    // Opening the same directory again takes a new slot each time, and the returned id is the
    // slot's index, here 0 to 63 in order.
    for (int i = 0; i < MAX_FILE_WATCHES; i++)
        ASSERT_EQ(OpenFileWatch(dir.c_str(), 0x20, Callback()), i);
    EXPECT_EQ(ActiveFileWatchCount(), 64);
    // With all 64 slots taken, a further open is refused with -1 and no existing watch is
    // replaced.
    EXPECT_EQ(OpenFileWatch(dir.c_str(), 0x20, Callback()), -1);
    EXPECT_TRUE(CloseFileWatch(3));
    // A second close of the same id reports false, as do the ids just past either end of the
    // table.
    EXPECT_FALSE(CloseFileWatch(3));
    EXPECT_FALSE(CloseFileWatch(64));
    EXPECT_FALSE(CloseFileWatch(-1));
    EXPECT_EQ(GetFileWatchSlot(3)->fd, -1);
    // Slot 3 is the only gap, so the next open must return it, with the new mask instead of the
    // one it held before.
    EXPECT_EQ(OpenFileWatch(dir.c_str(), 0xe40, Callback()), 3);
    EXPECT_EQ(GetFileWatchSlot(3)->mask, 0xe40u);
    EXPECT_GE(GetFileWatchSlot(3)->fd, 0);
    EXPECT_EQ(GetFileWatchSlot(3)->spareFd, -1);
    // Open watches count as pending work.
    EXPECT_EQ(PendingIoAndWatchCount(), 64u);
    CloseAllFileWatches();
    EXPECT_EQ(ActiveFileWatchCount(), 0);
    EXPECT_EQ(PendingIoAndWatchCount(), 0u);
}

// The handler is called directly, so the nil reaches it in spite of the integer mask in the table.
// With slot 0 open, 64 is past the end of the table and 1 is in range but closed; both must give
// false and leave slot 0 open.
TEST_F(WatchSlotsTest, CloseMemberRefusesIdsThatAreNotOpen) {
    const BuiltinMember& close =
        kFileWatchModule.members[FindBuiltinMember(MOD_FILEWATCH, "Close")];
    ASSERT_EQ(OpenFileWatch(dir.c_str(), 0xfca, Callback()), 0);
    Value args[1] = {NilValue()};
    EXPECT_EQ(close.handler.fn(args, 1), VALUE_FALSE);
    args[0] = MakeInt(64);
    EXPECT_EQ(close.handler.fn(args, 1), VALUE_FALSE);
    args[0] = MakeInt(1);
    EXPECT_EQ(close.handler.fn(args, 1), VALUE_FALSE);
    args[0] = MakeInt(0);
    EXPECT_EQ(close.handler.fn(args, 1), VALUE_TRUE);
    EXPECT_EQ(ActiveFileWatchCount(), 0);
}

using TrackedFilesTest = test::CoreFixture;

TEST_F(TrackedFilesTest, AFullTableRaisesIOError) {
    std::vector<FILE*> held;
    // Fills the remaining entries of the table, however many were in use at the start. Opening
    // /dev/null repeatedly gives a separate stream each time.
    while (TrackedFileCount() < MAX_TRACKED_FILES) {
        FILE* f = OpenTrackedFile("/dev/null", "rb");
        // A failed open would not raise the count, so the loop has to stop here or it would never
        // end.
        ASSERT_NE(f, nullptr);
        held.push_back(f);
    }
    const BuiltinMember& read = kFileModule.members[FindBuiltinMember(MOD_FILE, "ReadText")];
    // This file exists and can be read, so the error below can come only from the full table.
    Value path = NewString("/dev/null");
    Value args[1] = {path};
    Value r = read.handler.fn(args, 1);
    EXPECT_TRUE(IsNil(r));
    EXPECT_EQ(LastRaised(), int(ERR_IO));
    ReleaseValue(path);
    // The entries are given back so that later tests can open files; the count of 0 also shows
    // that the refused read left none behind.
    for (FILE* f : held) CloseTrackedFile(f);
    EXPECT_EQ(TrackedFileCount(), 0);
}

}  // namespace
}  // namespace pelkor
