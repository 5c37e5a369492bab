// Registries of builtin modules (constant tables of the standard library) and of
// host modules (registered by the embedding host at run time): record formats
// and lookups by name, index and name hash.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/value.h"

namespace pelkor {

constexpr int MAX_INDEXED_MODULES = 64;
constexpr uint8_t ARGS_VARIADIC = 64;
constexpr int MAX_HOST_FUNCTIONS = 255;

// The one list of builtin modules, in id order: X(ID, Name).  The id enum, the
// name table, the module records, their placeholders and the registry table
// are all generated from it.
// clang-format off
#define PELKOR_BUILTIN_MODULES(X) \
    X(OBJECT, Object) \
    X(VM, VM) \
    X(ARRAY, Array) \
    X(HASH, Hash) \
    X(JSON, Json) \
    X(MATH, Math) \
    X(NET, Net) \
    X(STRING, String) \
    X(STREAM, Stream) \
    X(TIMERS, Timers) \
    X(CONSOLE, Console) \
    X(DEBUG, Debug) \
    X(FILE, File) \
    X(PATH, Path) \
    X(DIRECTORY, Directory) \
    X(TIME, Time) \
    X(OS, Os) \
    X(BUFFER, Buffer) \
    X(REGEX, Regex) \
    X(FIBER, Fiber) \
    X(SCHEDULER, Scheduler) \
    X(COLLECTIONS, Collections) \
    X(MEMORY, Memory) \
    X(EVENT, Event) \
    X(CRYPTO, Crypto) \
    X(CONVERT, Convert) \
    X(CLASS, Class) \
    X(FFI, Ffi) \
    X(FILEWATCH, FileWatch) \
    X(TYPE, Type) \
    X(CHAR, Char) \
    X(RANDOM, Random)
// clang-format on

// BuiltinModuleId: a module's index in the table, and its bit in a module-disable mask.
enum BuiltinModuleId : int {
#define PELKOR_MODULE_ID(id, name) MOD_##id,
    PELKOR_BUILTIN_MODULES(PELKOR_MODULE_ID)
#undef PELKOR_MODULE_ID
};

#define PELKOR_MODULE_ONE(id, name) +1
constexpr int BUILTIN_MODULE_COUNT = 0 PELKOR_BUILTIN_MODULES(PELKOR_MODULE_ONE);
#undef PELKOR_MODULE_ONE
static_assert(BUILTIN_MODULE_COUNT == 32);

// Script-visible module names by id.
constexpr const char* kBuiltinModuleNames[BUILTIN_MODULE_COUNT] = {
#define PELKOR_MODULE_NAME(id, name) #name,
    PELKOR_BUILTIN_MODULES(PELKOR_MODULE_NAME)
#undef PELKOR_MODULE_NAME
};

// Member flags, beside CELL_STATIC.
enum BuiltinMemberFlags : uint32_t {
    MEMBER_PURE = 0x80,            // deterministic, no side effects
    MEMBER_OBJECT_RESULT = 0x100,  // returns a fresh String, Block or Array
    MEMBER_JIT_CALLABLE = 0x200,   // callable straight from native code although not pure
};

// The calling convention of builtin and host functions: borrowed arguments in,
// one owned Value out (NULL pushes nothing); errors are raised on the fiber.
using BuiltinHandler = Value (*)(Value* args, int count);

// A member's first payload word: the handler of a function, or a constant's payload.
union BuiltinMemberHandler {
    BuiltinHandler fn;
    int64_t i;
    double f;
    const void* p;
};

// One member record, laid out as a static Cell so that its address is a Value.
struct BuiltinMember {
    uint32_t flags;    // CELL_STATIC plus BuiltinMemberFlags
    int32_t count;     // never counted
    uint32_t type;     // Type.BuiltinFunction, or a constant's kind
    uint8_t required;  // required arguments
    uint8_t optional;  // optional arguments; ARGS_VARIADIC: any number more
    uint16_t zero;
    BuiltinMemberHandler handler;       // BuiltinHandler; a constant's payload
    const BuiltinSignature* signature;  // a constant's second payload word
};
static_assert(sizeof(BuiltinMember) == sizeof(Cell));

// Table builders for the module files.
constexpr BuiltinMember BuiltinFn(BuiltinHandler h, uint8_t required, uint8_t optional,
                                  const BuiltinSignature& sig, uint32_t flags = 0) {
    return {CELL_STATIC | flags, 0, TYPE_BUILTIN, required, optional, 0, {.fn = h}, &sig};
}
constexpr BuiltinMember BuiltinIntConstant(int64_t n) {
    return {CELL_STATIC, 0, TYPE_INT, 0, 0, 0, {.i = n}, nullptr};
}
constexpr BuiltinMember BuiltinFloatConstant(double d) {
    return {CELL_STATIC, 0, TYPE_FLOAT, 0, 0, 0, {.f = d}, nullptr};
}

struct BuiltinModule {
    const char* name;
    const BuiltinMember* members;
    const char* const* memberNames;
    uint64_t memberCount;
};

// The table the registry reads: 32 module pointers in id order.  Each module's
// own file provides its records; tests may point this at small tables.
extern const BuiltinModule* const* g_builtinModules;
extern uint32_t g_builtinModuleCount;
extern const BuiltinModule* const kBuiltinModuleTable[BUILTIN_MODULE_COUNT];

// Each module's record.  A module whose table has not been written yet has a
// placeholder (no members, weak) that its own file's record replaces at link time.
#define PELKOR_MODULE_RECORD(id, name) extern const BuiltinModule k##name##Module;
PELKOR_BUILTIN_MODULES(PELKOR_MODULE_RECORD)
#undef PELKOR_MODULE_RECORD

// A module file writes its members as rows of name and record, so that the
// member table and the name table the registry reads cannot drift apart:
//
//   constexpr BuiltinMemberRow kRows[] = {{"Write", BuiltinFn(...)}, ...};
//   constexpr auto kTable = MakeBuiltinMemberTable(kRows);
//   const BuiltinModule kConsoleModule = MakeBuiltinModule(MOD_CONSOLE, kTable);
struct BuiltinMemberRow {
    const char* name;
    BuiltinMember member;
};

template <size_t N>
struct BuiltinMemberTable {
    BuiltinMember members[N];
    const char* names[N];
};

template <size_t N>
constexpr BuiltinMemberTable<N> MakeBuiltinMemberTable(const BuiltinMemberRow (&rows)[N]) {
    BuiltinMemberTable<N> table{};
    for (size_t i = 0; i < N; i++) {
        table.members[i] = rows[i].member;
        table.names[i] = rows[i].name;
    }
    return table;
}

template <size_t N>
constexpr BuiltinModule MakeBuiltinModule(BuiltinModuleId id, const BuiltinMemberTable<N>& table) {
    return {kBuiltinModuleNames[id], table.members, table.names, N};
}

int FindBuiltinModule(const char* name);
int FindBuiltinMember(int moduleId, const char* name);
int LookupBuiltinMemberByHash(int moduleId, uint64_t nameHash);
struct BuiltinMemberIndexEntry {
    uint64_t hash;
    int32_t member;  // -1 empty
    int32_t pad;
};
const BuiltinMemberIndexEntry* BuildBuiltinMemberIndex(int moduleId);
// Frees the member indexes (for tests that swap tables).
void ResetBuiltinMemberIndexes();
const char* GetBuiltinName(Value builtin);

// What the host passes for each function (an external layout).
struct HostFunctionEntry {
    const char* name;  // non-empty
    BuiltinHandler function;
    int32_t returnKind;     // TypeMask, 0 any
    int32_t paramKinds[6];  // 0 any
    uint8_t required;
    uint8_t optional;
    uint32_t flags;  // only MEMBER_PURE and MEMBER_JIT_CALLABLE are taken
};
static_assert(offsetof(HostFunctionEntry, function) == 8);
static_assert(offsetof(HostFunctionEntry, returnKind) == 16);
static_assert(offsetof(HostFunctionEntry, paramKinds) == 20);
static_assert(offsetof(HostFunctionEntry, required) == 44);
static_assert(offsetof(HostFunctionEntry, optional) == 45);
static_assert(offsetof(HostFunctionEntry, flags) == 48);
static_assert(sizeof(HostFunctionEntry) == 56);

struct HostModule {
    HostModule* next;          // older module
    char* name;                // owned copy
    uint32_t nameHash;         // low 32 bits of HashName(name)
    int32_t functionCount;     // 1..255
    BuiltinMember* functions;  // function records
    char** functionNames;      // owned copies
    uint32_t* functionHashes;  // low 32 bits of HashName
    BuiltinSignature* kinds;   // return kind, six parameter kinds, 0
};

// 0 success, -1 invalid, -2 duplicate, -3 hash collision; nothing changes on failure.
int RegisterHostModule(const char* name, const HostFunctionEntry* entries, int count);
HostModule* GetHostModuleList();
int GetHostModuleCount();
HostModule* FindHostModuleByName(const char* name);
HostModule* FindHostModuleByHash(uint32_t hash);
int FindHostFunctionIndex(const HostModule* module, const char* name);
Value FindHostFunctionByHash(const HostModule* module, uint32_t hash);
void FreeHostModules();

}  // namespace pelkor
