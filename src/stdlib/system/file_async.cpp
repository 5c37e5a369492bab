// The asynchronous File members.  A job record is made on the VM thread with
// copies of its texts; the work runs on a pool thread with plain fopen and
// malloc and touches no Value; the finish runs on the VM thread, turns the
// result into the awaited value and frees the record.
#include "stdlib/system/file_async.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/print.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "stdlib/system/file_io.h"
#include "stdlib/system/path.h"
#include "stdlib/system/worker_job.h"
#include "vm/fiber.h"
#include "vm/io_pool.h"
#include "vm/reactor.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

constexpr int64_t BYTES_READ_LIMIT = 2147483647;

// A whole-file read: the text (NUL-terminated) or the bytes.
struct ReadJob {
    char* path;
    char* data;  // malloc'ed by the work; NULL when nothing was read
    uint64_t length;
    int32_t ok;
};

struct WriteJob {
    char* path;
    char* text;
    uint64_t textLength;
    int32_t ok;
};

struct CopyJob {
    char* source;
    char* destination;
    int32_t ok;
};

// Reads the whole file into a malloc'ed buffer (one byte more when a
// terminator is wanted); false when it cannot.
bool ReadWhole(ReadJob* job, int64_t limit, bool terminate) {
    FILE* f = std::fopen(job->path, "rb");
    if (!f) return false;
    job->data = ReadToEnd(f, uint64_t(limit), terminate, &job->length);
    std::fclose(f);
    return job->data != nullptr;
}

long ReadTextWork(void* arg, void** result) {
    auto* job = static_cast<ReadJob*>(arg);
    job->ok = ReadWhole(job, MAX_STRING_SIZE, true);
    *result = job;
    return 0;
}

long ReadBytesWork(void* arg, void** result) {
    auto* job = static_cast<ReadJob*>(arg);
    job->ok = ReadWhole(job, BYTES_READ_LIMIT, false);
    *result = job;
    return 0;
}

long WriteTextWork(void* arg, void** result) {
    auto* job = static_cast<WriteJob*>(arg);
    if (FILE* f = std::fopen(job->path, "wb")) {
        const size_t n = size_t(job->textLength);
        job->ok = (n == 0 || std::fwrite(job->text, 1, n, f) == n) && std::fflush(f) == 0;
        if (std::fclose(f) != 0) job->ok = 0;
    }
    *result = job;
    return 0;
}

long CopyWork(void* arg, void** result) {
    auto* job = static_cast<CopyJob*>(arg);
    // A file copied onto itself would be emptied; it stays as it is.
    FILE* in = IsSameFile(job->source, job->destination) ? nullptr : std::fopen(job->source, "rb");
    if (in) {
        if (FILE* out = std::fopen(job->destination, "wb")) {
            job->ok = CopyStream(in, out);
            if (std::fclose(out) != 0) job->ok = 0;
        }
        std::fclose(in);
    }
    *result = job;
    return 0;
}

Value ReadTextFinish(void* result) {
    auto* job = static_cast<ReadJob*>(result);
    Value v = job->ok && job->data ? AdoptText(job->data) : NilValue();
    if (!job->ok) std::free(job->data);
    std::free(job->path);
    std::free(job);
    return v;
}

Value ReadBytesFinish(void* result) {
    auto* job = static_cast<ReadJob*>(result);
    Value v = job->ok ? BlockOfBytes(job->data, job->length) : NilValue();
    std::free(job->data);
    std::free(job->path);
    std::free(job);
    return v;
}

Value WriteTextFinish(void* result) {
    auto* job = static_cast<WriteJob*>(result);
    const Value v = MakeBool(job->ok);
    std::free(job->path);
    std::free(job->text);
    std::free(job);
    return v;
}

Value CopyFinish(void* result) {
    auto* job = static_cast<CopyJob*>(result);
    const Value v = job->ok ? VALUE_TRUE : NilValue();
    std::free(job->source);
    std::free(job->destination);
    std::free(job);
    return v;
}

// A zeroed record for a job of the calling fiber; NULL (nothing waits) when
// no fiber runs or memory runs out.
template <typename Job>
Job* NewJob() {
    if (!g_rt.currentFiber) return nullptr;
    return static_cast<Job*>(AllocMemory(sizeof(Job)));
}

// A tracked copy of the argument's text; NULL after the allocator's error.
char* CopyText(Value v) { return DupCString(ValueToCString(v)); }

Value StartRead(Value path, IoWorkFn work, IoFinishFn finish) {
    if (HoldsNul(path)) return IoFiberWithResult(NilValue());
    auto* job = NewJob<ReadJob>();
    if (!job) return NilValue();
    job->path = CopyText(path);
    if (!job->path) {
        std::free(job);
        return NilValue();
    }
    return SubmitFiberJob(work, finish, job);
}

}  // namespace

Value FileReadTextAsync(Value* args, int) {
    return StartRead(args[0], ReadTextWork, ReadTextFinish);
}

Value FileReadAllBytesAsync(Value* args, int) {
    return StartRead(args[0], ReadBytesWork, ReadBytesFinish);
}

Value FileWriteTextAsync(Value* args, int) {
    if (HoldsNul(args[0])) return IoFiberWithResult(VALUE_FALSE);
    auto* job = NewJob<WriteJob>();
    if (!job) return NilValue();
    job->path = CopyText(args[0]);
    const char* bytes = IsString(args[1]) ? StringBytes(AsCell(args[1])) : ValueToCString(args[1]);
    const uint64_t length = IsString(args[1]) ? StringLength(AsCell(args[1])) : std::strlen(bytes);
    job->text = job->path ? static_cast<char*>(AllocMemory(size_t(length) + 1)) : nullptr;
    if (!job->text) {
        std::free(job->path);
        std::free(job);
        return NilValue();
    }
    std::memcpy(job->text, bytes, size_t(length));
    job->textLength = length;
    return SubmitFiberJob(WriteTextWork, WriteTextFinish, job);
}

Value FileCopyAsync(Value* args, int) {
    if (HoldsNul(args[0]) || HoldsNul(args[1])) return IoFiberWithResult(NilValue());
    auto* job = NewJob<CopyJob>();
    if (!job) return NilValue();
    job->source = CopyText(args[0]);
    job->destination = job->source ? CopyText(args[1]) : nullptr;
    if (!job->destination) {
        std::free(job->source);
        std::free(job);
        return NilValue();
    }
    return SubmitFiberJob(CopyWork, CopyFinish, job);
}

}  // namespace pelkor
