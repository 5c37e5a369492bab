// The services the engine calls but does not provide, one record per provider:
// the host interface, the module loader and packages, I/O and timers, the TLS
// layer, native plug-ins, the native code compiler and the debuggers.  Each
// provider fills its record, and VM start-up installs them all with one call
// to InstallServiceHooks.  An empty (NULL) entry means the provider is not
// linked in; the comment on each entry says what the engine does then.  The
// engine's own services (argument checks, async calls, plug-in call dispatch,
// the interrupt check) are called directly, never through these records.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "ffi_object.h"

namespace pelkor {

struct CallFrame;
struct Chunk;
struct Fiber;
struct HashMap;
struct IoContext;
struct PelkorContext;
struct Scope;
struct TlsConnection;

// The host interface: embedding contexts.
struct HostHooks {
    // Non-zero when the host asked to interrupt the context.  NULL: no context
    // is ever interrupted.
    int (*isContextInterrupted)(PelkorContext* context);
    // The host fiber starts (fiber) or stops (NULL) running a context's call,
    // so that an interrupt from another thread can reach the fiber.  NULL:
    // nobody is told.
    void (*contextFiber)(PelkorContext* context, Fiber* fiber);
    // VM.NotifyHost: hands the code and the payload (borrowed) to the host's
    // notify handler; false when it has none.  NULL: no host listens.
    bool (*notifyHost)(int32_t code, Value payload);
};
extern HostHooks g_hostHooks;

// The module loader and the packages of a bundle.
struct ModuleHooks {
    // The export table of a module value (borrowed); NULL while the module is
    // deferred.  NULL entry: no module has exports.
    HashMap* (*moduleExports)(Value module);
    // Registers the dependency packages of the loaded bundle before a program's
    // top level runs.  NULL: nothing is registered.
    void (*registerBundledDeps)();
    // VM teardown: frees the bundle table.  NULL: there is none.
    void (*freeBundleTable)();
    // VM.Import: indexes the library paths (once per VM) and imports a
    // module by path, version request and optional pin; an owned Module, or
    // NULL after the loader's error line.  NULL entry: nothing can be imported.
    void (*indexLibraryPaths)();
    Value (*importModule)(const char* path, const char* version, const char* fingerprint);
    // The SHA-256 hex digest of the file a module was loaded from, or NULL.
    const char* (*moduleDigest)(Value module);
    // A Module cell's finaliser and its printed name.  NULL: the record is
    // left alone, and the name prints as "?".
    void (*finalizeModule)(Cell* cell);
    const char* (*moduleName)(Value module);
};
extern ModuleHooks g_moduleHooks;

// I/O and timers: the reactor, the worker pool, signals, events, timers, file
// watches and the VM thread's sleep.
struct IoHooks {
    // The reactor's table of a Vm.  NULL: a Vm has none.
    IoContext* (*newIoContext)();
    void (*freeIoContext)(IoContext* io);        // NULL: nothing to free
    void (*setCurrentIoContext)(IoContext* io);  // SelectVm; NULL: nothing to select
    void (*resetIoContext)();                    // VM start-up; NULL: nothing to reset
    // VM teardown: the pending-operation warning and the statistics.  NULL:
    // nothing is reported.
    void (*shutdownIoContext)();
    // The worker pool.  NULL: no pool is started or stopped.
    void (*startIoPool)(uint32_t threads);
    void (*stopIoPool)();
    // Signal handlers: install (saving the previous actions), and restore them
    // and clear the pending mask.  NULL: signals keep their actions.
    void (*installSignalHandlers)();
    void (*restoreSignalHandlers)();
    // The scheduler's turn: recorded signals become handler fibers, file
    // watches are polled, due timers fire.  NULL: that step does nothing.
    void (*deliverPendingSignals)();
    void (*pollFileWatches)();
    void (*fireDueTimers)();
    // Signals event index with value (borrowed).  NULL: the value is dropped.
    void (*signalEvent)(int index, Value value);
    // Whether the fiber's event wait still holds it at now (ms).  NULL: never.
    bool (*checkEventWait)(Fiber* fiber, double nowMs);
    // Closes the file watches the context's code opened or whose callbacks
    // live in the scope's chain; how many.  NULL: none are closed.
    int (*closeContextWatches)(PelkorContext* context, Scope* scope);
    // The reactor: poll (0 no wait, > 0 at most ms, < 0 block in short
    // pieces), the count of outstanding operations and pool jobs, and the VM
    // thread's sleep.  NULL: no I/O (count 0), and a plain sleep.
    void (*pumpIo)(int ms);
    uint32_t (*pendingIoCount)();
    void (*sleepMs)(double ms);
    // Frees a fiber's I/O operations without completing them; how many, its
    // pool jobs still running (which cannot be freed) counted in.  NULL: none.
    int (*freeFiberIo)(Fiber* fiber);
};
extern IoHooks g_ioHooks;

// TLS connections, named by 1-based handles, for the reactor's streams of the
// TLS kind.  NULL entries: no TLS layer, lookups find nothing.
struct TlsHooks {
    TlsConnection* (*lookupTlsHandle)(int32_t handle);   // NULL: out of range or empty
    int (*getTlsSocket)(TlsConnection* tls);             // -1 when none
    uint64_t (*getTlsPendingBytes)(TlsConnection* tls);  // readable without waiting; 0 for NULL
    // Bytes read; 0 closed cleanly, -2 nothing yet, -1 failure (also NULL or n 0).
    int64_t (*readTls)(TlsConnection* tls, void* into, uint64_t n);
    int64_t (*writeTls)(TlsConnection* tls, const void* data, uint64_t n);  // -1 failure
    void (*closeTlsHandle)(int32_t handle);  // ignores bad or empty handles
    // The next byte without consuming it, -1 when there is none or on failure.
    int (*peekTlsByte)(TlsConnection* tls);
};
extern TlsHooks g_tlsHooks;

// Native plug-ins: the current library, the pin table of Block arguments and
// the value conversions of the plug-in interface.
struct FfiHooks {
    // Makes the function's library current around its call.  NULL: callbacks
    // from plug-ins are not routed by library.
    void* (*swapFfiLibrary)(void* library);  // the previous library
    void (*setFfiLibrary)(void* library);
    // Block arguments pinned while the result is converted.  NULL: nothing pinned.
    void (*pinFfiBlockArgs)(const Value* args, uint32_t count);
    void (*clearFfiPins)();
    // The conversions; without all three no plug-in function can be called
    // (the call raises RuntimeError).
    void (*convertValueToFfi)(Value v, FfiValue* out, int depth);
    Value (*convertFfiToValue)(FfiValue* result);  // owned; frees what the record owned
    void (*freeFfiValue)(FfiValue* v);
    void (*shutdownFfi)();  // VM teardown: unload plug-ins; NULL: none are loaded
    // Frees the record behind an FFIFunction cell; only this provider makes them.
    void (*finalizeFfiFunction)(Cell* c);
};
extern FfiHooks g_ffiHooks;

// The native code compiler's side of a run.  NULL entries: no native code.
struct JitHooks {
    // Before a callback runs, so that it may take the direct native path.
    void (*compileFunction)(Value fn);
    // After a program's top level ran.
    void (*compileChunkTree)(Chunk* chunk);
    void (*printStats)();  // VM teardown, with OPT_STATS
};
extern JitHooks g_jitHooks;

// The debuggers.  NULL entries: no debugger; the program runs on.
struct DebugHooks {
    void (*checkLineStop)(CallFrame* frame);  // every LINE while DebugHooksActive
    void (*stopAtBreakpointStatement)(CallFrame* frame, uint16_t code);
    // An unhandled exception with OPT_DEBUG set and frames left.
    void (*enterPostMortemDebugger)(CallFrame* frame, Value exception);
    void (*closeDapSession)(int exitCode);  // first step of the VM teardown
};
extern DebugHooks g_debugHooks;

// What VM start-up installs: one record per provider; a NULL member means the
// provider is not linked in, and its record is emptied.
struct ServiceHooks {
    const HostHooks* host;
    const ModuleHooks* modules;
    const IoHooks* io;
    const TlsHooks* tls;
    const FfiHooks* ffi;
    const JitHooks* jit;
    const DebugHooks* debug;
};

// Copies every provider's record.  Called once at VM start-up, before the Vm
// record is made (its I/O context comes from the I/O provider).
void InstallServiceHooks(const ServiceHooks& services);

// The machine code of a compiled function, entered like a builtin handler with
// this (or VALUE_NONE) stored after the last argument; an owned result.
using NativeEntry = Value (*)(Value* args, int count);

// Owned by the debuggers (set while any of them must see every line, through
// SetDebugHooksActive); the interpreter only reads it.
extern int DebugHooksActive;
// OP_LINE while DebugHooksActive is 0, else a byte that is no opcode: the
// interpreter's stores do the LINE after them when the next byte equals it,
// one compare for both tests.
extern uint8_t LineSkipOpcode;
void SetDebugHooksActive(int active);
// Calls that entered a function's native code directly; reported by the JIT statistics.
extern uint64_t JitNativeEntryCount;

}  // namespace pelkor
