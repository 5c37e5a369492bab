// Registries of builtin modules (constant tables of the standard library) and of
// host modules (registered by the embedding host at run time): record formats
// and lookups by name, index and name hash.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

constexpr int BUILTIN_MODULE_COUNT = 32;
constexpr int MAX_INDEXED_MODULES = 64;
constexpr uint8_t ARGS_VARIADIC = 64;
constexpr int MAX_HOST_FUNCTIONS = 255;

// BuiltinModuleId: a module's index in the table, and its bit in a module-disable mask.
enum BuiltinModuleId : int {
    MOD_OBJECT = 0, MOD_VM, MOD_ARRAY, MOD_HASH, MOD_JSON, MOD_MATH, MOD_NET, MOD_STRING,
    MOD_STREAM, MOD_TIMERS, MOD_CONSOLE, MOD_DEBUG, MOD_FILE, MOD_PATH, MOD_DIRECTORY, MOD_TIME,
    MOD_OS, MOD_BUFFER, MOD_REGEX, MOD_FIBER, MOD_SCHEDULER, MOD_COLLECTIONS, MOD_MEMORY,
    MOD_EVENT, MOD_CRYPTO, MOD_CONVERT, MOD_CLASS, MOD_FFI, MOD_FILEWATCH, MOD_TYPE, MOD_CHAR,
    MOD_RANDOM,
};

// Member flags, beside CELL_STATIC.
enum BuiltinMemberFlags : uint32_t {
    MEMBER_PURE = 0x80,           // deterministic, no side effects
    MEMBER_OBJECT_RESULT = 0x100, // returns a fresh String, Block or Array
    MEMBER_JIT_CALLABLE = 0x200,  // callable straight from native code although not pure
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
    uint32_t flags;     // CELL_STATIC plus BuiltinMemberFlags
    int32_t count;      // never counted
    uint32_t type;      // Type.BuiltinFunction, or a constant's kind
    uint8_t required;   // required arguments
    uint8_t optional;   // optional arguments; ARGS_VARIADIC: any number more
    uint16_t zero;
    BuiltinMemberHandler handler;         // BuiltinHandler; a constant's payload
    const BuiltinSignature* signature;    // a constant's second payload word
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
extern const BuiltinModule kObjectModule, kVmModule, kArrayModule, kHashModule, kJsonModule,
    kMathModule, kNetModule, kStringModule, kStreamModule, kTimersModule, kConsoleModule,
    kDebugModule, kFileModule, kPathModule, kDirectoryModule, kTimeModule, kOsModule,
    kBufferModule, kRegexModule, kFiberModule, kSchedulerModule, kCollectionsModule,
    kMemoryModule, kEventModule, kCryptoModule, kConvertModule, kClassModule, kFfiModule,
    kFileWatchModule, kTypeModule, kCharModule, kRandomModule;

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
    const char* name;         // non-empty
    BuiltinHandler function;
    int32_t returnKind;       // TypeMask, 0 any
    int32_t paramKinds[6];    // 0 any
    uint8_t required;
    uint8_t optional;
    uint32_t flags;           // only MEMBER_PURE and MEMBER_JIT_CALLABLE are taken
};
static_assert(offsetof(HostFunctionEntry, function) == 8);
static_assert(offsetof(HostFunctionEntry, returnKind) == 16);
static_assert(offsetof(HostFunctionEntry, paramKinds) == 20);
static_assert(offsetof(HostFunctionEntry, required) == 44);
static_assert(offsetof(HostFunctionEntry, optional) == 45);
static_assert(offsetof(HostFunctionEntry, flags) == 48);
static_assert(sizeof(HostFunctionEntry) == 56);

struct HostModule {
    HostModule* next;             // older module
    char* name;                   // owned copy
    uint32_t nameHash;            // low 32 bits of HashName(name)
    int32_t functionCount;        // 1..255
    BuiltinMember* functions;     // function records
    char** functionNames;         // owned copies
    uint32_t* functionHashes;     // low 32 bits of HashName
    BuiltinSignature* kinds;      // return kind, six parameter kinds, 0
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
