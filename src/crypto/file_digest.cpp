// File-region hashing and the open-file size, with the fatal-failure exit hook.
#include "crypto/file_digest.h"

#include <sys/types.h>

#include <cstdlib>

#include "core/log.h"

namespace pelkor {

// Hashes a byte range, or the rest, of an open FILE with SHA-256, reading through a 64 KiB stack
// buffer. The Try functions hand failure back to the caller; HashFileRegion wraps
// TryHashFileRegion and turns a failed status into a log line and process exit, going through the
// hook stored here when one is installed. Both hashing paths move the caller's stream position and
// leave it there, while GetOpenFileSize puts it back.
FileDigestHooks g_fileDigestHooks = {nullptr};

void InstallFileDigestHooks(const FileDigestHooks& hooks) { g_fileDigestHooks = hooks; }

uint64_t GetOpenFileSize(FILE* file) {
    if (file == nullptr) return 0;
    off_t here = ftello(file);
    if (here < 0) return 0;
    if (fseeko(file, 0, SEEK_END) != 0) return 0;
    off_t end = ftello(file);
    // Put the position back even when the end could not be told.
    if (fseeko(file, here, SEEK_SET) != 0 || end < 0) return 0;
    return uint64_t(end);
}

FileDigestStatus TryHashFileRegion(FILE* file, uint64_t offset, uint64_t length,
                                   uint8_t out[SHA256_DIGEST_BYTES]) {
    // Offsets above INT64_MAX are refused before the cast to off_t, a signed type that could turn
    // them negative.
    if (file == nullptr || offset > uint64_t(INT64_MAX) ||
        fseeko(file, off_t(offset), SEEK_SET) != 0)
        return FILE_DIGEST_SEEK_FAILED;
    Sha256Context ctx;
    Sha256Init(&ctx);
    uint8_t piece[FILE_DIGEST_PIECE_BYTES];
    while (length > 0) {
        // The last piece may be smaller: a length of 70000 reads 65536 bytes, then 4464.
        size_t want =
            length < FILE_DIGEST_PIECE_BYTES ? size_t(length) : size_t(FILE_DIGEST_PIECE_BYTES);
        size_t got = fread(piece, 1, want, file);
        if (got != want) return FILE_DIGEST_SHORT_READ;
        Sha256Update(&ctx, piece, got);
        length -= got;
    }
    Sha256Final(&ctx, out);
    return FILE_DIGEST_OK;
}

bool TryHashToEnd(FILE* file, uint8_t out[SHA256_DIGEST_BYTES]) {
    if (file == nullptr) return false;
    Sha256Context ctx;
    Sha256Init(&ctx);
    uint8_t piece[FILE_DIGEST_PIECE_BYTES];
    for (;;) {
        const size_t got = fread(piece, 1, sizeof piece, file);
        // fread gives 0 at the end and on an error alike, so ferror has to tell them apart after
        // the loop.
        if (got == 0) break;
        Sha256Update(&ctx, piece, got);
    }
    if (ferror(file)) return false;
    Sha256Final(&ctx, out);
    return true;
}

const char* FileDigestFailureText(FileDigestStatus status) {
    switch (status) {
        case FILE_DIGEST_SEEK_FAILED:
            return "Failed to seek to code region for SHA256 calculation";
        case FILE_DIGEST_SHORT_READ:
            return "Unexpected EOF while reading for SHA256 calculation";
        default:
            return nullptr;
    }
}

void HashFileRegion(FILE* file, uint64_t offset, uint64_t length,
                    uint8_t out[SHA256_DIGEST_BYTES]) {
    FileDigestStatus status = TryHashFileRegion(file, offset, length, out);
    if (status == FILE_DIGEST_OK) return;
    LogError("%s", FileDigestFailureText(status));
    if (g_fileDigestHooks.exitProcess != nullptr)
        g_fileDigestHooks.exitProcess(FILE_DIGEST_EXIT_STATUS);
    // Also ends the process if an installed hook returns, so no caller goes on with an unfilled
    // out.
    std::exit(FILE_DIGEST_EXIT_STATUS);
}

}  // namespace pelkor
