// Module records, the Module value's finaliser and the module cache.
#include "host/module_record.h"

#include <strings.h>

#include <cstdlib>
#include <cstring>

#include "core/hashmap.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/sysmem.h"
#include "crypto/sha256.h"
#include "host/module_version.h"
#include "vm/vm.h"

namespace pelkor {

// Builds the record in deferred form: ns, exports, digest and loaded are not set here, so the code
// counts on AllocMemory handing back cleared memory. A NULL name is stored as "", while a NULL
// path stays NULL.
ModuleRecord* NewModuleRecord(const char* name, uint32_t version, const char* path) {
    auto* r = static_cast<ModuleRecord*>(AllocMemory(sizeof(ModuleRecord)));
    if (!r) return nullptr;
    r->name = DupCString(name ? name : "");
    r->path = path ? DupCString(path) : nullptr;
    if (!r->name || (path && !r->path)) {
        FreeModuleRecord(r);
        return nullptr;
    }
    r->version = version;
    return r;
}

// Accepts NULL, so failure paths can pass on whatever they hold. The namespace is detached from
// the record before it is released, so nothing that runs during the release can reach it through
// r. exports belongs to the namespace and is only cleared.
void FreeModuleRecord(ModuleRecord* r) {
    if (!r) return;
    Scope* ns = r->ns;
    r->ns = nullptr;
    r->exports = nullptr;
    ReleaseScope(ns);
    std::free(r->name);
    std::free(r->path);
    std::free(r);
}

ModuleRecord* ModuleRecordOf(Value module) {
    return IsModule(module) ? static_cast<ModuleRecord*>(AsCell(module)->payloadB.p) : nullptr;
}

// Fills a deferred record in place, so Module values that already point at into see the loaded
// namespace without being replaced. The name, version and path of into stay as they were.
void AdoptLoadedModule(ModuleRecord* into, ModuleRecord* from) {
    Scope* old = into->ns;
    into->ns = from->ns;
    into->exports = from->exports;
    std::memcpy(into->digest, from->digest, sizeof into->digest);
    into->loaded = 1;
    // Cleared because ownership has moved; otherwise FreeModuleRecord(from) would release the
    // namespace that into now holds.
    from->ns = nullptr;
    from->exports = nullptr;
    ReleaseScope(old);
    FreeModuleRecord(from);
}

void FinalizeModuleCell(Cell* cell) {
    auto* r = static_cast<ModuleRecord*>(cell->payloadB.p);
    // The cell lets go of the record first, so ModuleRecordOf gives NULL for this cell while the
    // namespace is being torn down.
    cell->payloadB.p = nullptr;
    FreeModuleRecord(r);
}

const char* ModuleNameForPrint(Value module) {
    ModuleRecord* r = ModuleRecordOf(module);
    return r && r->name ? r->name : "?";
}

HashMap* ModuleExportsOf(Value module) {
    ModuleRecord* r = ModuleRecordOf(module);
    // A deferred module answers NULL here, the same as a value that is no module, until its record
    // has been loaded.
    return r && r->loaded ? r->exports : nullptr;
}

const char* ModuleDigestOf(Value module) {
    ModuleRecord* r = ModuleRecordOf(module);
    return r && r->digest[0] ? r->digest : nullptr;
}

uint64_t ModuleCacheKey(const char* name, uint32_t version) {
    uint64_t h = 0xcbf29ce484222325ull;
    for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; p++) {
        h ^= *p;
        h *= 0x100000001b3ull;
    }
    return h ^ (uint64_t(version) * 0x9E3779B1ull);
}

// Takes ownership of the record on every path. Without retain the returned value is borrowed from
// the cache and lasts only as long as its entry.
Value CacheModule(const char* name, uint32_t version, ModuleRecord* record, int retain) {
    Vm* vm = g_rt.currentVm;
    if (!vm || !record) {
        FreeModuleRecord(record);
        return VALUE_NONE;
    }
    if (!vm->moduleCache) vm->moduleCache = NewHashMap();
    if (!vm->moduleCache) {
        FreeModuleRecord(record);
        return VALUE_NONE;
    }
    Value module = NewModuleValue(record);
    if (retain) RetainValue(module);
    if (!PutHashMapEntry(vm->moduleCache, VALUE_NONE, ModuleCacheKey(name, version), module, 1)) {
        // The map released the one reference it was handed.
        if (retain) ReleaseValue(module);
        return VALUE_NONE;
    }
    return module;
}

Value FirstCachedModule(const char* name, const VersionRequest& request) {
    Vm* vm = g_rt.currentVm;
    if (!vm || !vm->moduleCache || !name) return VALUE_NONE;
    uint32_t cursor = 0;
    // A request can match several versions, so no single key can be computed and the entries are
    // walked instead. The result is borrowed: no reference is added.
    while (HashMapEntry* e = NextHashMapEntry(vm->moduleCache, &cursor)) {
        ModuleRecord* r = ModuleRecordOf(e->value);
        if (r && r->name && std::strcmp(r->name, name) == 0 &&
            VersionSatisfies(request, r->version))
            return e->value;
    }
    return VALUE_NONE;
}

bool IsModuleCached(const char* name, uint32_t version) {
    Vm* vm = g_rt.currentVm;
    if (!vm || !vm->moduleCache || !name) return false;
    // Every entry is stored under the key of its record's name and version.
    Value module = GetHashMapValue(vm->moduleCache, ModuleCacheKey(name, version));
    ModuleRecord* r = ModuleRecordOf(module);
    // Different names can hash to the same key, so the record's own name and version decide.
    return r && r->name && r->version == version && std::strcmp(r->name, name) == 0;
}

bool PinGiven(const char* pin) { return pin && *pin; }

const char* PinDigest(const char* pin) {
    if (!pin) return "";
    return strncasecmp(pin, "sha256:", 7) == 0 ? pin + 7 : pin;
}

bool PinMatches(const char* pin, const char* digest) {
    // No pin accepts any module, even one without a digest; once a pin is given, a NULL digest is
    // a mismatch.
    if (!PinGiven(pin)) return true;
    return digest && strcasecmp(PinDigest(pin), digest) == 0;
}

void HexDigestOf(const uint8_t* bytes, uint64_t size, char out[65]) {
    Sha256Context ctx;
    uint8_t digest[SHA256_DIGEST_BYTES];
    Sha256Init(&ctx);
    Sha256Update(&ctx, bytes, size);
    Sha256Final(&ctx, digest);
    // 32 digest bytes give 64 hex digits, copied without a terminator, which the next line adds.
    std::memcpy(out, DigestToHex(digest), 64);
    out[64] = '\0';
}

}  // namespace pelkor
