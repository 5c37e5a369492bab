// The module loader: imports a compiled module by name (cache, working
// directory, library path, per-user directory) or by URL, with a version
// request and an optional "sha256:" pin, and lists a module's exports for
// the analyser.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct ModuleExport;
struct ModuleRecord;
struct VersionRequest;

// The HTTP client's download: the body in a heap buffer (freed by the caller)
// with its length, or NULL with the reason in error.
using HttpGetFunction = uint8_t* (*)(const char* url, uint64_t* length, char* error, size_t size);
// NULL until an HTTP client is installed: remote imports then fail.
extern HttpGetFunction g_httpGet;

// An owned Module value, or nil after a logged failure.
Value ImportModule(const char* name, const char* request, const char* pin);
// The first matching cached module (owned), or NULL; *found is set when such
// an entry existed but could not be used.
Value FindCachedModule(const char* name, const VersionRequest& request, const char* pin,
                       int* found);
ModuleRecord* LoadModuleFile(const char* path, const char* pin);
ModuleRecord* LoadModuleFromMemory(const char* name, const uint8_t* image, uint64_t size,
                                   const char* pin);
// The exports of the first loadable candidate of the module: the count, the
// owned array in *list (names owned too); 0 and NULL when none is found.
int32_t ListModuleExports(const char* name, ModuleExport** list);

// The engine's entry for imports: the owned module, or NULL after the error line.
Value ImportModuleForVm(const char* path, const char* request, const char* pin);
// VM teardown: the bundle table goes, and the next VM indexes its library path anew.
void EndModuleLoading();
// Installs the module value's finaliser and printer and the analyser's export
// check; called at VM start-up.
void InstallModuleLoader();

}  // namespace pelkor
