// Imports: the cache first, then the candidate files (or the download of a
// remote module), each package checked against the version request and pin
// before it runs.
#include "host/module_loader.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "bytecode/chunk.h"
#include "bytecode/opcodes.h"
#include "core/log.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "frontend/analyser_scopes.h"
#include "host/module_bundle.h"
#include "host/http_client.h"
#include "host/module_execute.h"
#include "host/module_record.h"
#include "host/module_search.h"
#include "host/module_version.h"
#include "host/package_bundle.h"
#include "host/package_format.h"
#include "host/package_loader.h"
#include "vm/fiber.h"
#include "vm/vm.h"

namespace pelkor {

// Turns an import name into a module value, loading and running the package behind it when the
// cache can't supply it. ImportModule checks the version request and the permissions, asks
// FindCachedModule, and goes on to ImportRemote or ImportLocal only on a true miss. Both of those
// end in LoadModuleFromMemory, which checks the pin, decodes the package and runs its top level;
// deferred cache entries are loaded inside FindCachedModule instead. InstallModuleLoader has to
// run before any remote import, because this pointer is null until then and a null pointer fails
// the download.
HttpGetFunction g_httpGet = nullptr;

namespace {

constexpr size_t HTTP_ERROR_BYTES = 256;

// The running fiber's own policy decides; the runtime default applies only when no fiber is
// running.
PermissionBits CurrentPermissions() {
    Fiber* f = g_rt.currentFiber;
    return f ? f->policy.permissions : g_rt.defaultPolicy.permissions;
}

// The match is case-sensitive and covers just these two prefixes; every other name is treated as
// local.
bool IsRemoteName(const char* name) {
    return std::strncmp(name, "http://", 7) == 0 || std::strncmp(name, "https://", 8) == 0;
}

// The text lives inside the object, so a temporary's pointer is valid only until the end of the
// full expression. That is enough for one log call, and two temporaries in one call don't share a
// buffer.
struct VersionText {
    char text[32];
    explicit VersionText(uint32_t v) { FormatVersion(v, text, sizeof text); }
};

// A whole file in a tracked allocation; NULL after the line that says why
// (written to standard error when loud).
uint8_t* ReadWholeFile(const char* path, uint64_t* size, bool loud) {
    FILE* f = std::fopen(path, "rb");
    if (!f) {
        if (loud) std::fprintf(stderr, "Failed to open module file: %s\n", path);
        return nullptr;
    }
    // Starting at -1 lets a failed seek and a failed ftell end in the same error branch.
    long end = -1;
    if (std::fseek(f, 0, SEEK_END) == 0) end = std::ftell(f);
    if (end < 0 || std::fseek(f, 0, SEEK_SET) != 0) {
        if (loud) std::fprintf(stderr, "Failed to seek module file: %s\n", path);
        std::fclose(f);
        return nullptr;
    }
    // Rejecting short files here means an image that is returned holds at least a full package
    // header.
    if (uint64_t(end) < PKB_HEADER_SIZE) {
        if (loud) std::fprintf(stderr, "Module file too small or unreadable: %s\n", path);
        std::fclose(f);
        return nullptr;
    }
    // The tracked allocator takes blocks below 2 GiB.
    auto* buffer = end < 0x7FFFFFFF ? static_cast<uint8_t*>(AllocMemory(size_t(end))) : nullptr;
    if (!buffer || std::fread(buffer, 1, size_t(end), f) != size_t(end)) {
        if (loud) std::fprintf(stderr, "Failed to read module file: %s\n", path);
        std::free(buffer);
        std::fclose(f);
        return nullptr;
    }
    std::fclose(f);
    *size = uint64_t(end);
    return buffer;
}

void LogHashMismatch(const char* name, const char* pin, const char* actual) {
    LogError("Library hash mismatch for '%s'\n  expected: %s\n  actual:   %s\n", name,
             PinDigest(pin), actual);
}

Value ImportRemote(const char* url, const char* moduleName, const VersionRequest& request,
                   const char* pin) {
    LogInfo("HTTP import: %s\n", url);
    // The preset text is what gets logged when no client is installed; a failing step below
    // overwrites it with its own reason.
    char error[HTTP_ERROR_BYTES] = "no HTTP client is available";
    uint64_t size = 0;
    uint8_t* body = g_httpGet ? g_httpGet(url, &size, error, sizeof error) : nullptr;
    if (body && size < PKB_HEADER_SIZE) {
        std::snprintf(error, sizeof error, "response too small to be a module (%zu bytes)",
                      size_t(size));
        std::free(body);
        body = nullptr;
    }
    // Downloaded code runs only when the import pins it or a trusted key signed it.
    if (body && !RemoteModuleIsVouchedFor(body, size, pin, error, sizeof error)) {
        std::free(body);
        body = nullptr;
    }
    if (!body) {
        LogError("Failed to download module '%s': %s\n", url, error);
        return NilValue();
    }
    PackageHeader header;
    ReadPackageHeader(body, size, &header);
    // The version is known only once the bytes have arrived, but it is still checked before any of
    // the module's code runs.
    if (!VersionSatisfies(request, header.packageVersion)) {
        LogError("HTTP module '%s': version %s does not satisfy '%s'\n", moduleName,
                 VersionText(header.packageVersion).text, VersionText(request.low).text);
        std::free(body);
        return NilValue();
    }
    // A remote module is cached under its whole URL: two servers' modules of
    // one file name stay apart, and neither can stand in for a local module.
    ModuleRecord* record = LoadModuleFromMemory(url, body, size, pin);
    std::free(body);
    if (!record) return NilValue();
    record->version = header.packageVersion;
    Value module = CacheModule(url, header.packageVersion, record, 1);
    if (!module) return NilValue();
    LogInfo("Loaded HTTP module '%s' v%s (%zu bytes)\n", moduleName,
            VersionText(header.packageVersion).text, size_t(size));
    return module;
}

// Tries the candidates in order and returns the first that fits the version and loads. A file that
// is unreadable, has the wrong version, or fails its pin only moves the search on to the next one.
// moduleName is the caller's buffer and may be rewritten here.
Value ImportLocal(const char* name, char* moduleName, const VersionRequest& request,
                  const char* requestText, const char* pin) {
    ModulePath candidates[MAX_MODULE_CANDIDATES];
    int count = BuildModuleCandidates(name, candidates, MAX_MODULE_CANDIDATES);
    for (int i = 0; i < count; i++) {
        const char* path = candidates[i];
        PackageHeader header;
        // Reading just the header settles the version without loading or running the package.
        if (!ReadPackageFileHeader(path, &header)) continue;
        if (!VersionSatisfies(request, header.packageVersion)) {
            LogInfo("Version mismatch '%s': have %s need %s\n", moduleName,
                    VersionText(header.packageVersion).text, VersionText(request.low).text);
            continue;
        }
        const char* recorded = header.name;
        // True only when the names differ in letter case alone: a request for "json" that reaches
        // a package recorded as "Json" continues as "Json". Without this, one package could be
        // cached twice under two spellings.
        if (recorded[0] && strcasecmp(recorded, moduleName) == 0 &&
            std::strcmp(recorded, moduleName) != 0) {
            LogInfo("Module '%s' resolves to '%s' - using the recorded name\n", moduleName,
                    recorded);
            std::snprintf(moduleName, MODULE_NAME_LIMIT + 1, "%s", recorded);
            int found = 0;
            // The earlier lookup used the requested spelling, so the cache is asked again under
            // the recorded one before the file is run a second time.
            Value cached = FindCachedModule(moduleName, request, pin, &found);
            if (cached) return cached;
            if (found) return NilValue();
        }
        ModuleRecord* record = LoadModuleFile(path, pin);
        if (!record) continue;
        char* own = DupCString(moduleName);
        if (!own) {
            FreeModuleRecord(record);
            return NilValue();
        }
        // LoadModuleFile named the record after its path; the cache works with module names. The
        // old name is freed only after the copy succeeded, so the record never holds a dangling
        // pointer.
        std::free(record->name);
        record->name = own;
        record->version = header.packageVersion;
        Value module = CacheModule(moduleName, header.packageVersion, record, 1);
        if (!module) return NilValue();
        LogInfo("Loaded module '%s' v%s from disk\n", moduleName,
                VersionText(header.packageVersion).text);
        return module;
    }
    LogError("Cannot find module '%s' satisfying '%s'\n", moduleName, requestText);
    return NilValue();
}

}  // namespace

// Gives one of three answers: a module with a reference held for the caller; VALUE_NONE with found
// 0 when there is no entry; or VALUE_NONE with found 1 when an entry exists but fails to load or
// to match the pin. In the last case callers must stop rather than search for another copy.
Value FindCachedModule(const char* name, const VersionRequest& request, const char* pin,
                       int* found) {
    *found = 0;
    Value module = FirstCachedModule(name, request);
    ModuleRecord* r = ModuleRecordOf(module);
    if (!r) return VALUE_NONE;
    // The module's own top level may change the cache while it loads.
    RetainValue(module);
    // A deferred entry is loaded now, from its file if it has a path and otherwise from the bundle
    // table. Both routes check the pin against the bytes themselves, so the comparison with the
    // stored digest below is needed only for modules that are already loaded.
    if (!r->loaded) {
        int ok = 0;
        if (r->path) {
            ModuleRecord* fresh = LoadModuleFile(r->path, pin);
            if (fresh) {
                // The existing record takes over the fresh one's result, so the module value
                // already in the cache stays the one handed out.
                AdoptLoadedModule(r, fresh);
                ok = 1;
            }
        } else {
            ok = LoadBundledDep(r, pin);
        }
        if (!ok) {
            LogError("Failed to load module '%s'\n", name);
            *found = 1;
            ReleaseValue(module);
            return VALUE_NONE;
        }
    } else if (!PinMatches(pin, r->digest)) {
        LogHashMismatch(name, pin, r->digest);
        *found = 1;
        ReleaseValue(module);
        return VALUE_NONE;
    }
    LogInfo("Module cache hit '%s' v%s\n", name, VersionText(r->version).text);
    return module;
}

ModuleRecord* LoadModuleFile(const char* path, const char* pin) {
    char file[MODULE_PATH_BYTES];
    int n = EndsWithPackageSuffix(path) ? std::snprintf(file, sizeof file, "%s", path)
                                        : std::snprintf(file, sizeof file, "%s.pkb", path);
    // snprintf returns the length it wanted to write, so a result equal to the buffer size already
    // means the path was cut.
    if (n < 0 || size_t(n) >= sizeof file) {
        LogError("Module path too long: %s\n", path);
        return nullptr;
    }
    LogDebug("Loading module: %s\n", file);
    uint64_t size = 0;
    uint8_t* image = ReadWholeFile(file, &size, true);
    if (!image) return nullptr;
    ModuleRecord* record = LoadModuleFromMemory(path, image, size, pin);
    std::free(image);
    return record;
}

ModuleRecord* LoadModuleFromMemory(const char* name, const uint8_t* image, uint64_t size,
                                   const char* pin) {
    // The pin is checked before the package is read: reading a bundle
    // replaces the bundle table, which a refused module must not do.
    char digest[65];
    HexDigestOf(image, size, digest);
    if (!PinMatches(pin, digest)) {
        LogHashMismatch(name, pin, digest);
        return nullptr;
    }
    PackageHeader header;
    Chunk* chunk = LoadPackageFromMemory(image, size, &header);
    if (!chunk) {
        std::fprintf(stderr, "Failed to load module '%s' from memory\n", name);
        return nullptr;
    }
    // The record is created before the top level runs, so running out of memory here leaves no
    // side effects of the module behind.
    ModuleRecord* record = NewModuleRecord(name, header.packageVersion, nullptr);
    if (!record) {
        FreeChunk(chunk);
        return nullptr;
    }
    // ExecuteModule frees the chunk on success and on failure alike, so it must not be touched or
    // freed after this call.
    Scope* ns = ExecuteModule(chunk, name);
    if (!ns) {
        LogError("Module '%s' failed to execute\n", name);
        FreeModuleRecord(record);
        return nullptr;
    }
    record->ns = ns;
    // This is the namespace's own export table, not a copy; it lives as long as ns does.
    record->exports = ns->exports;
    std::memcpy(record->digest, digest, sizeof digest);
    record->loaded = 1;
    return record;
}

Value ImportModule(const char* name, const char* requestText, const char* pin) {
    if (!name) name = "";
    if (!requestText) requestText = "";
    VersionRequest request;
    if (!ParseVersionRequest(requestText, &request)) {
        LogError("Invalid version request '%s' for '%s'\n", requestText, name);
        return NilValue();
    }
    const bool remote = IsRemoteName(name);
    const PermissionBits permissions = CurrentPermissions();
    if (remote && !(permissions & PERM_REMOTE_IMPORT)) {
        LogError("Remote module import '%s' is not permitted\n", name);
        return NilValue();
    }
    if (!remote && !(permissions & PERM_LOCAL_IMPORT)) {
        LogError("Module import '%s' is not permitted\n", name);
        return NilValue();
    }
    if (std::strncmp(name, "http://", 7) == 0 && !(permissions & PERM_INSECURE_HTTP)) {
        LogError("Refusing insecure http:// module import '%s' (use https:// or --unsafe)\n", name);
        return NilValue();
    }
    char moduleName[MODULE_NAME_LIMIT + 1];
    ModuleBaseName(name, moduleName);
    int found = 0;
    // The key must match the one used when caching: the whole URL for a remote module, the base
    // name for a local one.
    Value cached = FindCachedModule(remote ? name : moduleName, request, pin, &found);
    if (cached) return cached;
    if (found) return NilValue();
    if (remote) return ImportRemote(name, moduleName, request, pin);
    return ImportLocal(name, moduleName, request, requestText, pin);
}

// Finds the exports by scanning the bytecode of the first candidate that loads, without running
// it. The list and its names are heap copies left to the caller. If memory runs out midway, the
// entries gathered so far are returned.
int32_t ListModuleExports(const char* name, ModuleExport** list) {
    *list = nullptr;
    // What a server will send is not known before the import runs; a local
    // file of the same base name says nothing about it.
    if (!name || IsRemoteName(name)) return 0;
    ModulePath candidates[MAX_MODULE_CANDIDATES];
    int count = BuildModuleCandidates(name, candidates, MAX_MODULE_CANDIDATES);
    Chunk* chunk = nullptr;
    for (int i = 0; i < count && !chunk; i++) {
        PackageHeader header;
        if (!ReadPackageFileHeader(candidates[i], &header)) continue;
        uint64_t size = 0;
        uint8_t* image = ReadWholeFile(candidates[i], &size, false);
        if (!image) continue;
        chunk = LoadPackageFromMemory(image, size, nullptr);
        std::free(image);
    }
    if (!chunk) return 0;
    ModuleExport* out = nullptr;
    int32_t n = 0, capacity = 0;
    for (uint32_t ip = 0; ip < chunk->length;) {
        uint32_t length = InstructionLength(chunk->code, chunk->length, ip);
        // A zero length would keep ip in place for ever, so the scan ends there.
        if (length == 0) break;
        const uint8_t* at = chunk->code + ip;
        // The instruction takes 9 bytes, and the 64-bit sum can't wrap when ip is near the 32-bit
        // limit.
        if (at[0] == OP_EXPORT && uint64_t(ip) + 9 <= chunk->length) {
            // The index is little-endian: bytes 0x34 0x12 give 0x1234, or 4660. One outside the
            // constant table yields VALUE_NONE and the export is skipped.
            uint32_t index = uint32_t(at[1]) | uint32_t(at[2]) << 8;
            Value v = index < chunk->constantCount ? chunk->constants[index] : VALUE_NONE;
            if (v && IsString(v)) {
                if (n == capacity) {
                    int32_t grown = capacity ? capacity * 2 : 8;
                    // Capacity goes 0, 8, 16 and so on. The result goes to a second pointer
                    // because a failed realloc leaves the old list valid.
                    auto* bigger = static_cast<ModuleExport*>(
                        std::realloc(out, sizeof(ModuleExport) * size_t(grown)));
                    if (!bigger) break;
                    out = bigger;
                    capacity = grown;
                }
                char* text = DupCString(StringBytes(AsCell(v)));
                if (!text) break;
                out[n].name = text;
                out[n].type = uint32_t(at[5]) | uint32_t(at[6]) << 8 | uint32_t(at[7]) << 16 |
                              uint32_t(at[8]) << 24;
                n++;
            }
        }
        ip += length;
    }
    FreeChunk(chunk);
    *list = out;
    return n;
}

// ImportModule reports failure as nil; here anything that isn't a module becomes VALUE_NONE, after
// its reference is released.
Value ImportModuleForVm(const char* path, const char* request, const char* pin) {
    Value module = ImportModule(path, request, pin);
    if (module && IsModule(module)) return module;
    ReleaseValue(module);
    return VALUE_NONE;
}

// A deferred bundle dependency can be loaded only while the table holds its image, so this belongs
// after the last import.
void EndModuleLoading() {
    FreeBundleTable();
    ResetLibraryIndex();
}

void InstallModuleLoader() {
    InstallAnalyserHooks({ListModuleExports});
    g_httpGet = HttpGet;
}

}  // namespace pelkor
