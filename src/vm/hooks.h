// Seams to work that lives outside this engine's finished parts: the services
// of the host interface, the system library, the native code compiler and the
// debuggers, which stand above the engine and install their entries when they
// start; and the engine's own later parts (I/O reactor and pool, signals,
// events, interrupts, argument checks, plug-in and async calls).  A NULL entry
// means the service is not linked in: the engine then skips that step, as the
// comment on each entry says.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct CallFrame;
struct Chunk;
struct FfiValue;
struct TlsConnection;
struct Fiber;
struct HashMap;
struct IoContext;
struct PelkorContext;
struct Scope;

struct NeighbourHooks {
    // Host interface and module loader.
    int (*isContextInterrupted)(PelkorContext* context);  // NULL: never interrupted
    // The host fiber starts or stops running a context's call (fiber NULL: it
    // stopped), so that an interrupt from another thread can reach the fiber.
    void (*contextFiber)(PelkorContext* context, Fiber* fiber);
    void (*freeBundleTable)();                            // VM teardown
    void (*registerBundledDeps)();                        // before a top level runs
    // The export table of a module value (borrowed); NULL while the module is
    // deferred.  NULL entry: no module has exports.
    HashMap* (*moduleExports)(Value module);
    // System library.
    void (*shutdownFfi)();  // VM teardown: unload plug-ins
    // TLS connections, named by 1-based handles, for the reactor's streams of
    // the TLS kind.  NULL entries: no TLS layer (lookups find nothing).
    TlsConnection* (*lookupTlsHandle)(int32_t handle);     // NULL: out of range or empty
    int (*getTlsSocket)(TlsConnection* tls);                // -1 when none
    uint64_t (*getTlsPendingBytes)(TlsConnection* tls);     // readable without waiting; 0 for NULL
    // Bytes read; 0 closed cleanly, -2 nothing yet, -1 failure (also NULL or n 0).
    int64_t (*readTls)(TlsConnection* tls, void* into, uint64_t n);
    int64_t (*writeTls)(TlsConnection* tls, const void* data, uint64_t n);  // -1 failure
    void (*closeTlsHandle)(int32_t handle);                 // ignores bad or empty handles
    // Plug-in calls (CallFfiFunction; without the conversions no plug-in
    // function can be called): the current library, the pin table of Block
    // arguments, and the value conversions of the plug-in interface.
    void* (*swapFfiLibrary)(void* library);  // the previous library
    void (*setFfiLibrary)(void* library);
    void (*pinFfiBlockArgs)(const Value* args, uint32_t count);
    void (*clearFfiPins)();
    void (*convertValueToFfi)(Value v, FfiValue* out, int depth);
    Value (*convertFfiToValue)(FfiValue* result);  // owned; frees what the record owned
    void (*freeFfiValue)(FfiValue* v);
    // Native code compiler.
    void (*printJitStats)();               // VM teardown, with OPT_STATS
    void (*jitCompileFunction)(Value fn);  // before a callback runs; NULL: no native code
    void (*jitCompileChunkTree)(Chunk* chunk);
    // Debuggers.
    void (*checkLineStop)(CallFrame* frame);  // every LINE while DebugHooksActive
    void (*stopAtBreakpointStatement)(CallFrame* frame, uint16_t code);
    void (*enterPostMortemDebugger)(CallFrame* frame, Value exception);
    void (*closeDapSession)(int exitCode);  // first step of the VM teardown
};
extern NeighbourHooks g_neighbourHooks;

// The machine code of a compiled function, entered like a builtin handler with
// this (or VALUE_NONE) stored after the last argument; an owned result.
using NativeEntry = Value (*)(Value* args, int count);

// Owned by the debuggers (set while any of them must see every line); the
// interpreter only reads it.
extern int DebugHooksActive;
// Calls that entered a function's native code directly; reported by the JIT statistics.
extern uint64_t JitNativeEntryCount;

struct EngineHooks {
    // Host interrupt check before each slice and nested run; NULL: none.
    void (*checkInterrupt)(Fiber* fiber);
    // The I/O reactor's table of a Vm; NULL: the Vm has none.
    IoContext* (*newIoContext)();
    void (*freeIoContext)(IoContext* io);
    void (*setCurrentIoContext)(IoContext* io);
    void (*resetIoContext)();
    void (*shutdownIoContext)();  // pending-operation warning and statistics
    // The worker pool.
    void (*startIoPool)(uint32_t threads);
    void (*stopIoPool)();
    // Signal handlers: install (saving the previous actions), and restore them
    // when installed and clear the pending mask.
    void (*installSignalHandlers)();
    void (*restoreSignalHandlers)();
    // Events: signal event index with value (borrowed).
    void (*signalEvent)(int index, Value value);
    // Argument checks of a call whose arguments are args[0..n); raise on mismatch.
    void (*checkArgs)(Value callable, Value* args, uint32_t n);
    // Calls that CallValue hands on: a plug-in function, an async function.
    void (*callFfiFunction)(Value ffiFunction, uint32_t n);
    void (*spawnAsyncCall)(Value receiver, Value fn, uint32_t n);
    // A plug-in function's declared argument count (255: variadic) and its
    // argument masks (one per parameter, at most 16 read; NULL for none);
    // false when the value has no record.  NULL: plug-in calls are not checked.
    bool (*ffiSignature)(Value ffiFunction, uint32_t* count, const uint32_t** masks);
    // The scheduler's turn: recorded signals become handler fibers, file
    // watches are polled, due timers fire.  NULL: nothing to do.
    void (*deliverPendingSignals)();
    void (*pollFileWatches)();
    void (*fireDueTimers)();
    // The reactor: poll (0 no wait, > 0 at most ms, < 0 block in short
    // pieces), the count of outstanding operations and pool jobs, and the VM
    // thread's sleep.  NULL: no I/O (count 0), and a plain sleep.
    void (*pumpIo)(int ms);
    uint32_t (*pendingIoCount)();
    void (*sleepMs)(double ms);
    // Whether the fiber's event wait still holds it at now (ms).  NULL: never.
    bool (*checkEventWait)(Fiber* fiber, double nowMs);
    // Frees a fiber's I/O operations without completing them; how many.
    int (*freeFiberIo)(Fiber* fiber);
    // Closes the file watches whose callbacks live in the scope's chain; how many.
    int (*closeWatchesForCallback)(Scope* scope);
};
extern EngineHooks g_engineHooks;

}  // namespace pelkor
