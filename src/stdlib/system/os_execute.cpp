// Running a shell command and collecting its output: synchronously on the VM
// thread, or as a worker-pool job whose record is plain memory (the command
// text and the output) that no Value ever touches off the VM thread.
#include "stdlib/system/os_execute.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/string.h"
#include "stdlib/system/executable_pin.h"
#include "stdlib/system/os_process.h"
#include "stdlib/system/path.h"
#include "stdlib/system/worker_job.h"

namespace pelkor {

namespace {

// The pin check a second argument asks for; nil (or no argument) asks none.
bool PinAllows(const char* command, Value* args, int count) {
    if (count < 2 || IsNil(args[1])) return true;
    if (!IsString(args[1])) return false;
    return VerifyExecutableHash(command, StringBytes(AsCell(args[1])));
}

// Output collected from a pipe with the system allocator: pieces of at most
// 255 bytes into a buffer of 256 bytes that doubles.  False (the buffer freed)
// when the output would pass MAX_CHILD_OUTPUT or memory runs out.
struct Output {
    char* data;
    size_t length;
};

bool ReadAll(FILE* pipe, Output* out) {
    size_t capacity = 256;
    out->data = static_cast<char*>(std::malloc(capacity));
    out->length = 0;
    if (!out->data) return false;
    char piece[255];
    size_t got;
    while ((got = std::fread(piece, 1, sizeof piece, pipe)) > 0) {
        if (out->length + got > MAX_CHILD_OUTPUT) {
            std::free(out->data);
            out->data = nullptr;
            return false;
        }
        if (out->length + got + 1 > capacity) {
            capacity *= 2;
            char* grown = static_cast<char*>(std::realloc(out->data, capacity));
            if (!grown) {
                std::free(out->data);
                out->data = nullptr;
                return false;
            }
            out->data = grown;
        }
        std::memcpy(out->data + out->length, piece, got);
        out->length += got;
    }
    out->data[out->length] = '\0';
    return true;
}

// "%s" of the command with the suffix, with the system allocator; NULL when
// memory runs out.
char* Wrap(const char* before, const char* command, const char* after) {
    const size_t n = std::strlen(before) + std::strlen(command) + std::strlen(after) + 1;
    char* text = static_cast<char*>(std::malloc(n));
    if (text) std::snprintf(text, n, "%s%s%s", before, command, after);
    return text;
}

Value OutputString(const Output& out) { return NewStringLazyHash(out.data, uint32_t(out.length)); }

// The asynchronous job: the command (NULL when the pin check failed) and,
// once the work ran, its output (NULL when there is none).
struct ExecuteJobRecord {
    char* command;
    Output output;
};

long ExecuteJob(void* arg, void** result) {
    auto* job = static_cast<ExecuteJobRecord*>(arg);
    *result = job;
    if (!job->command) return 0;
    FILE* pipe = popen(job->command, "r");
    if (!pipe) return 0;
    if (!ReadAll(pipe, &job->output)) job->output = {nullptr, 0};
    pclose(pipe);
    return 0;
}

Value FinishExecuteJob(void* result) {
    auto* job = static_cast<ExecuteJobRecord*>(result);
    Value v = job->output.data ? OutputString(job->output) : NilValue();
    std::free(job->output.data);
    std::free(job->command);
    std::free(job);
    return v;
}

}  // namespace

Value OsExecute(Value* args, int count) {
    // The shell would run the command only up to a NUL in it.
    if (!IsString(args[0]) || HoldsNul(args[0])) return NilValue();
    const char* command = StringBytes(AsCell(args[0]));
    if (!PinAllows(command, args, count)) return NilValue();
    // Grouped, so that the standard error of every part of the command joins the output.
    char* text = Wrap("( ", command, " ) 2>&1");
    if (!text) return NilValue();
    FILE* pipe = popen(text, "r");
    std::free(text);
    if (!pipe) return NilValue();
    Output out = {};
    const bool complete = ReadAll(pipe, &out);
    const int closed = pclose(pipe);
    Value v = complete && closed != -1 ? OutputString(out) : NilValue();
    std::free(out.data);
    return v;
}

Value OsExecuteAsync(Value* args, int count) {
    if (!IsString(args[0])) return NilValue();
    const char* command = StringBytes(AsCell(args[0]));
    const bool allowed = !HoldsNul(args[0]) && PinAllows(command, args, count);
    auto* job = static_cast<ExecuteJobRecord*>(std::calloc(1, sizeof(ExecuteJobRecord)));
    if (!job) return NilValue();
    if (allowed) {
        job->command = Wrap("", command, " 2>&1");
        if (!job->command) {
            std::free(job);
            return NilValue();
        }
    }
    return SubmitFiberJob(ExecuteJob, FinishExecuteJob, job);
}

}  // namespace pelkor
