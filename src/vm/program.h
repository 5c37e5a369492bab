// The program run (top level, then Main as a fiber under the scheduler), the
// host fiber on which the host's calls and chunk runs execute, the boundary
// where calls from native code into script end up when they raise, the
// host's interrupt request, and the end of a fiber that failed.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/vm.h"

namespace pelkor {

struct Chunk;
struct Fiber;
struct PelkorContext;

// XXH64 of "Main", the entry the run-file call looks for.
constexpr uint64_t MAIN_NAME_HASH = 0xc6783a229050bedcull;

// RunProgram results besides Main's exit code.
constexpr int RUN_NO_MAIN = -1;
constexpr int RUN_BAD_CHUNK = -2;
constexpr int RUN_TOP_LEVEL_FAILED = -3;
// Main ended by an uncaught exception: the run failed as a failed top level does.
constexpr int RUN_MAIN_FAILED = -3;

// CallOnHostFiber results.
constexpr int HOST_CALL_OK = 0;
constexpr int HOST_CALL_NO_VM = -1;
constexpr int HOST_CALL_NOT_CALLABLE = -2;
constexpr int HOST_CALL_BAD_ARGUMENTS = -3;
constexpr int HOST_CALL_RAISED = -4;
constexpr int HOST_CALL_NO_RESULT = -5;

// RunChunkInContext results.
constexpr int CHUNK_RUN_OK = 0;
constexpr int CHUNK_RUN_REJECTED = -2;
constexpr int CHUNK_RUN_RAISED = -3;
constexpr int CHUNK_RUN_STOPPED = -4;

// Runs the chunk's top level, then the function named by entryHash as a fiber,
// and the scheduler until no work is left: Main's exit code, or one of the
// RUN_* codes.  The Vm owns the chunk from here on.
int RunProgram(Chunk* chunk, uint64_t entryHash);
// The top level alone on its own fiber: 0, RUN_BAD_CHUNK or RUN_TOP_LEVEL_FAILED
// (also when it yields or waits: it is never resumed).
int RunTopLevel(Chunk* chunk);

// Turns a pending host interrupt of the fiber into an Interrupted exception.
void CheckInterrupt(Fiber* fiber);
// Whether the host's interrupt of the fiber's context still stands.
bool InterruptStands(const Fiber* fiber);
// The host's interrupt request for a fiber (the running one when NULL); safe
// to call from any thread.
void RequestInterrupt(Fiber* fiber);

// Native-to-script calls that never let an exception escape.  Catching: *raised
// becomes 1 when the call raised (reported unless a plug-in guard is
// installed, which then takes over); Swallowing: reported and dropped.  The
// result is owned; nil after a failure.
Value CallValueCatching(Value callee, const Value* args, int n, const char* name, int* raised);
Value CallValueSwallowing(Value callee, Value* args, int n, const char* name);
// The "[boundary]" warning, the exception printed and dropped, and the fiber
// unwound to the given depth, operand height and try index.
void ReportSwallowedException(int32_t depth, uint32_t top, int32_t tryIndex, const char* name);

// What a host call changes and gives back: the running fiber, its Value, the
// current scope, the operand-stack mirror, and the host fiber's own state.
struct HostCallSave {
    Fiber* fiber;
    Value fiberValue;
    Scope* scope;
    OperandStackMirror stack;
    FiberPolicy policy;
    PelkorContext* context;
    FiberLimits limits;
    int32_t quantum;
    uint8_t flags;
    uint8_t status;
    uint8_t keepSetUp;  // an outermost call of a context: its set-up stays at leave
    int32_t depth;
    uint32_t top;
    int32_t tryIndex;
};

Fiber* EnterHostFiber(HostCallSave* save, const FiberPolicy* policy, PelkorContext* context,
                      const FiberLimits* limits);
void LeaveHostFiber(HostCallSave* save);
// A context about to be freed: the idle host fiber stops naming it.
void ForgetHostFiberContext(PelkorContext* context);
// Calls callee with argc arguments on the host fiber: one of the HOST_CALL_*
// codes; *result and *error (when given) receive owned values.
int CallOnHostFiber(Value callee, const Value* args, int argc, Value* result, Value* error,
                    const FiberPolicy* policy, PelkorContext* context, const FiberLimits* limits);
// The same for a caller that has made CallOnHostFiber's checks itself: a VM
// that runs, argc within 0 to MAX_CALL_ARGUMENTS with args given for it, and
// a callable callee; *result and *error are cleared here.
int CallCheckedOnHostFiber(Value callee, const Value* args, int argc, Value* result, Value* error,
                           const FiberPolicy* policy, PelkorContext* context,
                           const FiberLimits* limits);
// Runs a chunk's top level in scope on the host fiber: one of the CHUNK_RUN_* codes.
int RunChunkInContext(Chunk* chunk, Scope* scope, const FiberPolicy* policy, PelkorContext* context,
                      const FiberLimits* limits);

// The end of a fiber whose slice left an exception pending: handed to the
// fiber awaiting it, dropped for an interrupted one, else reported.
void FinishFailedFiber(Fiber* fiber);

// Around a destructor's call: takes the pending exception and the exception
// and yield flags off the running fiber (1 when something was kept), and puts
// the kept state back, releasing whatever the call left pending.
int TakePendingState(Value* exception, uint32_t* flagBits);
void RestorePendingState(Value exception, uint32_t flagBits);

}  // namespace pelkor
