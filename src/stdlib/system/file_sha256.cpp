// The SHA-256 of a whole file, on the VM thread or on the worker pool.  A
// failed seek to the start ends the process with status 4; on a pool thread
// the failure is carried to the VM thread, which ends it there.  A read error
// gives nil.
#include "stdlib/system/file_sha256.h"

#include <sys/stat.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "core/log.h"
#include "core/print.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "crypto/file_digest.h"
#include "crypto/sha256.h"
#include "stdlib/system/file_io.h"
#include "stdlib/system/path.h"
#include "stdlib/system/worker_job.h"
#include "vm/fiber.h"
#include "vm/io_pool.h"
#include "vm/reactor.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

struct DigestJob {
    char* path;
    int32_t raw;
    int32_t done;
    int32_t status;  // FileDigestStatus of a hash that failed part-way
    uint8_t digest[SHA256_DIGEST_BYTES];
};

enum DigestOutcome : int {
    DIGEST_NONE = 0,    // nothing to hash (a directory) or a read failed: nil
    DIGEST_MADE = 1,    // the digest is written
    DIGEST_FAILED = 2,  // the seek to the start failed: fatal, with the status
};

// Hashes an open file.  A regular file with a size is hashed over that size,
// as the package and pin checks do.  The size a seek reports is only trusted
// when the file then ends there: a /sys file reports 4096 bytes and holds
// fewer, a file may grow meanwhile, and those are hashed again from the start
// to the end of the stream.  So is anything else (a /proc file that reports 0
// bytes, a FIFO, a device), as File.ReadText reads it.  A directory opens as
// a stream but has no contents to hash.
DigestOutcome DigestOpenFile(FILE* f, uint8_t digest[SHA256_DIGEST_BYTES],
                             FileDigestStatus* status) {
    *status = FILE_DIGEST_OK;
    struct stat st;
    if (fstat(fileno(f), &st) != 0 || S_ISDIR(st.st_mode)) return DIGEST_NONE;
    const int64_t size = SizeBySeek(f);
    if (S_ISREG(st.st_mode) && size > 0) {
        *status = TryHashFileRegion(f, 0, uint64_t(size), digest);
        if (*status == FILE_DIGEST_SEEK_FAILED) return DIGEST_FAILED;
        if (*status == FILE_DIGEST_OK && std::fgetc(f) == EOF && !std::ferror(f))
            return DIGEST_MADE;
        *status = FILE_DIGEST_OK;
        std::clearerr(f);
        if (std::fseek(f, 0, SEEK_SET) != 0) return DIGEST_NONE;
    }
    // Not seekable: hash from where the stream stands, which is its start.
    if (size < 0) std::clearerr(f);
    return TryHashToEnd(f, digest) ? DIGEST_MADE : DIGEST_NONE;
}

Value DigestValue(const uint8_t digest[SHA256_DIGEST_BYTES], bool raw) {
    if (raw) return BlockOfBytes(digest, SHA256_DIGEST_BYTES);
    return NewString(DigestToHex(digest));
}

// The fatal end of a hash that failed part-way, as HashFileRegion ends it.
[[noreturn]] void EndOnDigestFailure(FileDigestStatus status) {
    LogError("%s", FileDigestFailureText(status));
    if (g_fileDigestHooks.exitProcess) g_fileDigestHooks.exitProcess(FILE_DIGEST_EXIT_STATUS);
    std::exit(FILE_DIGEST_EXIT_STATUS);
}

long DigestWork(void* arg, void** result) {
    auto* job = static_cast<DigestJob*>(arg);
    *result = job;
    FILE* f = std::fopen(job->path, "rb");
    if (!f) return 0;
    FileDigestStatus status;
    job->done = DigestOpenFile(f, job->digest, &status) == DIGEST_MADE;
    job->status = status;
    std::fclose(f);
    return 0;
}

Value DigestFinish(void* result) {
    auto* job = static_cast<DigestJob*>(result);
    const FileDigestStatus status = FileDigestStatus(job->status);
    Value v = job->done ? DigestValue(job->digest, job->raw != 0) : NilValue();
    std::free(job->path);
    std::free(job);
    if (status != FILE_DIGEST_OK) EndOnDigestFailure(status);
    return v;
}

}  // namespace

Value FileSha256(Value* args, int count) {
    const bool raw = count > 1 && IsBool(args[1]) && ValueToBool(args[1]);
    if (HoldsNul(args[0])) return NilValue();
    const std::string path = ValueToCString(args[0]);
    FILE* f = OpenTrackedFile(path.c_str(), "rb");
    if (!f) return NilValue();
    uint8_t digest[SHA256_DIGEST_BYTES];
    FileDigestStatus status;
    const DigestOutcome outcome = DigestOpenFile(f, digest, &status);
    CloseTrackedFile(f);
    if (outcome == DIGEST_FAILED) EndOnDigestFailure(status);
    if (outcome == DIGEST_NONE) return NilValue();
    return DigestValue(digest, raw);
}

Value FileSha256Async(Value* args, int count) {
    if (HoldsNul(args[0])) return IoFiberWithResult(NilValue());
    auto* job = static_cast<DigestJob*>(AllocMemory(sizeof(DigestJob)));
    if (!job) return NilValue();
    job->raw = count > 1 && IsBool(args[1]) && ValueToBool(args[1]);
    job->path = DupCString(ValueToCString(args[0]));
    if (!job->path) {
        std::free(job);
        return NilValue();
    }
    return SubmitFiberJob(DigestWork, DigestFinish, job);
}

}  // namespace pelkor
