// The record behind a Module value and the cache of loaded modules held by the
// Vm: module values under their name and version, walked in insertion order.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct HashMap;
struct Scope;
struct VersionRequest;

struct ModuleRecord {
    Scope* ns;         // the module's namespace (owned); NULL while deferred
    char* name;        // owned; a remote module is named by its whole URL
    uint32_t version;  // packed
    HashMap* exports;  // the namespace's export table (owned by the namespace)
    char digest[65];   // SHA-256 of the module's bytes in lowercase hex; "" when not known
    char* path;        // file of a deferred library module (owned), else NULL
    uint8_t loaded;    // 0 deferred, 1 loaded
};

// A new record with a copy of name (and of path when given); NULL when memory runs out.
ModuleRecord* NewModuleRecord(const char* name, uint32_t version, const char* path);
void FreeModuleRecord(ModuleRecord* record);
// The record of a Module value, else NULL.
ModuleRecord* ModuleRecordOf(Value module);
// The new record's namespace, exports, digest and loaded flag move into into;
// from is freed.
void AdoptLoadedModule(ModuleRecord* into, ModuleRecord* from);

// The Module cell's finaliser and the hooks the engine reads modules through.
void FinalizeModuleCell(Cell* cell);
const char* ModuleNameForPrint(Value module);
HashMap* ModuleExportsOf(Value module);
const char* ModuleDigestOf(Value module);

// FNV-1a-64 of the name, XOR the version times 0x9E3779B1.
uint64_t ModuleCacheKey(const char* name, uint32_t version);
// Wraps the record in a Module value and puts it in the current Vm's cache
// (made on first use), replacing an entry of the same name and version.  The
// value, with one more reference when retain is set; NULL when it could not be
// stored (the record is freed then).
Value CacheModule(const char* name, uint32_t version, ModuleRecord* record, int retain);
// The first cached module, in insertion order, named exactly name whose
// version satisfies the request; NULL when none (or there is no cache).
Value FirstCachedModule(const char* name, const VersionRequest& request);
// Whether a module of exactly this name and version is cached.
bool IsModuleCached(const char* name, uint32_t version);

// Whether the pin (NULL or "" means none; a leading "sha256:" in any case is
// dropped) names this hex digest, ignoring case.
bool PinGiven(const char* pin);
const char* PinDigest(const char* pin);
bool PinMatches(const char* pin, const char* digest);
// The SHA-256 of bytes as 64 lowercase hex digits and a NUL.
void HexDigestOf(const uint8_t* bytes, uint64_t size, char out[65]);

}  // namespace pelkor
