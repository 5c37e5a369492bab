// The Os module through its table records: every member with its counts and
// masks, the script arguments a host sets, the table of spawned children,
// child wiring when this process's own standard descriptors are closed, and
// pipe writes that must not raise SIGPIPE.
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <initializer_list>
#include <string>

#include "core/hash.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/string.h"
#include "stdlib/system/os_process.h"
#include "vm/vm.h"
#include "../../core/test_support.h"
#include "../data/module_table_support.h"

namespace pelkor {
namespace {

using OsModuleTest = test::CoreFixture;

// ANY serves the default value of GetArgValue, which may have any type, and NI is the result mask
// of Exec.
constexpr uint32_t STR = TYPE_STRING, IN = TYPE_INT, BO = TYPE_BOOL, OB = TYPE_OBJECT,
                   AR = TYPE_ARRAY, NI = TYPE_NIL, FB = TYPE_FIBER, ANY = TYPE_ANY;
// The required and optional counts add up to the number of argument masks: RunExTimeout has 2 and
// 1, so a string, an integer and the optional array.
const test::MemberRow kOsRows[] = {
    {"Execute", 1, 1, 0, STR, {STR, STR}},
    {"ExecuteAsync", 1, 1, 0, FB, {STR, STR}},
    {"Getenv", 1, 0, 0, STR, {STR}},
    {"Setenv", 2, 0, 0, BO, {STR, STR}},
    {"GetEnvAll", 0, 0, 0, OB, {}},
    {"Name", 0, 0, 0, STR, {}},
    {"Arch", 0, 0, 0, STR, {}},
    {"Bits", 0, 0, 0, IN, {}},
    {"Args", 0, 0, 0, AR, {}},
    {"GetArgValue", 1, 1, 0, STR, {STR, ANY}},
    {"TempDir", 0, 0, 0, STR, {}},
    {"Sleep", 1, 0, 0, BO, {IN}},
    {"Pid", 0, 0, 0, IN, {}},
    {"Ppid", 0, 0, 0, IN, {}},
    {"Uid", 0, 0, 0, IN, {}},
    {"Gid", 0, 0, 0, IN, {}},
    {"IsRoot", 0, 0, 0, BO, {}},
    {"GetCwd", 0, 0, 0, STR, {}},
    {"Chdir", 1, 0, 0, BO, {STR}},
    {"Kill", 2, 0, 0, BO, {IN, IN}},
    {"KillChild", 2, 0, 0, BO, {IN, IN}},
    {"IsAlive", 1, 0, 0, BO, {IN}},
    {"Wait", 1, 0, 0, IN, {IN}},
    {"TryWait", 1, 0, 0, OB, {IN}},
    {"WaitTimeout", 2, 0, 0, OB, {IN, IN}},
    {"Exec", 1, 1, 0, NI, {STR, AR}},
    {"Spawn", 1, 1, 0, OB, {STR, AR}},
    {"ReadPipe", 1, 0, 0, STR, {IN}},
    {"WritePipe", 2, 0, 0, IN, {IN, STR}},
    {"ClosePipe", 1, 0, 0, BO, {IN}},
    {"RunEx", 1, 1, 0, OB, {STR, AR}},
    {"RunExTimeout", 2, 1, 0, OB, {STR, IN, AR}},
};

TEST_F(OsModuleTest, EveryMemberIsRegisteredWithItsCountsAndMasks) {
    ASSERT_EQ(g_builtinModules[MOD_OS], &kOsModule);
    test::ExpectModuleTable(MOD_OS, kOsRows);
}

// Calls a member the way the engine does: the arguments are taken over.
Value Call(const char* name, std::initializer_list<Value> args = {}) {
    const int index = FindBuiltinMember(MOD_OS, name);
    EXPECT_GE(index, 0) << name;
    Value argv[8] = {};
    int n = 0;
    for (Value v : args) argv[n++] = v;
    Value result = kOsModule.members[index].handler.fn(argv, n);
    // The engine releases the arguments after the handler returns.
    for (int i = 0; i < n; i++) ReleaseValue(argv[i]);
    return result;
}

// Takes over the caller's reference: the bytes are copied before the release, so the returned text
// outlives the value. A nil or another type gives a marker text, which makes a comparison fail
// visibly.
std::string Text(Value v) {
    std::string s = IsString(v) ? StringBytes(AsCell(v)) : "<not a string>";
    ReleaseValue(v);
    return s;
}

// The object stays the caller's, who must still release it.
int64_t IntMember(Value object, const char* name) {
    return ValueToInt(GetMember(object, HashName(name)));
}

// Sets the script arguments for as long as the object lives. The destructor sets an empty list
// before items goes away, so one test's arguments do not reach the next.
struct ScriptArgs {
    explicit ScriptArgs(std::initializer_list<const char*> texts) {
        for (const char* t : texts) items[count++] = const_cast<char*>(t);
        SetScriptArgs(count, items);
    }
    ~ScriptArgs() { SetScriptArgs(0, nullptr); }
    // More slots than the 128 arguments that are kept, so that a test can pass too many.
    char* items[200] = {};
    int count = 0;
};

TEST_F(OsModuleTest, ArgumentValuesComeFromTheFirstArgumentNamingThemWithAnEqualsSign) {
    ScriptArgs args({"--verbose", "--port=8080", "--port=9090", "name=a=b", "xport"});
    // The name is asked for without dashes and still finds "--port=8080", which comes before the
    // 9090 entry. The "name=a=b" argument below has no dashes at all.
    EXPECT_EQ(Text(Call("GetArgValue", {NewString("port")})), "8080");
    // The text after the first '=': "a=b".
    EXPECT_EQ(Text(Call("GetArgValue", {NewString("name")})), "a=b");
    // "xport" contains the name but has no '='; "--verbose" has neither.
    EXPECT_EQ(Text(Call("GetArgValue", {NewString("verbose"), NewString("dflt")})), "dflt");
    Value fallback = NewArray(0);
    // The extra reference keeps the array alive when Call releases its arguments. The count goes
    // from 1 to 2 here, to 3 when the handler returns the array, and back to 2 after Call's
    // release, so two releases are due below.
    RetainValue(fallback);
    Value got = Call("GetArgValue", {NewString("missing"), fallback});
    EXPECT_EQ(got, fallback);
    EXPECT_EQ(AsCell(fallback)->refCount, 2) << "the default is returned with a reference taken";
    ReleaseValue(got);
    ReleaseValue(fallback);
    EXPECT_TRUE(IsNil(Call("GetArgValue", {NewString("missing")})));

    Value list = Call("Args");
    ASSERT_TRUE(IsArray(list));
    // For an array, aux holds the number of items.
    ASSERT_EQ(AsCell(list)->aux, 5u);
    Value second = GetArrayItem(list, 1);
    EXPECT_EQ(Text(second), "--port=8080");
    ReleaseValue(list);
}

TEST_F(OsModuleTest, AtMost128ScriptArgumentsAreKept) {
    ScriptArgs args({});
    static char text[] = "a";
    for (int i = 0; i < 150; i++) args.items[i] = text;
    // The 150 slots all point to the same static text, and the count is passed directly because
    // the empty initializer list left args.count at 0. Of the 150, the last 22 are dropped.
    SetScriptArgs(150, args.items);
    Value list = Call("Args");
    EXPECT_EQ(AsCell(list)->aux, 128u);
    ReleaseValue(list);
}

TEST_F(OsModuleTest, SpawnedChildrenAreRecordedUntilReaped) {
    // The table belongs to the process, so the test compares with the count at its start rather
    // than with 0.
    const int before = RecordedChildCount();
    Value child = Call("Spawn", {NewString("/bin/sleep"), VALUE_NONE});
    ASSERT_TRUE(IsObject(child));
    const int64_t pid = IntMember(child, "Pid");
    EXPECT_TRUE(IsRecordedChild(int(pid)));
    EXPECT_EQ(RecordedChildCount(), before + 1);
    // No arguments: sleep fails at once with a usage error.
    Value waited = Call("WaitTimeout", {MakeInt(pid), MakeInt(5000)});
    // Alive is false because the child ended within the 5000 ms. That wait also reaped it, which
    // is why its record is gone below.
    EXPECT_EQ(ValueToBool(GetMember(waited, HashName("Alive"))), 0);
    EXPECT_NE(IntMember(waited, "Exit"), 0);
    EXPECT_FALSE(IsRecordedChild(int(pid)));
    EXPECT_EQ(RecordedChildCount(), before);
    // The parent's three pipe ends are plain descriptors that the caller must close, apart from
    // releasing the object.
    for (const char* end : {"Stdin", "Stdout", "Stderr"}) close(int(IntMember(child, end)));
    ReleaseValue(waited);
    ReleaseValue(child);
}

TEST_F(OsModuleTest, AChildIsWiredEvenWhenThisProcessHasNoStandardInput) {
    // A duplicate keeps the real standard input reachable while descriptor 0 is closed.
    const int saved = dup(0);
    ASSERT_GE(saved, 0);
    close(0);
    // The child's input pipe now takes descriptor 0 in this process.
    Value child = Call("Spawn", {NewString("/bin/sh"), VALUE_NONE});
    // Standard input is put back before the first assertion, so a failed spawn does not leave the
    // test process without it.
    dup2(saved, 0);
    close(saved);
    ASSERT_TRUE(IsObject(child));
    const int in = int(IntMember(child, "Stdin")), out = int(IntMember(child, "Stdout"));
    Value w = Call("WritePipe", {MakeInt(in), NewString("echo got $((6 * 7))\n")});
    // The command is 20 bytes long, counting its newline.
    EXPECT_EQ(ValueToInt(w), 20);
    // The shell reads commands until its input ends, so without this close it would keep waiting
    // and Wait would not return.
    close(in);
    EXPECT_EQ(ValueToInt(Call("Wait", {MakeInt(IntMember(child, "Pid"))})), 0);
    // The output can be read after the child has ended because the pipe holds it until its reading
    // end is closed.
    EXPECT_EQ(Text(Call("ReadPipe", {MakeInt(out)})), "got 42\n");
    close(out);
    close(int(IntMember(child, "Stderr")));
    ReleaseValue(child);
}

TEST_F(OsModuleTest, WritingToAPipeWithoutReaderGivesMinusOneWithoutTheSignal) {
    struct sigaction dfl = {}, previous = {};
    // The default action of SIGPIPE ends the process, so a signal that got through would stop the
    // test run. The previous action is put back further down.
    dfl.sa_handler = SIG_DFL;
    sigaction(SIGPIPE, &dfl, &previous);
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);
    Value written = Call("WritePipe", {MakeInt(fds[1]), NewString("lost")});
    EXPECT_EQ(ValueToInt(written), -1);
    sigset_t pending;
    sigpending(&pending);
    // A signal that was only blocked during the write would still be pending here, so this shows
    // that none is left behind.
    EXPECT_FALSE(sigismember(&pending, SIGPIPE));
    close(fds[1]);
    sigaction(SIGPIPE, &previous, nullptr);
    EXPECT_EQ(ValueToInt(Call("WritePipe", {MakeInt(-1), NewString("x")})), -1);
    EXPECT_EQ(ValueToInt(Call("WritePipe", {MakeInt(fds[1]), NilValue()})), -1);
}

// In a Linux wait status the exit code is in the second byte and the signal in the low seven bits,
// with 0x80 as the core dump flag. So 3 << 8 gives 3 and a plain 15 gives -15, while a low byte of
// 0x7f marks a stopped child and gives 0.
TEST_F(OsModuleTest, ExitStatusesDecodeToCodesAndNegativeSignals) {
    EXPECT_EQ(DecodeExitStatus(3 << 8), 3);
    EXPECT_EQ(DecodeExitStatus(255 << 8), 255);
    EXPECT_EQ(DecodeExitStatus(SIGTERM), -15);
    EXPECT_EQ(DecodeExitStatus(SIGKILL | 0x80), -9) << "a core dump flag does not matter";
    EXPECT_EQ(DecodeExitStatus(0x137f), 0) << "a stopped child is neither";
}

TEST_F(OsModuleTest, KillNeedsTheUnsafePermission) {
    const PermissionBits saved = g_rt.defaultPolicy.permissions;
    g_rt.defaultPolicy.permissions = PERM_LOCAL_IMPORT;
    // Signal 0 is never delivered and only checks that the process exists, so the test can aim at
    // itself.
    Call("Kill", {MakeInt(getpid()), MakeInt(0)});
    EXPECT_EQ(LastRaised(), 14);
    g_rt.defaultPolicy.permissions = PERM_LOCAL_IMPORT | PERM_UNSAFE;
    // Drops the code raised by the refused call, so that the check for no raised codes covers only
    // the two permitted calls.
    test::RaisedCodes().clear();
    EXPECT_EQ(Call("Kill", {MakeInt(getpid()), MakeInt(0)}), VALUE_TRUE);
    // 65 is above the highest Linux signal number, 64, on common machines. A bad number gives
    // false and raises nothing.
    EXPECT_EQ(Call("Kill", {MakeInt(getpid()), MakeInt(65)}), VALUE_FALSE);
    EXPECT_TRUE(test::RaisedCodes().empty());
    // The policy is in the global runtime state, so the saved permissions go back for the tests
    // that follow.
    g_rt.defaultPolicy.permissions = saved;
}

}  // namespace
}  // namespace pelkor
