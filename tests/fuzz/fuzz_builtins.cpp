// libFuzzer target of the standard-library modules: each input names up to
// eight calls, each a builtin module, a member of it and 0..6 arguments drawn
// from a pool of hostile values (extremes of every kind, broken strings,
// nested and typed arrays, objects, blocks, functions, classes, instances,
// fibers, a pointer, plus a string and an int taken from the input and the
// results of the earlier calls).  Calls go through the embedding call of a
// context, so the engine's argument-count and signature checks run before a
// handler, on a host fiber without the unsafe and plug-in permissions.  After
// the calls the fibers and timers they left are pumped a little, then ended.
//
// Input layout: byte 0 is the length L of the fuzz string, bytes 1..L the
// string (its first eight bytes also give the fuzz int), then per call a
// module byte, a member byte, a count byte and one pool index per argument
// (taken among the values of the parameter's kinds when bit 6 of the count
// byte is set).
//
// The process runs in a fresh temporary directory with standard output sent
// to /dev/null.  kDenied lists what is never called: members that end or
// block the process, act on other processes, reach the network by name,
// read the terminal, or delete trees; file-system members are not given an
// absolute path or one with "..", so that nothing outside that directory is
// written.
#include <fcntl.h>
#include <unistd.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "core/log.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/value.h"
#include "host/context.h"
#include "pelkor.h"
#include "stdlib/system/ffi_convert.h"
#include "vm/call.h"
#include "vm/scheduler.h"
#include "vm/vm.h"

namespace {

using pelkor::Value;

// Members never called, by module and name.  "*" denies the whole module.
struct Denied {
    int module;
    const char* name;
};
const Denied kDenied[] = {
    // Other processes, the process itself, the working directory.
    {pelkor::MOD_OS, "Execute"},
    {pelkor::MOD_OS, "ExecuteAsync"},
    {pelkor::MOD_OS, "Exec"},
    {pelkor::MOD_OS, "Spawn"},
    {pelkor::MOD_OS, "RunEx"},
    {pelkor::MOD_OS, "RunExTimeout"},
    {pelkor::MOD_OS, "Kill"},
    {pelkor::MOD_OS, "KillChild"},
    {pelkor::MOD_OS, "Wait"},
    {pelkor::MOD_OS, "WaitTimeout"},
    {pelkor::MOD_OS, "TryWait"},
    {pelkor::MOD_OS, "Chdir"},
    {pelkor::MOD_OS, "Sleep"},
    // Raw descriptors of this process: ClosePipe(2) would close the fuzzer's
    // own standard error, ReadPipe(0) wait on standard input.
    {pelkor::MOD_OS, "ReadPipe"},
    {pelkor::MOD_OS, "WritePipe"},
    {pelkor::MOD_OS, "ClosePipe"},
    {pelkor::MOD_VM, "Exit"},
    {pelkor::MOD_VM, "RaiseSignal"},
    {pelkor::MOD_VM, "OnSignal"},
    // The terminal: input, raw mode.
    {pelkor::MOD_CONSOLE, "ReadLine"},
    {pelkor::MOD_CONSOLE, "ReadChar"},
    {pelkor::MOD_CONSOLE, "ReadInt"},
    {pelkor::MOD_CONSOLE, "ReadFloat"},
    {pelkor::MOD_CONSOLE, "ReadPassword"},
    {pelkor::MOD_CONSOLE, "ReadKey"},
    {pelkor::MOD_CONSOLE, "SetRaw"},
    {pelkor::MOD_CONSOLE, "KeyPressed"},
    {pelkor::MOD_CONSOLE, "TryReadChar"},
    {pelkor::MOD_CONSOLE, "GetCursor"},
    // Whole trees.
    {pelkor::MOD_DIRECTORY, "DeleteAll"},
    {pelkor::MOD_DIRECTORY, "RemoveTree"},
    // Probes of other hosts.
    {pelkor::MOD_NET, "IsReachable"},
    {pelkor::MOD_NET, "IsReachableAsync"},
    // The standard streams (a read of a terminal waits for a key); the ends of
    // a pipe and a listening socket, whose reads and accepts would wait for
    // this very process for ever.
    {pelkor::MOD_STREAM, "Stdin"},
    {pelkor::MOD_STREAM, "Stdout"},
    {pelkor::MOD_STREAM, "Stderr"},
    {pelkor::MOD_STREAM, "Pipe"},
    {pelkor::MOD_STREAM, "Listen"},
    {pelkor::MOD_STREAM, "Accept"},
};

// Members that wait: called only when every int argument is at most a few ms.
const Denied kShortWaits[] = {
    {pelkor::MOD_FIBER, "Sleep"},         {pelkor::MOD_EVENT, "WaitOne"},
    {pelkor::MOD_EVENT, "WaitFor"},       {pelkor::MOD_STREAM, "SetTimeout"},
    {pelkor::MOD_STREAM, "WaitReadable"},
};

// Members whose work grows with int arguments as asked (Argon2's passes and
// memory, 64 MiB by default): called only with every argument given and the
// ints 0..8.
const Denied kSmallWork[] = {
    {pelkor::MOD_CRYPTO, "Argon2"},
};

// Members that look names up: called only with numeric addresses.
const Denied kNumericOnly[] = {
    {pelkor::MOD_NET, "ResolveDNS"},       {pelkor::MOD_NET, "ResolveIPv4"},
    {pelkor::MOD_NET, "ResolveIPv6"},      {pelkor::MOD_NET, "ReverseDNS"},
    {pelkor::MOD_NET, "ResolveDNSAsync"},  {pelkor::MOD_NET, "ResolveIPv4Async"},
    {pelkor::MOD_NET, "ResolveIPv6Async"}, {pelkor::MOD_NET, "ReverseDNSAsync"},
    {pelkor::MOD_STREAM, "Connect"},       {pelkor::MOD_STREAM, "ConnectAsync"},
};

bool Listed(const Denied* table, size_t n, int module, const char* name) {
    for (size_t i = 0; i < n; i++) {
        if (table[i].module == module && std::strcmp(table[i].name, name) == 0) return true;
    }
    return false;
}

// Modules whose string arguments may name files.
bool TouchesFiles(int module) {
    return module == pelkor::MOD_FILE || module == pelkor::MOD_DIRECTORY ||
           module == pelkor::MOD_FILEWATCH || module == pelkor::MOD_STREAM ||
           module == pelkor::MOD_OS || module == pelkor::MOD_VM || module == pelkor::MOD_PATH;
}

std::string Bytes(Value v) {
    pelkor::Cell* c = pelkor::AsCell(v);
    return std::string(pelkor::StringBytes(c), pelkor::StringLength(c));
}

bool Allowed(int module, const char* name, const Value* args, int n) {
    if (Listed(kDenied, std::size(kDenied), module, name)) return false;
    const bool shortWait = Listed(kShortWaits, std::size(kShortWaits), module, name);
    const bool smallWork = Listed(kSmallWork, std::size(kSmallWork), module, name);
    if (smallWork && n < 4) return false;
    const bool numericOnly = Listed(kNumericOnly, std::size(kNumericOnly), module, name);
    for (int i = 0; i < n; i++) {
        const Value v = args[i];
        if (shortWait && pelkor::IsInt(v) && pelkor::ValueToInt(v) > 5) return false;
        if (shortWait && pelkor::IsFloat(v) && !(pelkor::AsCell(v)->payloadA.f <= 5)) return false;
        if (smallWork && pelkor::IsInt(v) && uint64_t(pelkor::ValueToInt(v)) > 8) return false;
        if (!pelkor::IsString(v)) continue;
        const std::string s = Bytes(v);
        if (numericOnly && s.find_first_not_of("0123456789.:") != std::string::npos) return false;
        if (TouchesFiles(module) && module != pelkor::MOD_PATH &&
            (s.empty() ? false : s[0] == '/' || s.find("..") != std::string::npos || s[0] == '~'))
            return false;
    }
    return true;
}

const char kPoolSource[] = R"(
class Shape { var w = 1; fn Constructor() { this.w = 2; } fn Area() { return this.w; } }
class Square : Shape { var side = 3; }
fn Zero() { return 0; }
fn Echo(a) { return a; }
fn Thrower(a, b) { throw (7, "thrown"); }
fn Pool() {
    let shape = new Shape();
    return [Zero, Echo, Thrower, fn(x, y) => x, Shape, Square, shape, new Square(),
            Fiber.New(Zero), Fiber.New(Thrower), [], [[[]], [1, [2, [3]]]], [1, "x", 2.5, nil, 'c'],
            Array.Create(4, 8), Array.Create(3, 4), Array.Create(2, 16), {}, {a: 1, b: {c: [1, 2]}},
            {"": nil, "x": shape}, Array.Create(0, 8), Math.Max, shape.Area, Caught(), Math,
            String.Split];
}
fn Caught() { try { Thrower(1, 2); } catch (e) { return e; } return nil; }
)";

constexpr int kScriptValues = 25;  // what Pool() returns

PelkorContext* g_context = nullptr;
// PELKOR_FUZZ_TRACE set: each call is printed to standard error (pool indexes).
bool g_trace = false;
char g_dir[64];

uint64_t g_pointee[8];

void Setup() {
    if (g_context) return;
    std::strcpy(g_dir, "/tmp/pelkor-fuzz-XXXXXX");
    g_trace = std::getenv("PELKOR_FUZZ_TRACE") != nullptr;
    if (!mkdtemp(g_dir) || chdir(g_dir) != 0) std::abort();
    std::atexit([] {
        std::error_code ec;
        std::filesystem::remove_all(g_dir, ec);
    });
    // Console output goes nowhere; libFuzzer reports on standard error.
    const int null = open("/dev/null", O_WRONLY);
    if (null >= 0) dup2(null, 1);
    pelkor::SetLogQuiet(true);
    PelkorSetLogHandler([](unsigned, const char*, void*) {}, nullptr);
    VmConfig config = {};
    config.installSignals = -1;
    config.ioPool = -1;
    config.jit = -1;
    if (PelkorInitVM(&config) != 0) std::abort();
    ContextOptions options = {};
    options.removePermissions = PELKOR_PERM_UNSAFE | PELKOR_PERM_FFI;
    if (PelkorCreateContext(&options, &g_context) != 0) std::abort();
    if (PelkorLoadSourceText(g_context, kPoolSource, "pool") != 0) std::abort();
}

// Reference counting leaves a cycle of values live: a call given two values
// that can hold references (or one twice) may close one, and then the leak
// check of the input is skipped.  The pool's values and the links between
// them form an undirected graph kept in a union-find; an edge between two
// values already linked may close a cycle.
struct Links {
    std::vector<size_t> parent;
    bool mayCycle = false;
    size_t Root(size_t i) {
        while (parent[i] != i) i = parent[i] = parent[parent[i]];
        return i;
    }
    void Link(size_t a, size_t b) {
        const size_t ra = Root(a), rb = Root(b);
        if (ra == rb) {
            mayCycle = true;
        } else {
            parent[ra] = rb;
        }
    }
};

// Values whose cells can hold references to other values.
bool Holds(Value v) {
    using namespace pelkor;
    if (!IsCellValue(v) || (AsCell(v)->flags & CELL_STATIC)) return false;
    return !IsString(v) && !IsInt(v) && !IsFloat(v) && !IsBlock(v) && !IsPointer(v) && !IsNil(v) &&
           !IsBool(v) && !IsChar(v);
}

// What the scripted pool's values hold of each other (indexes into Pool()):
// instances their classes, Square its base, the fibers their functions, the
// object its instance, the bound method its receiver.
constexpr std::pair<size_t, size_t> kScriptLinks[] = {{6, 4}, {7, 5},  {5, 4}, {8, 0},
                                                      {9, 2}, {18, 6}, {21, 6}};

Value Take(std::vector<Value>& pool, Value v) {
    if (v != pelkor::VALUE_NONE) pool.push_back(v);
    return v;
}

// The pool of one input (every value owned by it).
void BuildPool(std::vector<Value>& pool, const uint8_t* str, size_t len) {
    using namespace pelkor;
    PelkorValue scripted = 0;
    if (PelkorCall(g_context, "Pool", nullptr, 0, &scripted, nullptr, 0) == 0 &&
        IsArray(scripted)) {
        const int n = PelkorArrayLen(scripted);
        if (n != kScriptValues) std::abort();
        for (int i = 0; i < n; i++) Take(pool, PelkorArrayGet(scripted, i));
    }
    PelkorReleaseValue(scripted);
    for (int64_t n : {int64_t(0), int64_t(1), int64_t(-1), int64_t(2), int64_t(7), int64_t(255),
                      int64_t(256), int64_t(65536), int64_t(1) << 31, int64_t(1) << 32,
                      int64_t(1) << 53, INT64_MIN, INT64_MAX, INT64_MIN + 1, int64_t(-4096)})
        Take(pool, MakeInt(n));
    for (double d : {0.0, -0.0, 0.5, -1.5, 1e308, -1e308, 4.9e-324, double(NAN), double(INFINITY),
                     -double(INFINITY), 9.3e18, -9.3e18, 4294967296.5})
        Take(pool, MakeFloat(d));
    pool.push_back(NilValue());
    pool.push_back(MakeBool(true));
    pool.push_back(MakeBool(false));
    pool.push_back(MakeChar(0));
    pool.push_back(MakeChar(0x10FFFF));
    pool.push_back(MakeChar(0xD800));
    const std::string longText(70000, 'a');
    const char* texts[] = {"",     "x",       "0",         "-1",  "1e999",      "a.b",
                           "[1,2", "{\"a\":", "(((",       "*",   "%s%n%d",     "\xF0\x9F\x98\x80",
                           ".",    "/",       "127.0.0.1", "::1", "10.0.0.0/8", "a b\tc\n",
                           "\\",   "${}"};
    for (const char* t : texts) Take(pool, NewStringLazyHash(t, uint32_t(std::strlen(t))));
    Take(pool, NewStringLazyHash(longText.data(), uint32_t(longText.size())));
    Take(pool, NewStringLazyHash("a\0b\0", 4));
    Take(pool, NewStringLazyHash("\xFF\xFE\xC0\x80\xED\xA0\x80\xE2\x82", 9));
    Take(pool, NewStringLazyHash(reinterpret_cast<const char*>(str), uint32_t(len)));
    int64_t fuzzInt = 0;
    std::memcpy(&fuzzInt, str, len < 8 ? len : 8);
    Take(pool, MakeInt(fuzzInt));
    Take(pool, MakeFloat(double(fuzzInt) / 3.0));
    Take(pool, NewBlock(0, 1));
    Take(pool, NewBlock(1, 1));
    Take(pool, NewBlock(3, 4));
    Take(pool, NewBlock(65536, 1));
    Take(pool, NewIntArray(3));
    Take(pool, NewFloatArray(2));
    Take(pool, NewObject());
    Take(pool, NewPointerValue(g_pointee, sizeof g_pointee));
    Take(pool, NewPointerValue(nullptr, 0));
}

}  // namespace

namespace {

// A call of a builtin member with one argument, its result dropped.
void CallMember(int module, const char* name, Value arg) {
    const int member = pelkor::FindBuiltinMember(module, name);
    if (member < 0) std::abort();
    PelkorValue result = 0;
    PelkorCallValue(g_context, pelkor::BuiltinMemberValue(uint32_t(module), uint32_t(member)),
                    reinterpret_cast<const PelkorValue*>(&arg), 1, &result, nullptr, 0);
    PelkorReleaseValue(result);
}

// Runs the calls of one input; false when they may have closed a cycle.
bool RunInput(const uint8_t* data, size_t size) {
    using namespace pelkor;
    size_t len = data[0];
    if (len > size - 1) len = size - 1;
    std::vector<Value> pool;
    BuildPool(pool, data + 1, len);
    const size_t fixed = pool.size();
    Links links;
    for (size_t i = 0; i < fixed + 8; i++) links.parent.push_back(i);
    for (auto [a, b] : kScriptLinks) links.Link(a, b);
    size_t at = 1 + len;
    for (int call = 0; call < 8 && at + 3 <= size; call++) {
        const int module = data[at] % int(g_builtinModuleCount);
        const BuiltinModule* m = g_builtinModules[module];
        const uint8_t memberByte = data[at + 1], countByte = data[at + 2];
        at += 3;
        if (!m || m->memberCount == 0) continue;
        const int member = int(memberByte % m->memberCount);
        const BuiltinMember& b = m->members[member];
        if (b.type != TYPE_BUILTIN) continue;
        // Mostly counts the member takes, so that the handlers run; now and
        // then any count, so that the count checks are tried.
        int n;
        if (countByte & 0x80) {
            n = countByte % 7;
        } else {
            const int spread = b.optional == ARGS_VARIADIC ? 7 : b.optional + 1;
            n = b.required + countByte % spread;
            if (n > 6) n = 6;
        }
        Value args[6];
        size_t picked[6];
        // Bit 6 of the count byte: each argument is drawn from the values its
        // parameter mask takes, so that the handler's body runs more often.
        const bool matching = (countByte & 0x40) && b.signature;
        for (int i = 0; i < n; i++) {
            const uint8_t index = at < size ? data[at++] : 0;
            picked[i] = index % pool.size();
            const uint32_t mask = matching ? b.signature->args[i] : 0;
            if (mask != 0 && mask != uint32_t(TYPE_ANY)) {
                size_t fits[256];
                size_t count = 0;
                for (size_t j = 0; j < pool.size() && count < 256; j++)
                    if (KindOf(pool[j]) & mask) fits[count++] = j;
                if (count > 0) picked[i] = fits[index % count];
            }
            args[i] = pool[picked[i]];
        }
        if (!Allowed(module, m->memberNames[member], args, n)) continue;
        size_t holders[6];
        int held = 0;
        for (int i = 0; i < n; i++) {
            if (Holds(args[i])) holders[held++] = picked[i];
        }
        for (int i = 1; i < held; i++) links.Link(holders[0], holders[i]);
        if (g_trace) {
            std::fprintf(stderr, "call %s.%s(", m->name, m->memberNames[member]);
            for (int i = 0; i < n; i++) std::fprintf(stderr, "%s#%zu", i ? ", " : "", picked[i]);
            std::fprintf(stderr, ")\n");
        }
        PelkorValue result = 0;
        char error[256];
        PelkorCallValue(g_context, BuiltinMemberValue(uint32_t(module), uint32_t(member)),
                        reinterpret_cast<const PelkorValue*>(args), n, &result, error,
                        sizeof error);
        // The pool holds a reference to each of its values: a call that freed
        // one released a reference it did not own.
        for (size_t i = 0; i < pool.size(); i++) {
            if (!IsCellValue(pool[i]) || (AsCell(pool[i])->flags & CELL_STATIC)) continue;
            if (!(AsCell(pool[i])->flags & CELL_LIVE) || AsCell(pool[i])->refCount <= 0) {
                std::fprintf(stderr, "pool value #%zu freed by %s.%s\n", i, m->name,
                             m->memberNames[member]);
                std::abort();
            }
        }
        // Later calls may take the result; the pool's fixed part stays.
        if (result && pool.size() < fixed + 8) {
            for (int i = 0; i < held && Holds(result); i++) links.Link(pool.size(), holders[i]);
            pool.push_back(result);
        } else {
            ReleaseValue(result);
        }
    }
    for (Value v : pool) ReleaseValue(v);
    pool.clear();
    // What the calls left behind: a few slices, then the rest is ended.
    for (int i = 0; i < 4 && PelkorHasWork(g_context); i++) PelkorPump(g_context, 16);
    auto* c = reinterpret_cast<pelkor::PelkorContext*>(g_context);
    CancelContextWork(c, c->globals);
    // Timers and watches whose callback is a builtin belong to no scope: they
    // are ended through their modules, as are the events reserved.
    std::vector<uint32_t> timers;
    if (g_rt.currentScheduler) {
        for (const TimerSlot& t : g_rt.currentScheduler->timers)
            if (t.active) timers.push_back(t.id);
    }
    for (uint32_t id : timers) CallMember(MOD_TIMERS, "Cancel", MakeInt(id));
    for (int id = 0; id < 64; id++) {
        CallMember(MOD_FILEWATCH, "Close", MakeInt(id));
        CallMember(MOD_EVENT, "Free", MakeInt(id));
    }
    // The files the calls made go, so that the next input starts as this one did.
    std::error_code ec;
    std::filesystem::permissions(g_dir, std::filesystem::perms::owner_all, ec);
    for (const auto& entry : std::filesystem::directory_iterator(g_dir, ec)) {
        std::filesystem::permissions(entry.path(), std::filesystem::perms::owner_all, ec);
        std::filesystem::remove_all(entry.path(), ec);
    }
    // Deferred frees run now, so that a fault in them shows with its input.
    FlushFreeLists();
    return !links.mayCycle;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    if (size == 0) return 0;
    // Cells still live after an input may sit in a cache that fills once; a
    // second run of the same input that again leaves more is a leak.
    const int32_t before = pelkor::g_allocator->liveCells;
    const bool acyclic = RunInput(data, size);
    const int32_t after = pelkor::g_allocator->liveCells;
    if (g_trace)
        std::fprintf(stderr, "live cells %d -> %d%s\n", before, after,
                     acyclic ? "" : " (may cycle)");
    if (acyclic && after > before) {
        RunInput(data, size);
        const int32_t again = pelkor::g_allocator->liveCells;
        if (again > after) {
            std::fprintf(stderr, "leak: %d cells stay live after each run of the input\n",
                         again - after);
            std::abort();
        }
    }
    return 0;
}
