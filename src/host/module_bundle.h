// The dependency packages a bundle carries, as deferred modules: registered in
// the module cache before a program's top level runs, loaded on first import.
#pragma once

namespace pelkor {

struct ModuleRecord;

// Registers every dependency of the bundle table that still has an image,
// applying the signed-packages policy.
void RegisterBundledDeps();
// Loads and runs the dependency behind a deferred record (no path); 1 when
// the record is loaded now.  A pin (NULL or "" for none) is compared with the
// SHA-256 of the dependency's bytes before anything of them is read.
int LoadBundledDep(ModuleRecord* record, const char* pin);

}  // namespace pelkor
