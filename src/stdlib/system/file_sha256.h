// File.Sha256 and File.Sha256Async: the SHA-256 of a file's contents as 64
// lowercase hex digits, or as a 32-byte Block when asked for the raw digest.
#pragma once

#include "core/value.h"

namespace pelkor {

Value FileSha256(Value* args, int count);
// Hashes on the worker pool; the calling fiber waits for the digest.
Value FileSha256Async(Value* args, int count);

}  // namespace pelkor
