// SHA-256 of a byte range of an open file, and the size of an open file.
// Package signatures, module pins and File hashing read through here.
#pragma once

#include <cstdint>
#include <cstdio>

#include "crypto/sha256.h"

namespace pelkor {

constexpr uint64_t FILE_DIGEST_PIECE_BYTES = 65536;

// The file's size in bytes; the position is left where it was.  0 when telling
// or seeking fails.
uint64_t GetOpenFileSize(FILE* file);

enum FileDigestStatus : int {
    FILE_DIGEST_OK = 0,
    FILE_DIGEST_SEEK_FAILED = -1,
    FILE_DIGEST_SHORT_READ = -2,
};

// The SHA-256 of exactly length bytes from offset, read in 64 KiB pieces with
// no heap.  Returns the status instead of ending the process, so that a worker
// thread can hand the failure to the VM thread.
FileDigestStatus TryHashFileRegion(FILE* file, uint64_t offset, uint64_t length,
                                   uint8_t out[SHA256_DIGEST_BYTES]);

// The SHA-256 of everything from the current position to the end of the
// stream, in 64 KiB pieces with no heap: for files whose size cannot be known
// beforehand (/proc files that report 0, FIFOs, devices).  false when a read
// fails; out is then not written.
bool TryHashToEnd(FILE* file, uint8_t out[SHA256_DIGEST_BYTES]);

// The same as TryHashFileRegion, but a failed seek or a short read is fatal:
// the error line, then the exit hook with status 4.  It never returns on
// failure.
void HashFileRegion(FILE* file, uint64_t offset, uint64_t length, uint8_t out[SHA256_DIGEST_BYTES]);

// The line HashFileRegion writes for a failed status (NULL for FILE_DIGEST_OK).
const char* FileDigestFailureText(FileDigestStatus status);

constexpr int FILE_DIGEST_EXIT_STATUS = 4;

// How a fatal file-digest failure ends the process.  The engine installs its
// orderly teardown (shutdown, then exit with the status) at start-up; while the
// entry is empty the process exits with the status directly.
struct FileDigestHooks {
    void (*exitProcess)(int status);  // must not return
};
extern FileDigestHooks g_fileDigestHooks;
void InstallFileDigestHooks(const FileDigestHooks& hooks);

}  // namespace pelkor
