// The embedding interface's VM, context, loading and calling functions: each
// checks its arguments, forwards to the compile driver or the engine and turns
// their results into the interface's result codes.
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "pelkor.h"

#include "bytecode/chunk.h"
#include "compiler/compile.h"
#include "compiler/source.h"
#include "debug/debug_service.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/string.h"
#include "host/context.h"
#include "host/module_bundle.h"
#include "host/module_execute.h"
#include "host/module_loader.h"
#include "host/module_record.h"
#include "host/module_search.h"
#include "host/package_bundle.h"
#include "host/package_loader.h"
#include "jit/jit_driver.h"
#include "jit/lower.h"
#include "stdlib/system/ffi.h"
#include "stdlib/system/tls_backend.h"
#include "host/entry.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/io_service.h"
#include "vm/reactor.h"
#include "vm/program.h"
#include "vm/scheduler.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

// The header's numbers are the library's own.
static_assert(PELKOR_TYPE_NIL == TYPE_NIL && PELKOR_TYPE_CHAR == TYPE_CHAR &&
              PELKOR_TYPE_FLOAT == TYPE_FLOAT && PELKOR_TYPE_INT == TYPE_INT &&
              PELKOR_TYPE_STRING == TYPE_STRING && PELKOR_TYPE_OBJECT == TYPE_OBJECT &&
              PELKOR_TYPE_ARRAY == TYPE_ARRAY && PELKOR_TYPE_BOOL == TYPE_BOOL &&
              PELKOR_TYPE_BLOCK == TYPE_BLOCK && PELKOR_TYPE_FUNCTION == TYPE_FUNCTION &&
              PELKOR_TYPE_BUILTIN == TYPE_BUILTIN && PELKOR_TYPE_MODULE == TYPE_MODULE &&
              PELKOR_TYPE_EXCEPTION == TYPE_EXCEPTION &&
              PELKOR_TYPE_BOUND_METHOD == TYPE_BOUND_METHOD &&
              PELKOR_TYPE_POINTER == TYPE_POINTER && PELKOR_TYPE_FIBER == TYPE_FIBER &&
              PELKOR_TYPE_FFI_FUNCTION == TYPE_FFI_FUNCTION && PELKOR_TYPE_CLASS == TYPE_CLASS &&
              PELKOR_TYPE_INSTANCE == TYPE_INSTANCE && PELKOR_TYPE_STREAM == TYPE_STREAM &&
              PELKOR_TYPE_NUMBER == TYPE_NUMBER && uint32_t(PELKOR_TYPE_ANY) == TYPE_ANY);
static_assert(PELKOR_MEMBER_PURE == MEMBER_PURE &&
              PELKOR_MEMBER_NATIVE_CALL == MEMBER_JIT_CALLABLE);
static_assert(PELKOR_PERM_UNSAFE == PERM_UNSAFE && PELKOR_PERM_FFI == PERM_FFI &&
              PELKOR_PERM_LOCAL_IMPORT == PERM_LOCAL_IMPORT &&
              PELKOR_PERM_REMOTE_IMPORT == PERM_REMOTE_IMPORT &&
              PELKOR_PERM_INSECURE_HTTP == PERM_INSECURE_HTTP);
static_assert(
    PELKOR_MODULE_OBJECT == 1ull << MOD_OBJECT && PELKOR_MODULE_VM == 1ull << MOD_VM &&
    PELKOR_MODULE_ARRAY == 1ull << MOD_ARRAY && PELKOR_MODULE_HASH == 1ull << MOD_HASH &&
    PELKOR_MODULE_JSON == 1ull << MOD_JSON && PELKOR_MODULE_MATH == 1ull << MOD_MATH &&
    PELKOR_MODULE_NET == 1ull << MOD_NET && PELKOR_MODULE_STRING == 1ull << MOD_STRING &&
    PELKOR_MODULE_STREAM == 1ull << MOD_STREAM && PELKOR_MODULE_TIMERS == 1ull << MOD_TIMERS &&
    PELKOR_MODULE_CONSOLE == 1ull << MOD_CONSOLE && PELKOR_MODULE_DEBUG == 1ull << MOD_DEBUG &&
    PELKOR_MODULE_FILE == 1ull << MOD_FILE && PELKOR_MODULE_PATH == 1ull << MOD_PATH &&
    PELKOR_MODULE_DIRECTORY == 1ull << MOD_DIRECTORY && PELKOR_MODULE_TIME == 1ull << MOD_TIME &&
    PELKOR_MODULE_OS == 1ull << MOD_OS && PELKOR_MODULE_BUFFER == 1ull << MOD_BUFFER &&
    PELKOR_MODULE_REGEX == 1ull << MOD_REGEX && PELKOR_MODULE_FIBER == 1ull << MOD_FIBER &&
    PELKOR_MODULE_SCHEDULER == 1ull << MOD_SCHEDULER &&
    PELKOR_MODULE_COLLECTIONS == 1ull << MOD_COLLECTIONS &&
    PELKOR_MODULE_MEMORY == 1ull << MOD_MEMORY && PELKOR_MODULE_EVENT == 1ull << MOD_EVENT &&
    PELKOR_MODULE_CRYPTO == 1ull << MOD_CRYPTO && PELKOR_MODULE_CONVERT == 1ull << MOD_CONVERT &&
    PELKOR_MODULE_CLASS == 1ull << MOD_CLASS && PELKOR_MODULE_FFI == 1ull << MOD_FFI &&
    PELKOR_MODULE_FILEWATCH == 1ull << MOD_FILEWATCH && PELKOR_MODULE_TYPE == 1ull << MOD_TYPE &&
    PELKOR_MODULE_CHAR == 1ull << MOD_CHAR && PELKOR_MODULE_RANDOM == 1ull << MOD_RANDOM);

// The list is changed on the host thread only; PelkorInterrupt may look at it
// from another thread, so every access holds the lock.
std::mutex g_contextLock;
PelkorContext* g_contexts = nullptr;

PelkorNotifyHandler g_notifyHandler = nullptr;
void* g_notifyUser = nullptr;

bool VmRunning() { return g_rt.vmInitialised == 1 && g_rootScope != nullptr; }

int IsContextInterrupted(PelkorContext* context) {
    return context && context->interrupted.load(std::memory_order_acquire) ? 1 : 0;
}

// The host fiber starts (fiber) or stops (NULL) running the context's calls.
// Starting publishes the fiber: either this store (or, when the word is
// already published, the exchange of the fiber's flags just before) or the
// interrupting thread's load sees the other side's write, so an interrupt
// that arrives around the start of the call still reaches the fiber.
// Stopping takes the lock that PelkorInterrupt holds while it sets the
// fiber's bit: once the word is cleared, no interrupt of this context can
// still land on the fiber, whose flags the engine clears next.
void ContextFiber(PelkorContext* context, Fiber* fiber) {
    if (!context) return;
    if (!fiber) {
        std::lock_guard<std::mutex> lock(g_contextLock);
        context->fiber.store(nullptr, std::memory_order_seq_cst);
        return;
    }
    if (context->fiber.load(std::memory_order_relaxed) != fiber)
        context->fiber.store(fiber, std::memory_order_seq_cst);
    if (context->interrupted.load(std::memory_order_seq_cst)) RequestInterrupt(fiber);
}

// The services this library links in, one record per provider; the providers
// that are not built yet are left out and their entries stay empty.
bool NotifyHost(int32_t code, Value payload) {
    if (!g_notifyHandler) return false;
    g_notifyHandler(int(code), PelkorValue(payload), g_notifyUser);
    return true;
}

const HostHooks kHostHooks = {IsContextInterrupted, ContextFiber, NotifyHost};

// The compiler reads the running VM's option word.
uint32_t CompileOptionWord() { return CurrentOptions(); }

// The module loader's record; imports and bundled dependencies come with it.
const ModuleHooks kModuleHooks = {ModuleExportsOf,          RegisterBundledDeps, EndModuleLoading,
                                  IndexCurrentLibraryPaths, ImportModuleForVm,   ModuleDigestOf,
                                  FinalizeModuleCell,       ModuleNameForPrint};

ServiceHooks LinkedServices() {
    ServiceHooks services = {};
    services.host = &kHostHooks;
    services.io = &kIoHooks;
    services.debug = &kDebugHooks;
    services.ffi = &kFfiHooks;
    services.modules = &kModuleHooks;
    services.jit = JitServiceHooks();
    services.tls = &kTlsHooks;
    return services;
}

void FreeContext(PelkorContext* c) {
    CancelContextWork(c, c->globals);
    ReleaseScope(c->globals);
    ForgetHostFiberContext(c);  // last: nothing may name the context after this
    delete c;
}

// The internal configuration from the host's, with zero for what it leaves out.
pelkor::VmConfig InternalConfig(const ::VmConfig* in) {
    pelkor::VmConfig out = {};
    out.installSignals = in->installSignals;
    out.ioPool = in->ioPool;
    out.jit = in->jit;
    out.optimize = in->optimize;
    out.debugInfo = in->debugInfo;
    out.ffiPins = in->ffiPins;
    out.requireSigned = in->requireSigned;
    out.verbose = in->verbose;
    out.color = in->color;
    out.stackSlots = in->stackSlots;
    out.fifoSlots = in->fifoSlots;
    out.maxSlabs = in->maxSlabs;
    out.maxFibers = in->maxFibers;
    out.maxFrames = in->maxFrames;
    out.ioThreads = in->ioThreads;
    out.permissionsAdd = in->permissionsAdd;
    out.permissionsRemove = in->permissionsRemove;
    out.moduleDisableMask = in->moduleDisableMask;
    out.libraryPath = in->libraryPath;
    out.fuse = in->fuse;
    if (in->debugger == 1 && in->jit != 1) out.jit = -1;  // the debugger steps bytecode
    return out;
}

// The option bits the host switches through the fields appended to VmConfig.
void ApplyHostOptions(const ::VmConfig* in) {
    OptionBits bits = CurrentOptions();
    if (in->stats == 1) bits |= OPT_STATS;
    if (in->stats == -1) bits &= ~OptionBits(OPT_STATS);
    if (in->debugger == 1) bits |= OPT_DEBUG;
    if (in->debugger == -1) bits &= ~OptionBits(OPT_DEBUG);
    if (in->jitReport == 1) bits |= OPT_JIT_REPORT;
    if (in->jitReport == -1) bits &= ~OptionBits(OPT_JIT_REPORT);
    SetVmOptions(bits);
}

void ShutDownCurrentVm(int exitCode) {
    DestroyAllContexts();
    Vm* vm = g_rt.currentVm;
    if (!vm) return;
    ShutdownVm(exitCode);
    FreeVmState(vm);
    SelectVm(nullptr);
}

void HostLoadOptions(AnalysisOptions* options, bool requireEntry) {
    InitAnalysisOptions(options);
    if (!requireEntry) options->requireEntryPoint = 0;
    DisableWarningByName(options, "2000");
}

// An interrupt stays pending until a call or load of its context ends by it,
// so that none is lost: one that arrives before a call starts, or after its
// last safe point, stops the next one.  Nested calls leave it to the outermost.
bool EndedByInterrupt(PelkorContext* c, bool raised) {
    if (!raised || !c->interrupted.load(std::memory_order_acquire)) return false;
    if (LibraryEntryDepth() == 1) c->interrupted.store(0, std::memory_order_release);
    return true;
}

int RunLoaded(PelkorContext* c, Chunk* chunk) {
    if (!chunk) return PELKOR_ERR_LOAD;
    // The code's functions and methods resolve names in the context's globals.
    BindChunkToScope(chunk, c->globals);
    int rc = RunChunkInContext(chunk, c->globals, &c->policy, c, &c->limits);
    FreeChunk(chunk);
    EndedByInterrupt(c, rc == CHUNK_RUN_RAISED);
    switch (rc) {
        case CHUNK_RUN_OK:
            return PELKOR_OK;
        case CHUNK_RUN_RAISED:
            return PELKOR_ERR_SCRIPT_ERROR;
        case CHUNK_RUN_STOPPED:
            return PELKOR_ERR_INCOMPLETE;
        default:
            return PELKOR_ERR_LOAD;
    }
}

// Whether something can still resume the fiber: it is queued or running, its
// I/O is pending, it sleeps, it waits for events while some are reserved, or
// it waits for a fiber that can still go on.  A fiber that was started and
// left (an async call nobody awaits that gave up the VM) can never run again
// and is no work.
bool FiberCanGoOn(const Fiber* f, int depth = 0) {
    if (!f || f->status == FIBER_STATUS_FINISHED) return false;
    if ((f->flags & FIBER_QUEUED) || f == g_rt.currentFiber) return true;
    Vm* vm = g_rt.currentVm;
    if (f->status == FIBER_STATUS_WAIT_IO) return PendingIoCount() != 0;
    if (f->wakeMs > 0) return true;
    if (f->awaitedEvents != 0 && vm && vm->reservedEvents != 0) return true;
    if (f->status == FIBER_STATUS_WAIT_FIBER && depth < 64)
        return FiberCanGoOn(f->awaitedFiber, depth + 1);
    return false;
}

// The context's fibers that can go on, or its timers.
bool ContextCanRun(PelkorContext* c) {
    if (!HasPendingWork()) return false;  // nothing in the VM can run at all
    HashMap* table = GetFiberTable();
    HashMapIterator it;
    BeginHashMapIteration(&it, table);
    while (table && AdvanceHashMapIterator(&it)) {
        const Fiber* f = FiberOf(it.value);
        if (f && f->context == c && FiberCanGoOn(f)) return true;
    }
    SchedulerTables* st = g_rt.currentScheduler;
    for (int i = 0; st && i < MAX_TIMERS; i++) {
        const TimerSlot& t = st->timers[i];
        if (t.active && (t.context == c || IsFunctionInScope(t.callback, c->globals))) return true;
    }
    return false;
}

// The hashes of the names looked up last, picked by the address of the text:
// a host that names its functions with literals hashes each name once.  The
// bytes are compared too, as the same buffer may hold another name by now.
// Only admitted entries use it, one thread at a time.
struct NameHashEntry {
    const char* at;
    uint64_t hash;
    char text[32];
};
NameHashEntry g_nameHashes[4];

uint64_t LookupNameHash(const char* name) {
    NameHashEntry& e = g_nameHashes[(reinterpret_cast<uintptr_t>(name) >> 3) & 3];
    if (e.at == name && std::strcmp(e.text, name) == 0) return e.hash;
    const uint64_t hash = HashName(name);
    const size_t n = strnlen(name, sizeof e.text);
    if (n < sizeof e.text) {
        std::memcpy(e.text, name, n + 1);
        e.at = name;
        e.hash = hash;
    }
    return hash;
}

// The context's own binding of the name, when it is callable.
Value OwnCallable(PelkorContext* c, const char* name) {
    Value v = FindInScope(c->globals, LookupNameHash(name));
    return IsCallable(v) ? v : VALUE_NONE;
}

// A program's Main is started with no arguments: one that declares parameters
// would find them missing at run time, so the load refuses it, naming where
// the arguments really are.
bool MainTakesParameters(const Chunk* chunk, const char* path) {
    for (uint16_t i = 0; chunk && i < chunk->constantCount; i++) {
        const FunctionRecord* record = GetFunctionRecord(chunk->constants[i]);
        if (!record || record->ownerClass || !IsString(record->name)) continue;
        if (std::strcmp(StringBytes(AsCell(record->name)), "Main") != 0) continue;
        if (record->arity == 0) return false;
        LogError(
            "%s: Main must not declare parameters (it is started with none); "
            "read the program's arguments with Os.Args()\n",
            path);
        return true;
    }
    return false;
}

// Runs a compiled program unless its Main is one that cannot be started.
int RunProgramChunk(Chunk* chunk, const char* path) {
    if (MainTakesParameters(chunk, path)) {
        FreeChunk(chunk);
        return PELKOR_ERR_LOAD;
    }
    return RunProgram(chunk, HashName("Main"));
}

void WriteError(Value error, char* buffer, size_t size) {
    if (!buffer || size == 0) return;
    Value code = IsObjectLike(error) ? GetMember(error, HashName("Code")) : VALUE_NONE;
    Value text = IsObjectLike(error) ? GetMember(error, HashName("Error")) : VALUE_NONE;
    std::snprintf(buffer, size, "%lld: %s", static_cast<long long>(code ? ValueToInt(code) : 0),
                  IsString(text) ? StringBytes(AsCell(text)) : "");
}

// Both call entries run this and BeginCall on every call: inlined, as calls
// of their own they cost some fifty instructions more per call.
[[gnu::always_inline]] inline int CallForHost(PelkorContext* c, Value callee,
                                              const PelkorValue* args, int count,
                                              PelkorValue* result, char* error, size_t errorSize) {
    Value out = VALUE_NONE, raised = VALUE_NONE;
    // BeginCall and the callers' callable test made the engine's checks.
    int rc = CallCheckedOnHostFiber(callee, reinterpret_cast<const Value*>(args), count, &out,
                                    &raised, &c->policy, c, &c->limits);
    if (rc == HOST_CALL_OK && out && result) {
        *result = out;
    } else {
        ReleaseValue(out);
    }
    if (raised) {
        WriteError(raised, error, errorSize);
        ReleaseValue(raised);
    }
    if (EndedByInterrupt(c, rc == HOST_CALL_RAISED)) return PELKOR_ERR_INTERRUPTED;
    return rc;
}

// Clears the outputs first, then checks the arguments common to both calls.
[[gnu::always_inline]] inline int BeginCall(bool admitted, PelkorContext** c, const void* handle,
                                            bool nameGiven, int count, const PelkorValue* args,
                                            PelkorValue* result, char* error, size_t errorSize) {
    if (error && errorSize) error[0] = '\0';
    if (result) *result = NilValue();
    if (!admitted) return PELKOR_ERR_CONTEXT_BUSY;
    if (!handle || !nameGiven || count < 0 || count > 16 || (count > 0 && !args))
        return PELKOR_ERR_INVALID_ARGUMENT;
    if (!VmRunning()) return PELKOR_ERR_NOT_INITIALIZED;
    *c = LiveContext(handle);
    if (!*c) return PELKOR_ERR_INVALID_ARGUMENT;
    return PELKOR_OK;
}

}  // namespace

// Called only by an admitted entry, on the thread that alone changes the
// list: no writer can run beside it, so it reads without the lock (which
// keeps the list whole for PelkorInterrupt on other threads).
PelkorContext* LiveContext(const void* handle) {
    for (PelkorContext* c = g_contexts; c; c = c->next) {
        if (c == handle) return c;
    }
    return nullptr;
}

void DestroyAllContexts() {
    for (;;) {
        PelkorContext* c;
        {
            std::lock_guard<std::mutex> lock(g_contextLock);
            c = g_contexts;
            if (!c) return;
            g_contexts = c->next;
        }
        FreeContext(c);
    }
}

}  // namespace pelkor

using pelkor::LiveContext;
using pelkor::Value;

static pelkor::PelkorContext* Internal(::PelkorContext* c) {
    return reinterpret_cast<pelkor::PelkorContext*>(c);
}

extern "C" {

const VmConfig pelkorConfigDefaults = {};
const ContextOptions pelkorOptionsDefaults = {};

PELKOR_API int PelkorInitVM(const VmConfig* config) {
    using namespace pelkor;
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return PELKOR_ERR_CONTEXT_BUSY;
    g_rt.embedded = 1;
    EnableSlabReuse();  // a host may start VMs again and again
    ShutDownCurrentVm(0);
    InstallServiceHooks(LinkedServices());
    InstallModuleLoader();
    g_compileOptionsHook = CompileOptionWord;
    InstallJitLoweringHooks();  // the compile driver lowers typed functions to IR
    const ::VmConfig* given = config ? config : &pelkorConfigDefaults;
    Vm* vm = NewVmState();
    if (!vm) return PELKOR_ERR_RESOURCE;
    SelectVm(vm);
    pelkor::VmConfig internal = InternalConfig(given);
    if (InitVmEx(&internal) != 0) {
        FreeVmState(vm);
        SelectVm(nullptr);
        return PELKOR_ERR_RESOURCE;
    }
    ApplyHostOptions(given);
    // Memory ran out while the VM was built: it is not fit to run anything.
    if (g_allocator && g_allocator->exhausted) {
        ShutDownCurrentVm(0);
        return PELKOR_ERR_RESOURCE;
    }
    return PELKOR_OK;
}

PELKOR_API void PelkorShutdownVM(int exitCode) {
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return;
    pelkor::ShutDownCurrentVm(exitCode);
}

PELKOR_API void PelkorSetArgs(int count, const char** args) {
    if (!args) count = 0;
    pelkor::SetScriptArgs(count < 0 ? 0 : count, const_cast<char**>(args));
}

PELKOR_API void PelkorSetLogHandler(PelkorLogHandler handler, void* user) {
    pelkor::SetLogHandler(handler, user);
}

PELKOR_API void PelkorSetNotifyHandler(PelkorNotifyHandler handler, void* user) {
    pelkor::g_notifyHandler = handler;
    pelkor::g_notifyUser = handler ? user : nullptr;
}

PELKOR_API int PelkorRegisterModule(const char* name, const HostFunctionEntry* entries, int count) {
    if (!name || !entries || count <= 0) return PELKOR_ERR_INVALID_ARGUMENT;
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return PELKOR_ERR_CONTEXT_BUSY;
    static_assert(sizeof(::HostFunctionEntry) == sizeof(pelkor::HostFunctionEntry));
    int rc = pelkor::RegisterHostModule(
        name, reinterpret_cast<const pelkor::HostFunctionEntry*>(entries), count);
    switch (rc) {
        case 0:
            return PELKOR_OK;
        case -2:
            return PELKOR_ERR_ALREADY_REGISTERED;
        case -3:
            return PELKOR_ERR_HASH_COLLISION;
        default:
            return PELKOR_ERR_INVALID_ARGUMENT;
    }
}

PELKOR_API int PelkorCreateContext(const ContextOptions* options, ::PelkorContext** out) {
    using namespace pelkor;
    if (!out) return PELKOR_ERR_INVALID_ARGUMENT;
    *out = nullptr;
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return PELKOR_ERR_CONTEXT_BUSY;
    if (!VmRunning()) return PELKOR_ERR_NOT_INITIALIZED;
    FiberLimits limits = g_rt.newFiberLimits;
    FiberPolicy policy = g_rt.defaultPolicy;
    if (options) {
        if (options->stackSlots != 0 && (uint32_t(options->stackSlots) < 65 ||
                                         uint32_t(options->stackSlots) > limits.stackSlots))
            return PELKOR_ERR_RESOURCE;
        if (options->maxFrames != 0 &&
            (options->maxFrames < 8 || options->maxFrames > limits.maxFrames))
            return PELKOR_ERR_RESOURCE;
        if (options->quantum < 0) return PELKOR_ERR_RESOURCE;
        if (options->stackSlots) limits.stackSlots = uint32_t(options->stackSlots);
        if (options->maxFrames) limits.maxFrames = options->maxFrames;
        if (options->quantum) limits.quantum = options->quantum;
        policy.permissions =
            (policy.permissions | options->addPermissions) & ~options->removePermissions;
        policy.moduleMask |= options->disableModules;
    }
    auto* c = new (std::nothrow) pelkor::PelkorContext{};
    if (!c) return PELKOR_ERR_RESOURCE;
    c->limits = limits;
    c->policy = policy;
    c->globals = NewChildScope(g_rootScope);
    if (!c->globals) {
        delete c;
        return PELKOR_ERR_RESOURCE;
    }
    {
        std::lock_guard<std::mutex> lock(g_contextLock);
        c->next = g_contexts;
        g_contexts = c;
    }
    *out = reinterpret_cast<::PelkorContext*>(c);
    return PELKOR_OK;
}

PELKOR_API int PelkorDestroyContext(::PelkorContext* context) {
    using namespace pelkor;
    if (!context) return PELKOR_ERR_INVALID_ARGUMENT;
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return PELKOR_ERR_CONTEXT_BUSY;
    pelkor::PelkorContext* c = LiveContext(context);
    if (!c) return PELKOR_ERR_INVALID_ARGUMENT;
    if (g_rt.currentFiber && g_rt.currentFiber->context == c) return PELKOR_ERR_CONTEXT_BUSY;
    {
        std::lock_guard<std::mutex> lock(g_contextLock);
        for (pelkor::PelkorContext** link = &g_contexts; *link; link = &(*link)->next) {
            if (*link == c) {
                *link = c->next;
                break;
            }
        }
    }
    FreeContext(c);
    return PELKOR_OK;
}

PELKOR_API void PelkorInterrupt(::PelkorContext* context) {
    using namespace pelkor;
    if (!context) return;
    // The lock keeps the context alive while it is looked at; this may run on
    // any thread, so it only stores the flag and sets the running fiber's bit.
    std::lock_guard<std::mutex> lock(g_contextLock);
    for (pelkor::PelkorContext* c = g_contexts; c; c = c->next) {
        if (c != Internal(context)) continue;
        c->interrupted.store(1, std::memory_order_seq_cst);
        if (Fiber* f = c->fiber.load(std::memory_order_seq_cst)) RequestInterrupt(f);
        return;
    }
}

PELKOR_API int PelkorLoadSource(::PelkorContext* context, const char* path) {
    using namespace pelkor;
    if (!context || !path) return PELKOR_ERR_INVALID_ARGUMENT;
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return PELKOR_ERR_CONTEXT_BUSY;
    pelkor::PelkorContext* c = LiveContext(context);
    if (!c) return PELKOR_ERR_INVALID_ARGUMENT;
    if (!VmRunning()) return PELKOR_ERR_LOAD;
    int32_t scriptMode = 0;
    char* text = LoadSourceFile(path, &scriptMode);
    if (!text) return PELKOR_ERR_LOAD;
    AnalysisOptions options;
    HostLoadOptions(&options, false);
    Chunk* chunk =
        CompileSource(text, path, scriptMode ? COMPILE_SCRIPT : COMPILE_MODULE, &options);
    std::free(text);
    return RunLoaded(c, chunk);
}

PELKOR_API int PelkorLoadSourceText(::PelkorContext* context, const char* source,
                                    const char* name) {
    using namespace pelkor;
    if (!context || !source) return PELKOR_ERR_INVALID_ARGUMENT;
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return PELKOR_ERR_CONTEXT_BUSY;
    pelkor::PelkorContext* c = LiveContext(context);
    if (!c) return PELKOR_ERR_INVALID_ARGUMENT;
    if (!VmRunning()) return PELKOR_ERR_LOAD;
    AnalysisOptions options;
    HostLoadOptions(&options, false);
    Chunk* chunk = CompileSource(source, name ? name : "<host>", COMPILE_MODULE, &options);
    return RunLoaded(c, chunk);
}

PELKOR_API int PelkorLoadBytecode(::PelkorContext* context, const char* path) {
    if (!context || !path) return PELKOR_ERR_INVALID_ARGUMENT;
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return PELKOR_ERR_CONTEXT_BUSY;
    pelkor::PelkorContext* c = LiveContext(context);
    if (!c) return PELKOR_ERR_INVALID_ARGUMENT;
    if (!pelkor::VmRunning()) return PELKOR_ERR_LOAD;
    return pelkor::RunLoaded(c, pelkor::LoadPackageFile(path, nullptr));
}

PELKOR_API int PelkorRunFile(const char* path) {
    using namespace pelkor;
    if (!path) return PELKOR_ERR_LOAD;
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return PELKOR_ERR_CONTEXT_BUSY;
    if (!VmRunning()) return PELKOR_ERR_LOAD;
    const char* dot = std::strrchr(path, '.');
    if (dot && std::strcmp(dot, ".pkb") == 0 && !std::strchr(dot, '/')) {
        Chunk* chunk = LoadPackageFile(path, nullptr);
        if (!chunk) return PELKOR_ERR_LOAD;
        const int status = RunProgramChunk(chunk, path);
        // A source program without Main never compiles; a package can still lack it.
        if (status == RUN_NO_MAIN) LogError("package has no Main\n");
        return status;
    }
    int32_t scriptMode = 0;
    char* text = LoadSourceFile(path, &scriptMode);
    if (!text) return PELKOR_ERR_LOAD;
    AnalysisOptions options;
    HostLoadOptions(&options, true);
    Chunk* chunk =
        CompileSource(text, path, scriptMode ? COMPILE_SCRIPT : COMPILE_MODULE, &options);
    std::free(text);
    if (!chunk) return PELKOR_ERR_LOAD;
    return RunProgramChunk(chunk, path);
}

PELKOR_API int PelkorHasFunction(::PelkorContext* context, const char* name) {
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return 0;
    if (!context || !name || !pelkor::VmRunning()) return 0;
    pelkor::PelkorContext* c = LiveContext(context);
    return c && pelkor::OwnCallable(c, name) ? 1 : 0;
}

PELKOR_API PelkorValue PelkorGetFunction(::PelkorContext* context, const char* name) {
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return pelkor::NilValue();
    if (!context || !name || !pelkor::VmRunning()) return pelkor::NilValue();
    pelkor::PelkorContext* c = LiveContext(context);
    Value f = c ? pelkor::OwnCallable(c, name) : pelkor::VALUE_NONE;
    if (!f) return pelkor::NilValue();
    pelkor::RetainValue(f);
    return f;
}

PELKOR_API int PelkorCall(::PelkorContext* context, const char* name, const PelkorValue* args,
                          int count, PelkorValue* result, char* error, size_t errorSize) {
    pelkor::LibraryEntry entry;
    pelkor::PelkorContext* c = nullptr;
    int rc = pelkor::BeginCall(entry.admitted(), &c, context, name != nullptr, count, args, result,
                               error, errorSize);
    if (rc != PELKOR_OK) return rc;
    Value f = pelkor::OwnCallable(c, name);
    if (!f) return PELKOR_ERR_NOT_FOUND;
    return pelkor::CallForHost(c, f, args, count, result, error, errorSize);
}

PELKOR_API int PelkorCallValue(::PelkorContext* context, PelkorValue callable,
                               const PelkorValue* args, int count, PelkorValue* result, char* error,
                               size_t errorSize) {
    pelkor::LibraryEntry entry;
    pelkor::PelkorContext* c = nullptr;
    int rc = pelkor::BeginCall(entry.admitted(), &c, context, true, count, args, result, error,
                               errorSize);
    if (rc != PELKOR_OK) return rc;
    if (!pelkor::IsCallable(callable)) return PELKOR_ERR_NOT_CALLABLE;
    return pelkor::CallForHost(c, callable, args, count, result, error, errorSize);
}

PELKOR_API int PelkorPump(::PelkorContext* context, int maxSlices) {
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return 0;
    if (!pelkor::VmRunning()) return 0;
    pelkor::PelkorContext* c = context ? LiveContext(context) : nullptr;
    if (context && !c) return 0;
    return pelkor::PumpScheduler(c, maxSlices);
}

PELKOR_API int PelkorHasWork(::PelkorContext* context) {
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return 0;
    if (!pelkor::VmRunning()) return 0;
    if (!context) return pelkor::HasPendingWork() ? 1 : 0;
    pelkor::PelkorContext* c = LiveContext(context);
    return c && pelkor::ContextCanRun(c) ? 1 : 0;
}

PELKOR_API void PelkorRunToCompletion(void) {
    pelkor::LibraryEntry entry;
    if (!entry.admitted()) return;
    if (!pelkor::VmRunning()) return;
    pelkor::RunToCompletion();
}

}  // extern "C"
