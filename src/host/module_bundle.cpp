// Dependencies of a bundle.  The digest stored in the table is only where a
// pin starts from: what is compared with a pin, and recorded for the loaded
// module, is the digest of the very bytes that are read and run.
#include "host/module_bundle.h"

#include <cstdlib>
#include <cstring>

#include "bytecode/chunk.h"
#include "bytecode/validate.h"
#include "core/log.h"
#include "core/scope.h"
#include "crypto/sha256.h"
#include "host/module_execute.h"
#include "host/module_record.h"
#include "host/module_version.h"
#include "host/package_bundle.h"
#include "host/package_chunk.h"
#include "host/package_signature.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

void KeyHex(const uint8_t key[32], char out[65]) {
    static const char* const kDigits = "0123456789abcdef";
    for (int i = 0; i < 32; i++) {
        out[2 * i] = kDigits[key[i] >> 4];
        out[2 * i + 1] = kDigits[key[i] & 0xF];
    }
    out[64] = '\0';
}

bool AdmittedBySignerPolicy(const BundleTableEntry& e) {
    if (!(CurrentOptions() & OPT_REQUIRE_SIGNED)) return true;
    if (!e.signedFlag) {
        LogError("[Bundle] Dep '%s' was unsigned when bundled\n", e.name);
        LogError("  Sign it with a trusted key, or drop --require-signed.\n");
        return false;
    }
    char name[64] = {};
    if (!IsTrustedSigner(e.signerKey, name)) {
        char hex[65];
        KeyHex(e.signerKey, hex);
        LogError("[Bundle] Dep '%s' signed by untrusted key %s\n", e.name, hex);
        LogError("  Sign it with a trusted key, or drop --require-signed.\n");
        return false;
    }
    LogDebug("[Bundle] Dep '%s' signer trusted: %s\n", e.name, name[0] ? name : "unnamed");
    return true;
}

BundleTableEntry* EntryOf(const ModuleRecord* record) {
    for (uint32_t i = 0; i < g_bundleTable.count; i++) {
        BundleTableEntry& e = g_bundleTable.entries[i];
        if (e.version == record->version &&
            std::strncmp(e.name, record->name, PKB_DEP_NAME_SIZE) == 0)
            return &e;
    }
    return nullptr;
}

}  // namespace

void RegisterBundledDeps() {
    if (g_bundleTable.count == 0) return;
    LogDebug("[Bundle] Registering %d bundled dep(s)\n", int(g_bundleTable.count));
    for (uint32_t i = 0; i < g_bundleTable.count; i++) {
        const BundleTableEntry& e = g_bundleTable.entries[i];
        if (!e.image || !AdmittedBySignerPolicy(e)) continue;
        // A module of this name and version from an earlier run stays: replacing
        // it would free a namespace that its functions may still be using.
        if (IsModuleCached(e.name, e.version)) continue;
        ModuleRecord* record = NewModuleRecord(e.name, e.version, nullptr);
        if (!record) continue;
        std::memcpy(record->digest, DigestToHex(e.digest), 64);
        record->digest[64] = '\0';
        if (!CacheModule(e.name, e.version, record, 0)) continue;
        char version[32];
        FormatVersion(e.version, version, sizeof version);
        LogDebug("[Bundle] Registered dep '%s' v%s (deferred)\n", e.name, version);
    }
}

int LoadBundledDep(ModuleRecord* record, const char* pin) {
    if (!record || g_bundleTable.count == 0) return 0;
    BundleTableEntry* e = EntryOf(record);
    if (!e || !e->image) return 0;
    if (e->loadState == BUNDLE_LOADING) {
        LogError("[Bundle] Circular import of bundled dep '%s'\n", e->name);
        return 0;
    }
    char actual[65];
    HexDigestOf(e->image, e->imageSize, actual);
    if (!PinMatches(pin, actual)) {
        LogError("Library hash mismatch for '%s'\n  expected: %s\n  actual:   %s\n", record->name,
                 PinDigest(pin), actual);
        return 0;
    }
    e->loadState = BUNDLE_LOADING;
    PackageReader r;
    InitPackageReader(&r, e->image, e->imageSize);
    Chunk* chunk = ReadMainSection(&r);
    if (!chunk || r.failed || !ValidateAndLinkChunk(chunk)) {
        LogError("[Bundle] Invalid chunk for dep '%s'\n", e->name);
        FreeChunk(chunk);
        e->loadState = BUNDLE_IDLE;
        return 0;
    }
    // The table may be replaced while the dependency runs (it may load a
    // bundle of its own): the entry is looked up again afterwards.
    char name[PKB_DEP_NAME_SIZE];
    std::memcpy(name, e->name, sizeof name);
    Scope* ns = ExecuteModule(chunk, name);
    e = EntryOf(record);
    if (!ns) {
        if (e) e->loadState = BUNDLE_IDLE;
        return 0;
    }
    record->ns = ns;
    record->exports = ns->exports;
    std::memcpy(record->digest, actual, sizeof actual);
    record->loaded = 1;
    if (e) {
        std::free(e->image);
        e->image = nullptr;
        e->imageSize = 0;
        e->loadState = BUNDLE_LOADED;
    }
    char version[32];
    FormatVersion(record->version, version, sizeof version);
    LogDebug("[Bundle] Loaded dep '%s' v%s\n", name, version);
    return 1;
}

}  // namespace pelkor
