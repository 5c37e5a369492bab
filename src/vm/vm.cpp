// The VM's life: the Vm record and its tables, selection of the current VM,
// start-up (InitVmEx) and the teardown in its fixed order (ShutdownVm), the
// process-ending ExitVm, the script arguments and the unwinding of the running
// fiber that the teardown and the call boundaries use.
#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "bytecode/chunk.h"
#include "core/class.h"
#include "core/exception.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/memreport.h"
#include "core/modules.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/sysmem.h"
#include "vm/config.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/ready_queue.h"
#include "vm/seams.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace pelkor {

RuntimeGlobals g_rt = {
    nullptr,                      // currentVm
    nullptr,                      // currentScheduler
    nullptr,                      // currentIo
    nullptr,                      // options
    nullptr,                      // currentFiber
    nullptr,                      // currentScope
    {nullptr, 0, 0},              // stack
    4096,                         // stackSlots
    256,                          // maxFibers
    64,                           // maxFrames
    {4096, 64, 0, 0},             // newFiberLimits
    {0, DEFAULT_PERMISSIONS, 0},  // defaultPolicy
    0,                            // ioThreadsSetting
    1,                            // nextFiberId
    0,                            // scriptArgCount
    nullptr,                      // scriptArgs
    0,                            // embedded
    0,                            // vmInitialised
    0,                            // traceCalls
};

int g_initTableFailure = 0;

namespace {

const VmConfig kZeroConfig = {};

// The test seam: the refused table is treated as not obtained.
void DropRefusedTable(int step, Cell**& ring, Value*& queue, HashMap*& fibers, HashMap*& globals) {
    switch (step) {
        case 1:
            std::free(ring), ring = nullptr;
            break;
        case 2:
            std::free(queue), queue = nullptr;
            break;
        case 3:
            FreeHashMap(fibers), fibers = nullptr;
            break;
        case 4:
            FreeHashMap(globals), globals = nullptr;
            break;
        default:
            break;
    }
}

void LogVmSizes(const SlabAllocator* a) {
    LogInfo(" Stack:  %d slots\n", int(g_rt.stackSlots));
    LogInfo(" Fifo:   %d slots\n", int(a->ringCapacity));
    LogInfo(" Slabs:  %d blocks (maximum allowed)\n", int(a->maxSlabs));
    LogInfo(" Fibers: %d\n", int(g_rt.maxFibers));
    LogInfo(" Timers: %d\n", MAX_TIMERS);
    LogInfo(" Events: %d\n", MAX_EVENTS);
    const char* path = g_rt.currentVm->libraryPath;
    LogInfo(" Library-path: %s\n", path ? path : "(none)");
    if (CurrentOptions() & OPT_VERBOSE2) {
        std::printf(" Size of Object  %zu bytes\n", sizeof(Cell));
        std::printf(" Size of FIFO    %zu bytes\n", size_t(a->ringCapacity) * 8);
        std::printf(" Size of Stack   %zu bytes\n", size_t(g_rt.stackSlots) * 8);
        std::printf(" Size of Fiber   %zu kbytes\n", size_t(1));
        std::printf(" Max slabs size: %zu kbytes ...\n", size_t(a->maxSlabs) * 128);
    }
}

// Undoes the start-up steps that ran before a table could not be made, so that
// a failed start leaves no pool running and no scope behind.
void AbandonStart(Vm* vm, const RuntimeGlobals& saved, bool colour, int32_t ioPool) {
    SchedulerTables* st = vm->scheduler;
    std::free(st->ready.ring);
    st->ready = {};
    FreeHashMap(st->fiberTable);
    st->fiberTable = nullptr;
    FreeHashMap(vm->globalsTable);
    vm->globalsTable = nullptr;
    if (ioPool != -1 && g_ioHooks.stopIoPool) g_ioHooks.stopIoPool();
    ReleaseScope(g_rootScope);
    g_rootScope = nullptr;
    g_rt.currentScope = nullptr;
    g_rt.stackSlots = saved.stackSlots;
    g_rt.maxFibers = saved.maxFibers;
    g_rt.maxFrames = saved.maxFrames;
    g_rt.newFiberLimits = saved.newFiberLimits;
    g_rt.defaultPolicy = saved.defaultPolicy;
    g_rt.ioThreadsSetting = saved.ioThreadsSetting;
    SetLogColour(colour);
}

void ReleaseQueueAndTimers(Vm* vm) {
    SchedulerTables* st = vm->scheduler;
    for (TimerSlot& t : st->timers) {
        if (!t.active) continue;
        Value callback = t.callback;
        t.callback = VALUE_NONE;
        t.active = 0;
        ReleaseValue(callback);
    }
    vm->activeTimers = 0;
    for (Value& v : vm->eventValues) {
        Value old = v;
        v = VALUE_NONE;
        ReleaseValue(old);
    }
    vm->reservedEvents = 0;
    vm->signalledEvents = 0;
    DrainReadyQueue();
    ClearHashMap(st->fiberTable, 0);
    std::free(st->ready.ring);
    st->ready = {};
    FreeHashMap(st->fiberTable);
    st->fiberTable = nullptr;
}

}  // namespace

namespace {
// The call-tracing flag follows the selected VM's option word.
void NoteTraceCalls() { g_rt.traceCalls = (CurrentOptions() & OPT_VERBOSE2) != 0; }
}  // namespace

void SetVmOptions(OptionBits bits) {
    if (g_rt.currentVm) g_rt.currentVm->options = bits;
    NoteTraceCalls();
    SetLogOptionBits(bits);
}

Vm* NewVmState() {
    auto* vm = static_cast<Vm*>(std::calloc(1, sizeof(Vm)));
    if (!vm) return nullptr;
    vm->options = DEFAULT_OPTIONS;
    vm->allocator = NewAllocatorState();
    vm->scheduler = static_cast<SchedulerTables*>(std::calloc(1, sizeof(SchedulerTables)));
    bool ioMissing = false;
    if (g_ioHooks.newIoContext) {
        vm->io = g_ioHooks.newIoContext();
        ioMissing = vm->io == nullptr;
    }
    if (!vm->allocator || !vm->scheduler || ioMissing) {
        if (vm->io && g_ioHooks.freeIoContext) g_ioHooks.freeIoContext(vm->io);
        std::free(vm->scheduler);
        FreeAllocatorState(vm->allocator);
        std::free(vm);
        return nullptr;
    }
    vm->scheduler->nextDueMs = INFINITY;
    return vm;
}

void FreeVmState(Vm* vm) {
    if (!vm) return;
    if (g_rt.currentVm == vm) SelectVm(nullptr);
    std::free(vm->scheduler);
    if (vm->io && g_ioHooks.freeIoContext) g_ioHooks.freeIoContext(vm->io);
    FreeAllocatorState(vm->allocator);
    std::free(vm);
}

void SelectVm(Vm* vm) {
    g_rt.currentVm = vm;
    const SlabAllocator* previous = g_allocator;
    g_allocator = vm ? vm->allocator : nullptr;
    NoteAllocatorSelected(previous);
    g_rt.currentScheduler = vm ? vm->scheduler : nullptr;
    g_rt.options = vm ? &vm->options : nullptr;
    NoteTraceCalls();
    g_rt.currentIo = vm ? vm->io : nullptr;
    if (g_ioHooks.setCurrentIoContext) g_ioHooks.setCurrentIoContext(g_rt.currentIo);
    SetLogOptionBits(vm ? vm->options : 0);
}

int InitVmEx(const VmConfig* config) {
    const VmConfig& c = config ? *config : kZeroConfig;
    Vm* vm = g_rt.currentVm;
    const int refusedTable = g_initTableFailure;
    g_initTableFailure = 0;
    if (!vm || g_rt.vmInitialised) {
        // Starting twice would leak the running VM's tables; a VM is started once.
        LogError("InitVmEx: no VM selected, or the VM is already running.\n");
        return INIT_REJECTED;
    }
    if (!IsVmConfigAcceptable(c)) {
        LogError("InitVmEx: VM limit out of range or not a power of two.\n");
        return INIT_REJECTED;
    }
    InstallEngineSeams();
    const RuntimeGlobals saved = g_rt;
    const bool colour = LogColourSetting();
    SetVmOptions(ApplyConfigOptions(c, vm->options));
    ApplyConfigLimits(c, vm);
    LogInfo("Initializing VM...\n");
    if (g_ioHooks.resetIoContext) g_ioHooks.resetIoContext();
    if (c.ioPool != -1 && g_ioHooks.startIoPool) g_ioHooks.startIoPool(g_rt.ioThreadsSetting);
    g_rootScope = NewScope();
    g_rt.currentScope = g_rootScope;
    vm->startMs = int64_t(GetMonotonicMs());

    SlabAllocator* a = vm->allocator;
    SchedulerTables* st = vm->scheduler;
    auto* ring = static_cast<Cell**>(AllocMemoryArray(sizeof(Cell*), a->ringCapacity));
    auto* queue = static_cast<Value*>(AllocMemoryArray(sizeof(Value), g_rt.maxFibers));
    st->fiberTable = NewHashMap();
    vm->globalsTable = NewHashMap();
    DropRefusedTable(refusedTable, ring, queue, st->fiberTable, vm->globalsTable);
    st->ready = {queue, 0, 0, 0, g_rt.maxFibers};
    if (!g_rootScope || !ring || !queue || !st->fiberTable || !vm->globalsTable) {
        std::free(ring);
        AbandonStart(vm, saved, colour, c.ioPool);
        return INIT_NO_MEMORY;
    }
    // Cells queued in an earlier ring are released before the ring is replaced.
    if (a->ring) FlushFreeLists();
    std::free(a->ring);
    a->ring = ring;
    a->ringHead = 0;
    a->ringCount = 0;

    RegisterExceptionClass(g_rootScope);
    PrepareOutOfMemoryException();
    if (c.installSignals != -1 && g_ioHooks.installSignalHandlers)
        g_ioHooks.installSignalHandlers();
    g_rt.vmInitialised = 1;
    LogVmSizes(a);
    return 0;
}

int SetScriptArgs(int argc, char** argv) {
    int count = argv ? argc : 0;
    if (count < 0) count = 0;
    if (count > MAX_SCRIPT_ARGS) count = MAX_SCRIPT_ARGS;
    g_rt.scriptArgCount = count;
    g_rt.scriptArgs = argv;
    return 0;
}

void FreeVmGlobals() {
    Vm* vm = g_rt.currentVm;
    if (!vm || !vm->globalsTable) return;
    HashMap* map = vm->globalsTable;
    vm->globalsTable = nullptr;
    // The keys are owned by the table as well; leaving them would show up as
    // leaks in the memory report.
    ReleaseAndFreeHashMap(map);
}

void UnwindTo(int32_t depth, uint32_t height, int32_t tryIndex) {
    Fiber* f = g_rt.currentFiber;
    if (!f) return;
    if (depth < 0) depth = 0;
    OperandStackMirror& s = g_rt.stack;
    while (s.top > height) {
        Value v = s.items[--s.top];
        s.items[s.top] = VALUE_NONE;
        ReleaseValue(v);
    }
    f->stackTop = s.top;
    for (int32_t i = f->depth - 1; i >= depth; i--) ReleaseFrameValues(&f->frames[i]);
    if (depth < f->depth) f->depth = depth;
    if (tryIndex < -1) tryIndex = -1;
    for (int32_t i = f->tryIndex; i > tryIndex; i--) {
        Value pending = f->tryRecords[i].pendingValue;
        f->tryRecords[i].pendingValue = VALUE_NONE;
        ReleaseValue(pending);
    }
    if (tryIndex < f->tryIndex) f->tryIndex = tryIndex;
    // The current scope always describes the frame now on top.
    CallFrame* top = TopFrame(f);
    g_rt.currentScope = top && top->globals ? top->globals : g_rootScope;
}

void UnwindCurrentFiber() {
    if (g_rt.currentFiber) UnwindTo(0, 0, -1);
}

void ShutdownVm(int status) {
    if (g_rt.vmInitialised != 1) return;
    Vm* vm = g_rt.currentVm;
    SchedulerTables* st = vm->scheduler;
    const IoHooks& io = g_ioHooks;

    if (g_debugHooks.closeDapSession) g_debugHooks.closeDapSession(status);
    Value top = vm->topLevelFiber, mainFiber = vm->mainFiber, host = st->hostFiber;
    vm->topLevelFiber = vm->mainFiber = st->hostFiber = VALUE_NONE;
    ReleaseValue(top);
    ReleaseValue(mainFiber);
    ReleaseValue(host);
    // No fiber runs from here on: the one that ran last may have just been
    // released, and nothing may run script code on it while the VM is taken
    // apart (log lines carry no script location either).
    g_rt.currentFiber = nullptr;
    vm->runningFiberValue = VALUE_NONE;
    g_rt.stack = {nullptr, 0, 0};
    if (io.stopIoPool) io.stopIoPool();
    if (io.shutdownIoContext) io.shutdownIoContext();
    if (g_jitHooks.printStats) g_jitHooks.printStats();
    ReleaseQueueAndTimers(vm);
    FreeChunk(vm->programChunk);
    vm->programChunk = nullptr;
    FreeVmGlobals();
    // Before the bundle table (deferred modules point into it) and the root scope.
    ModuleCache* modules = vm->moduleCache;
    vm->moduleCache = nullptr;
    ReleaseAndFreeHashMap(modules);
    if (g_moduleHooks.freeBundleTable) g_moduleHooks.freeBundleTable();
    // Cleared before the release, so nothing that runs meanwhile finds a dying scope.
    Scope* root = g_rootScope;
    g_rootScope = nullptr;
    g_rt.currentScope = nullptr;
    ReleaseScope(root);
    if (g_ffiHooks.shutdownFfi) g_ffiHooks.shutdownFfi();
    FreeHostModules();
    if (io.restoreSignalHandlers) io.restoreSignalHandlers();
    for (Value& handler : vm->signalHandlers) {
        Value old = handler;
        handler = VALUE_NONE;
        ReleaseValue(old);
    }
    ReleasePreparedException();
    ShutdownMemory(vm->options);
    CloseLeakedFiles();
    g_rt.currentScope = nullptr;
    g_rt.vmInitialised = 0;
}

void ExitVm(int status) {
    ShutdownVm(status);
    std::fflush(nullptr);
    std::exit(status);
}

}  // namespace pelkor
