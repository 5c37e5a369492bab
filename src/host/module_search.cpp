// Candidate files of a module name and the library-path index.
#include "host/module_search.h"

#include <dirent.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "host/module_record.h"
#include "host/module_version.h"
#include "host/package_format.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

// Set once the library path has been walked and cleared by ResetLibraryIndex at VM teardown. It is
// shared by the whole process, not kept per Vm.
bool g_libraryIndexed = false;

// Appends a formatted candidate when it fits.
template <typename... Args>
void AddCandidate(ModulePath* paths, int* count, const char* format, Args... args) {
    int n = std::snprintf(paths[*count], MODULE_PATH_BYTES, format, args...);
    // snprintf returns the length it wanted to write, so 4095 fits with its NUL and 4096 does not.
    // The count stays put for a path that was cut, and the next candidate overwrites that slot.
    if (n < 0 || size_t(n) >= MODULE_PATH_BYTES) {
        LogError("Module path too long, skipping candidate\n");
        return;
    }
    (*count)++;
}

// The per-user library directory, or false when there is none usable.
bool UserLibraryDirectory(ModulePath out) {
    const char* libs = std::getenv("PELKOR_LIBS");
    if (libs && *libs) {
        // An overlong PELKOR_LIBS ends the search for a user directory; HOME is consulted only
        // when the variable is unset or empty.
        if (std::strlen(libs) >= MODULE_PATH_BYTES) return false;
        std::snprintf(out, MODULE_PATH_BYTES, "%s", libs);
        return true;
    }
    const char* home = std::getenv("HOME");
    if (!home || !*home) return false;
    int n = std::snprintf(out, MODULE_PATH_BYTES, "%s/.pelkor/%s", home, "libs");
    return n > 0 && size_t(n) < MODULE_PATH_BYTES;
}

// Reads only the headers of the packages in dir, enough to learn each version, and leaves the
// bodies for later. A file that cannot be used is passed over and the walk goes on.
void IndexDirectory(const char* dir) {
    DIR* d = opendir(dir);
    if (!d) {
        LogError("Failed to open library path: %s (%s)\n", dir, std::strerror(errno));
        return;
    }
    while (struct dirent* e = readdir(d)) {
        const char* file = e->d_name;
        if (file[0] == '.' || !EndsWithPackageSuffix(file)) continue;
        size_t base = std::strlen(file) - 4;
        // name below holds 64 bytes, so 63 characters and the NUL are the most that fit.
        if (base < 1 || base > 63) continue;
        char path[MODULE_PATH_BYTES];
        int n = std::snprintf(path, sizeof path, "%s/%s", dir, file);
        if (n < 1 || size_t(n) >= sizeof path) continue;
        PackageHeader header;
        if (!ReadPackageFileHeader(path, &header)) continue;
        char name[64];
        std::memcpy(name, file, base);
        name[base] = '\0';
        // CacheModule would replace an entry of the same name and version. Skipping here keeps a
        // module that is already loaded, and lets the earlier directory of the library path win.
        if (IsModuleCached(name, header.packageVersion)) continue;
        ModuleRecord* record = NewModuleRecord(name, header.packageVersion, path);
        if (!record) continue;
        // A failed CacheModule has already freed the record, so there is nothing to clean up. No
        // extra reference is asked for, since the cache alone holds a deferred module.
        if (!CacheModule(name, header.packageVersion, record, 0)) continue;
        char version[32];
        FormatVersion(header.packageVersion, version, sizeof version);
        LogDebug("Indexed library module '%s' v%s (deferred)\n", name, version);
    }
    closedir(d);
}

}  // namespace

int ReadPackageFileHeader(const char* path, PackageHeader* header) {
    FILE* f = std::fopen(path, "rb");
    if (!f) return 0;
    uint8_t bytes[PKB_HEADER_SIZE];
    size_t got = std::fread(bytes, 1, sizeof bytes, f);
    std::fclose(f);
    // A file shorter than one header is refused before any parsing.
    return got == sizeof bytes && ReadPackageHeader(bytes, got, header);
}

void ModuleBaseName(const char* name, char out[MODULE_NAME_LIMIT + 1]) {
    const char* slash = std::strrchr(name, '/');
    const char* base = slash ? slash + 1 : name;
    size_t n = std::strlen(base);
    // The cut comes before the suffix test, so a ".pkb" that lies beyond 255 characters is simply
    // lost with the rest. "lib/net.pkb" becomes "net".
    if (n > MODULE_NAME_LIMIT) n = MODULE_NAME_LIMIT;
    std::memcpy(out, base, n);
    out[n] = '\0';
    if (n >= 4 && std::strcmp(out + n - 4, ".pkb") == 0) out[n - 4] = '\0';
}

bool EndsWithPackageSuffix(const char* text) {
    size_t n = std::strlen(text);
    return n >= 5 && std::strcmp(text + n - 4, ".pkb") == 0;
}

// Only the first candidate keeps the directories in name; the others use its base name. For
// "net/http" and the library path "/a;/b" the list is "net/http.pkb", "/a/http.pkb",
// "/b/http.pkb", then http.pkb in the user directory.
int BuildModuleCandidates(const char* name, ModulePath* paths, int max) {
    if (!name || !paths || max <= 0) return 0;
    char base[MODULE_NAME_LIMIT + 1];
    ModuleBaseName(name, base);
    int count = 0;
    if (EndsWithPackageSuffix(name))
        AddCandidate(paths, &count, "%s", name);
    else
        AddCandidate(paths, &count, "%s.pkb", name);
    const char* libraryPath = g_rt.currentVm ? g_rt.currentVm->libraryPath : nullptr;
    for (const char* p = libraryPath; p && *p && count < max;) {
        const char* end = std::strchr(p, ';');
        size_t n = end ? size_t(end - p) : std::strlen(p);
        // The segment is not NUL-terminated, so the precision limits the copy to its n characters.
        // Empty segments, as in "/a;;/b", add nothing.
        if (n > 0) AddCandidate(paths, &count, "%.*s/%s.pkb", int(n), p, base);
        if (!end) break;
        p = end + 1;
    }
    ModulePath dir;
    // The user directory comes last and is left out when the list is already full.
    if (count < max && UserLibraryDirectory(dir))
        AddCandidate(paths, &count, "%s/%s.pkb", dir, base);
    return count;
}

void IndexLibraryPaths(const char* libraryPath) {
    if (!libraryPath || g_libraryIndexed) return;
    // Set before the walk, so directories that fail to open are not tried again by the same VM. A
    // NULL path returns earlier and leaves the flag clear, so a later call can still index.
    g_libraryIndexed = true;
    for (const char* p = libraryPath; *p;) {
        const char* end = std::strchr(p, ';');
        size_t n = end ? size_t(end - p) : std::strlen(p);
        if (n >= MODULE_PATH_BYTES) {
            if (!end) {
                LogError("Library path segment too long\n");
                return;
            }
        } else if (n > 0) {
            // The length test above leaves room for the NUL.
            char dir[MODULE_PATH_BYTES];
            std::memcpy(dir, p, n);
            dir[n] = '\0';
            IndexDirectory(dir);
        }
        if (!end) break;
        p = end + 1;
    }
}

void IndexCurrentLibraryPaths() {
    IndexLibraryPaths(g_rt.currentVm ? g_rt.currentVm->libraryPath : nullptr);
}

void ResetLibraryIndex() { g_libraryIndexed = false; }

}  // namespace pelkor
