// The Os module: the process environment (variables, script arguments, ids,
// the working directory, the temporary directory), sleeping the VM thread,
// signals, and the member table.  Shell commands are in os_execute.cpp, child
// processes and pipes in os_process.cpp.
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "stdlib/data/unsafe_permission.h"
#include "stdlib/system/os_execute.h"
#include "stdlib/system/os_process.h"
#include "stdlib/system/path.h"
#include "vm/reactor.h"
#include "vm/vm.h"

// The functions here share one shape: they take the argument array and its count and return a
// Value. Arguments they cannot use, and system calls that fail, give nil or false, and only
// Os.Kill without its permission raises an error. They work on state of the whole process, namely
// the environment, the working directory and the script arguments in g_rt. The rows at the end
// pair each member name with its function, argument counts and signature, and kOsModule hands that
// table on under MOD_OS.
extern char** environ;

namespace pelkor {

namespace {

// A String's text, or NULL for any other value and for a String holding a NUL
// byte, which the system would read as a shorter name.
const char* TextOf(Value v) {
    // IsString is tested first, so the cell is read only for a String. The callers here use the
    // pointer during the call and never free it.
    return IsString(v) && !HoldsNul(v) ? StringBytes(AsCell(v)) : nullptr;
}

// An unset variable and an unusable name both give nil, while a variable set to nothing gives an
// empty String.
Value OsGetenv(Value* args, int) {
    const char* name = TextOf(args[0]);
    const char* value = name ? std::getenv(name) : nullptr;
    return value ? NewString(value) : NilValue();
}

Value OsSetenv(Value* args, int) {
    const char* name = TextOf(args[0]);
    const char* value = TextOf(args[1]);
    if (!name || !value) return VALUE_FALSE;
    // The 1 replaces an existing value. setenv itself refuses an empty name or one containing '=',
    // which then gives false.
    return MakeBool(setenv(name, value, 1) == 0);
}

Value OsGetEnvAll(Value*, int) {
    Value all = NewObject();
    // environ itself can be NULL, for instance after clearenv, hence the test of entry before it
    // is read.
    for (char** entry = environ; entry && *entry; entry++) {
        const char* text = *entry;
        const char* equals = std::strchr(text, '=');
        // The first '=' ends the name, so "A=b=c" gives the name "A" (length 1) and the value
        // "b=c". An entry without '=' is all name, with an empty value.
        const size_t nameLength = equals ? size_t(equals - text) : std::strlen(text);
        // HashName gets a pointer and no length, so the name needs its own copy ending in a NUL;
        // in the entry it runs on into '=' and the value.
        char* name = DupCStringN(text, nameLength);
        // When memory runs out, the variables gathered so far are still returned.
        if (!name) break;
        SetMemberByHash(all, HashName(name), NewString(equals ? equals + 1 : ""));
        std::free(name);
    }
    return all;
}

Value OsName(Value*, int) { return NewString("Linux"); }
Value OsArch(Value*, int) { return NewString(GetArchName()); }
Value OsBits(Value*, int) { return MakeInt(64); }

Value OsArgs(Value*, int) {
    const int n = g_rt.scriptArgs ? g_rt.scriptArgCount : 0;
    // A negative count must not reach the cast, where -1 would become 4294967295; it gives an
    // empty array.
    Value list = NewArray(uint32_t(n > 0 ? n : 0));
    for (int i = 0; i < n; i++)
        AppendToArray(list, NewString(g_rt.scriptArgs[i] ? g_rt.scriptArgs[i] : ""), 0);
    return list;
}

Value OsGetArgValue(Value* args, int count) {
    const char* name = TextOf(args[0]);
    const int n = g_rt.scriptArgs ? g_rt.scriptArgCount : 0;
    // An unusable name skips the search and goes straight to the default.
    for (int i = 0; name && i < n; i++) {
        const char* arg = g_rt.scriptArgs[i];
        // The name may stand anywhere in the argument, so "port" and "--port" both find
        // "--port=80" and give "80". A match without '=' is passed over and the search goes on.
        if (!arg || !std::strstr(arg, name)) continue;
        if (const char* equals = std::strchr(arg, '=')) return NewString(equals + 1);
    }
    if (count < 2) return NilValue();
    // The default is still held by the argument array, so returning it takes a reference of its
    // own.
    RetainValue(args[1]);
    return args[1];
}

Value OsTempDir(Value*, int) { return NewString(GetTempDir()); }

Value OsSleep(Value* args, int) {
    SleepMs(double(ValueToInt(args[0])));
    return VALUE_TRUE;
}

Value OsPid(Value*, int) { return MakeInt(getpid()); }
Value OsPpid(Value*, int) { return MakeInt(getppid()); }
Value OsUid(Value*, int) { return MakeInt(getuid()); }
Value OsGid(Value*, int) { return MakeInt(getgid()); }
// This tests the real user id, not the effective one: a set-user-ID root program started by user
// 1000 gives false.
Value OsIsRoot(Value*, int) { return MakeBool(getuid() == 0); }

Value OsGetCwd(Value*, int) {
    // getcwd fails when the path and its NUL do not fit in 4096 bytes, and the result is then nil.
    char buffer[4096];
    return getcwd(buffer, sizeof buffer) ? NewString(buffer) : NilValue();
}

// The working directory belongs to the process, so a change also moves relative paths used on
// other threads.
Value OsChdir(Value* args, int) {
    const char* path = TextOf(args[0]);
    return MakeBool(path && chdir(path) == 0);
}

// Any process, any signal: only with the unsafe permission.  The message says
// what is refused; the code's own text speaks of memory access.
Value OsKill(Value* args, int) {
    if (!HasUnsafePermission()) {
        ThrowError(ERR_UNSAFE_OPERATION,
                   "Os.Kill sends signals to any process and needs the unsafe permission. Use "
                   "--unsafe to allow.");
        return NilValue();
    }
    const int64_t pid = ValueToInt(args[0]);
    const int64_t sig = ValueToInt(args[1]);
    // The range is checked before the cast to pid_t, which would cut 4294967297 down to 1. Zero
    // and negative ids pass and address process groups, or with -1 every process that may be
    // signalled. Signal 0 sends nothing and only tests whether the target can be signalled.
    if (!IsInt(args[0]) || !IsInt(args[1]) || pid < INT_MIN || pid > INT_MAX || sig < 0 ||
        sig > SIGRTMAX)
        return VALUE_FALSE;
    return MakeBool(kill(pid_t(pid), int(sig)) == 0);
}

// Short names keep the signatures to one line each: the result type, then six parameter slots,
// with 0 in the unused ones.
constexpr uint32_t STR = TYPE_STRING, IN = TYPE_INT, BO = TYPE_BOOL, OB = TYPE_OBJECT,
                   AR = TYPE_ARRAY, NI = TYPE_NIL, FB = TYPE_FIBER, ANY = TYPE_ANY;
constexpr BuiltinSignature SigCommand = {STR, {STR, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigCommandAsync = {FB, {STR, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTextOfText = {STR, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSetenv = {BO, {STR, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigObject = {OB, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigText = {STR, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigInt = {IN, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigArray = {AR, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigArgValue = {STR, {STR, ANY, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBoolOfInt = {BO, {IN, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBool = {BO, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigBoolOfText = {BO, {STR, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSignal = {BO, {IN, IN, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigWait = {IN, {IN, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigTryWait = {OB, {IN, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigWaitTimeout = {OB, {IN, IN, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigExec = {NI, {STR, AR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigRun = {OB, {STR, AR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigReadPipe = {STR, {IN, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigWritePipe = {IN, {IN, STR, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigRunTimeout = {OB, {STR, IN, AR, 0, 0, 0}, 0};

// The two numbers are the required and the optional arguments. Functions read required arguments
// without testing the count, so the first number must cover each such read; OsGetArgValue has 1
// and 1 and tests the count before it touches args[1].
constexpr BuiltinMemberRow kOsRows[] = {
    {"Execute", BuiltinFn(OsExecute, 1, 1, SigCommand)},
    {"ExecuteAsync", BuiltinFn(OsExecuteAsync, 1, 1, SigCommandAsync)},
    {"Getenv", BuiltinFn(OsGetenv, 1, 0, SigTextOfText)},
    {"Setenv", BuiltinFn(OsSetenv, 2, 0, SigSetenv)},
    {"GetEnvAll", BuiltinFn(OsGetEnvAll, 0, 0, SigObject)},
    {"Name", BuiltinFn(OsName, 0, 0, SigText)},
    {"Arch", BuiltinFn(OsArch, 0, 0, SigText)},
    {"Bits", BuiltinFn(OsBits, 0, 0, SigInt)},
    {"Args", BuiltinFn(OsArgs, 0, 0, SigArray)},
    {"GetArgValue", BuiltinFn(OsGetArgValue, 1, 1, SigArgValue)},
    {"TempDir", BuiltinFn(OsTempDir, 0, 0, SigText)},
    {"Sleep", BuiltinFn(OsSleep, 1, 0, SigBoolOfInt)},
    {"Pid", BuiltinFn(OsPid, 0, 0, SigInt)},
    {"Ppid", BuiltinFn(OsPpid, 0, 0, SigInt)},
    {"Uid", BuiltinFn(OsUid, 0, 0, SigInt)},
    {"Gid", BuiltinFn(OsGid, 0, 0, SigInt)},
    {"IsRoot", BuiltinFn(OsIsRoot, 0, 0, SigBool)},
    {"GetCwd", BuiltinFn(OsGetCwd, 0, 0, SigText)},
    {"Chdir", BuiltinFn(OsChdir, 1, 0, SigBoolOfText)},
    {"Kill", BuiltinFn(OsKill, 2, 0, SigSignal)},
    {"KillChild", BuiltinFn(OsKillChild, 2, 0, SigSignal)},
    {"IsAlive", BuiltinFn(OsIsAlive, 1, 0, SigBoolOfInt)},
    {"Wait", BuiltinFn(OsWait, 1, 0, SigWait)},
    {"TryWait", BuiltinFn(OsTryWait, 1, 0, SigTryWait)},
    {"WaitTimeout", BuiltinFn(OsWaitTimeout, 2, 0, SigWaitTimeout)},
    {"Exec", BuiltinFn(OsExec, 1, 1, SigExec)},
    {"Spawn", BuiltinFn(OsSpawn, 1, 1, SigRun)},
    {"ReadPipe", BuiltinFn(OsReadPipe, 1, 0, SigReadPipe)},
    {"WritePipe", BuiltinFn(OsWritePipe, 2, 0, SigWritePipe)},
    {"ClosePipe", BuiltinFn(OsClosePipe, 1, 0, SigBoolOfInt)},
    {"RunEx", BuiltinFn(OsRunEx, 1, 1, SigRun)},
    {"RunExTimeout", BuiltinFn(OsRunExTimeout, 2, 1, SigRunTimeout)},
};
constexpr auto kOsTable = MakeBuiltinMemberTable(kOsRows);

}  // namespace

// A const at namespace scope is private to its source file by default; extern makes this one
// visible to the rest of the program.
extern const BuiltinModule kOsModule = MakeBuiltinModule(MOD_OS, kOsTable);

}  // namespace pelkor
