// The engine's side of the seams that the lower subsystems leave open: the
// view of the current fiber through which errors become its pending exception
// and stack traces see its frames, the current-frame location of log lines,
// the fiber hooks of the allocator, the globals scope of new functions, the
// freeing of their chunks, the fiber id of the display form, the
// debug-information switch of new chunks and the destructor calls.  InitVmEx
// installs them all with one call.
#include "bytecode/chunk.h"
#include "core/class.h"
#include "core/exception.h"
#include "core/function.h"
#include "core/hashmap.h"
#include "core/print.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "crypto/file_digest.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/io_pool.h"
#include "vm/program.h"
#include "vm/seams.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

bool ViewCurrent(uint32_t* id) {
    if (!g_rt.currentFiber) return false;
    *id = g_rt.currentFiber->id;
    return true;
}

int ViewFrameCount() { return g_rt.currentFiber ? g_rt.currentFiber->depth : 0; }

bool ViewFrame(int index, StackFrameView* out) {
    Fiber* f = g_rt.currentFiber;
    if (!f || index < 0 || index >= f->depth) return false;
    const CallFrame& frame = f->frames[index];
    out->functionName = frame.name;
    out->sourceName = frame.chunk ? frame.chunk->sourceName : nullptr;
    out->chunk = frame.chunk;
    out->ip = frame.ip;
    out->line = frame.line ? frame.line : -1;
    return true;
}

// The name of a root-scope function whose record runs this very chunk.
const char* ViewNameOfChunk(const void* chunk) {
    Scope* root = g_rootScope;
    if (!root || !chunk) return nullptr;
    for (uint32_t b = 0; b < root->capacity; b++) {
        for (const ScopeEntry* e = root->buckets[b]; e; e = e->next) {
            const FunctionRecord* record = GetFunctionRecord(e->value);
            if (record && record->chunk == chunk && IsString(record->name))
                return StringBytes(AsCell(record->name));
        }
    }
    return nullptr;
}

Value ViewPending() {
    Fiber* f = g_rt.currentFiber;
    return f && (f->flags & FIBER_EXCEPTION) ? f->exception : VALUE_NONE;
}

void ViewSetPending(Value exception) {
    Fiber* f = g_rt.currentFiber;
    if (!f) {
        ReleaseValue(exception);
        return;
    }
    Value old = f->exception;
    f->exception = exception;
    f->flags |= FIBER_EXCEPTION;
    ReleaseValue(old);
}

void ViewUnwindAndFinish() {
    Fiber* f = g_rt.currentFiber;
    if (!f) return;
    UnwindCurrentFiber();
    f->status = FIBER_STATUS_FINISHED;
}

void ViewPostMortem(Value exception) {
    Fiber* f = g_rt.currentFiber;
    if (!(CurrentOptions() & OPT_DEBUG) || !f || f->depth <= 0) return;
    if (g_debugHooks.enterPostMortemDebugger)
        g_debugHooks.enterPostMortemDebugger(TopFrame(f), exception);
}

bool CurrentFrameLocation(const char** functionName, const char** sourceName, int* line) {
    // A line logged by a pool job has no script location, and the VM thread's
    // frames are not the worker's to read.
    if (OnIoWorkerThread()) return false;
    Fiber* f = g_rt.currentFiber;
    if (!f || f->depth <= 0 || !f->frames) return false;
    const CallFrame* frame = TopFrame(f);
    *functionName = frame->name;
    *sourceName = frame->chunk ? frame->chunk->sourceName : nullptr;
    *line = frame->line ? frame->line : -1;
    return true;
}

Scope* CurrentScopeForFunctions() { return g_rt.currentScope; }

int FiberIdForPrint(Value fiber) {
    Fiber* f = FiberOf(fiber);
    return f ? int(f->id) : 0;
}

bool DebugInfoWanted() { return (CurrentOptions() & OPT_DEBUG_INFO) != 0; }

}  // namespace

void InstallEngineSeams() {
    g_fiberView = {ViewCurrent, ViewFrameCount, ViewFrame,           ViewNameOfChunk,
                   ViewPending, ViewSetPending, ViewUnwindAndFinish, ViewPostMortem};
    g_currentFrameHook = CurrentFrameLocation;
    g_cellHooks.finalizeFiber = FinalizeFiber;
    g_cellHooks.fiberHasException = CurrentFiberHasException;
    g_functionHooks.currentScope = CurrentScopeForFunctions;
    g_functionHooks.freeChunk = FreeChunk;
    g_printHooks.fiberId = FiberIdForPrint;
    g_chunkDebugInfoHook = DebugInfoWanted;
    g_destructorHooks = {CallValueSwallowing, TakePendingState, RestorePendingState};
    InstallFileDigestHooks({ExitVm});
}

}  // namespace pelkor
