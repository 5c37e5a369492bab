// The built-in Exception class, exception instances, stack-trace strings and the
// reports of uncaught exceptions.  Fibers and frames belong to the engine, which
// lets this code see them through the FiberView it installs.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct Scope;

// One call frame as the stack trace and the reports see it.
struct StackFrameView {
    const char* functionName;  // the frame's own name text, NULL when it has none
    const char* sourceName;    // the chunk's source name, NULL when none
    const void* chunk;         // the frame's chunk (for the name search)
    int64_t ip;                // instruction offset
    int32_t line;              // current line, -1 when unknown
};

// What this code needs of the engine's current fiber; each entry may be NULL
// (then there is no current fiber).
struct FiberView {
    // Whether a fiber is current; writes its id.
    bool (*current)(uint32_t* id);
    int (*frameCount)();
    bool (*frame)(int index, StackFrameView* out);
    // Name of a function that uses the chunk, found among the root scope's
    // callables; NULL when none is found.
    const char* (*nameOfChunk)(const void* chunk);
    // The pending exception (borrowed), NULL when none.
    Value (*pending)();
    // Makes the exception (taken over) pending, releasing an earlier one.
    void (*setPending)(Value exception);
    // Unwinds the current fiber completely and marks it Finished.
    void (*unwindAndFinish)();
    // Hands the innermost frame and the exception to the post-mortem debugger
    // when the debugger option is on.
    void (*postMortem)(Value exception);
};
extern FiberView g_fiberView;

constexpr int EXCEPTION_NAME_COUNT = 27;
// The exception names in registration order, with their codes.
struct ExceptionName {
    const char* name;
    int code;
};
extern const ExceptionName kExceptionNames[EXCEPTION_NAME_COUNT];

// The static Exception class cell (filled on first use if no VM registered it).
Value ExceptionClassValue();
// Fills the class record afresh and binds it as "Exception" in the root scope.
void RegisterExceptionClass(Scope* root);

// The exception that raising out-of-memory uses, made at VM start so that the
// raise needs no memory; released before the VM's cells are swept, with the
// traces kept for reuse between the two.
void PrepareOutOfMemoryException();
void ReleasePreparedException();
// The prepared exception (owned) with its first field values, NULL when none
// was prepared; it has no stack trace, since making one needs memory.
Value PreparedOutOfMemoryException();

Value NewException(int code, const char* message);
// Whether the engine has a current fiber (its id written when id is given).
bool HaveCurrentFiber(uint32_t* id = nullptr);
Value BuildStackTrace();
void PrintException(Value exception);
// The same line as a report: to the log handler, else standard error.
void ReportException(Value exception);
void ReportUnhandledException();

}  // namespace pelkor
