// Where modules are looked for: the candidate files of a name, and the index
// of the configured library path as deferred modules.
#pragma once

#include <cstddef>

namespace pelkor {

struct PackageHeader;

constexpr int MAX_MODULE_CANDIDATES = 8;
constexpr size_t MODULE_PATH_BYTES = 4096;  // a candidate is at most 4095 characters
constexpr size_t MODULE_NAME_LIMIT = 255;

using ModulePath = char[MODULE_PATH_BYTES];

// The first header-sized bytes of a file read as a package header; 1 when
// they parse.
int ReadPackageFileHeader(const char* path, PackageHeader* header);
// The text after the last '/', cut to 255 characters, without a final ".pkb".
void ModuleBaseName(const char* name, char out[MODULE_NAME_LIMIT + 1]);
// Whether text is at least 5 characters long and ends with ".pkb".
bool EndsWithPackageSuffix(const char* text);
// The name itself (".pkb" added), each entry of the library path, then
// PELKOR_LIBS or $HOME/.pelkor/libs; the number written (at most max).
int BuildModuleCandidates(const char* name, ModulePath* paths, int max);
// Registers every package in the directories of libraryPath as a deferred
// module; runs once per VM (a NULL path does nothing).
void IndexLibraryPaths(const char* libraryPath);
// The running VM's library path indexed once (the engine's hook).
void IndexCurrentLibraryPaths();
// VM teardown: the next VM indexes its own library path again.
void ResetLibraryIndex();

}  // namespace pelkor
