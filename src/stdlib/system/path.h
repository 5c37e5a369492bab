// Path texts shared by the Path, Directory and Os modules: the temporary
// directory, absolute normalised paths, joining a directory and a name, and
// the creation of uniquely named temporary files and directories.
#pragma once

#include <string>

#include "core/value.h"

namespace pelkor {

// TMPDIR when it is set and not empty, else "/tmp".
const char* GetTempDir();
// The text made absolute against the working directory, with "." and ".."
// segments resolved by text alone (symbolic links are not consulted); false
// when the working directory cannot be read.
bool MakeAbsolutePath(const char* text, std::string* out);
// first and second with one '/' between them unless first is empty or ends
// with a separator; false when the result would exceed MAX_STRING_SIZE.
bool JoinPath(const char* first, const char* second, std::string* out);
// The Path.TempFile and Directory.CreateTemp members: a new empty file (0600)
// or directory (0700) named "<temp dir>/<prefix>-XXXXXX"; its path, or nil.
Value CreateTempEntry(Value* args, int count, bool directory);
// Whether v is a String holding a NUL byte.  The system takes a NUL as the end
// of a path, a variable name or a program argument and would act on a shorter
// name than the script gave, so members that pass such text on refuse it with
// their failure result.
bool HoldsNul(Value v);

}  // namespace pelkor
