// What the package tool does, as functions the tool's commands and the test
// helpers call: compile a source file into a package, turn a package file into
// a bundled dependency, read and make signing keys, and describe a package.
// Every function reports failure by returning false after writing one clear
// line into *error; nothing here prints except InspectPackage.
#pragma once

#include <cstdint>
#include <cstdio>
#include <string>
#include <vector>

#include "pelkor-pack/package_writer.h"

namespace pelkor {

struct PackRequest {
    const char* source = nullptr;        // path of the source text
    std::string name;                    // recorded module name; empty: the source's base name
    uint32_t version = 0x01000000;       // packed package version
    std::vector<Dependency> deps;        // carried as a bundle when not empty
    const uint8_t* secretKey = nullptr;  // 64 bytes: sign with it; null: unsigned
    bool strip = false;                  // leave out debug names (compile without line records too)
};

// A version "a.b.c.d" (one to four parts, each 0..255) and nothing after it.
bool ParseFullVersion(const char* text, uint32_t* out);

bool ReadFileBytes(const char* path, PackageBytes* out, std::string* error);
// Writes beside the target, then renames, so a failed write leaves an older
// file whole.
bool WriteFileBytes(const char* path, const PackageBytes& bytes, std::string* error);

// The package of a source file.  Needs a started VM; the compiler writes its
// own diagnostics on standard error.
bool PackSource(const PackRequest& request, PackageBytes* out, std::string* error);

// The dependencies a package file contributes to a bundle: the package itself
// (its main section, its name or nameOverride, its version, the SHA-256 of the
// whole file as its digest, and its signer when its signature is valid), then
// every dependency it carries itself.  A package that does not load, or whose
// signature is invalid, stripped or of an unknown scheme, is refused.  Needs a
// started VM.
bool DependenciesOfPackage(const PackageBytes& file, const char* path,
                           const std::string& nameOverride, std::vector<Dependency>* out,
                           std::string* error);
// Adds deps to list; the same name and version twice is refused unless both
// have the same digest (then it is carried once).
bool AddDependencies(std::vector<Dependency>* list, const std::vector<Dependency>& deps,
                     std::string* error);

// A new key file (mode 0600, never over an existing file) holding a fresh
// secret seed; publicKey receives the public key.
bool WriteNewKeyFile(const char* path, uint8_t publicKey[32], std::string* error);
// The 64-byte secret key (seed, then public key) of a key file.
bool ReadKeyFile(const char* path, uint8_t secretKey[64], std::string* error);
// "64-hex-digit key label", the trusted-keys line of a public key.
std::string TrustedKeyLine(const uint8_t publicKey[32], const std::string& label);

// Prints header, sections, bundle table and signature status of a package to
// out; 0 when the file is a package that loads, 1 otherwise.  Needs a started VM.
int InspectPackage(const char* path, FILE* out);

}  // namespace pelkor
