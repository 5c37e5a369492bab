// The execution engine's interface: the VM configuration and its limits, the
// option and permission words, the Vm record with its scheduler tables, the
// process-wide runtime globals, and the VM's life: creation, selection,
// start-up (InitVmEx) and the fixed-order teardown (ShutdownVm).  Fibers are in
// fiber.h, the operand stack and the native-to-script bridge in stack.h, the
// interpreter in interp.h, the services of other subsystems in hooks.h.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct Chunk;
struct Fiber;
struct HashMap;
struct IoContext;
struct PelkorContext;
struct Scope;
struct SlabAllocator;

// --- OptionBits: the run-options word of the Vm ---
using OptionBits = uint32_t;
enum OptionBit : uint32_t {
    OPT_OPTIMIZE = 0x1,
    OPT_JIT = 0x4,
    OPT_JIT_REPORT = 0x8,
    OPT_DEBUG_INFO = 0x10,
    OPT_FFI_PINS = 0x20,
    OPT_REQUIRE_SIGNED = 0x40,
    OPT_STATS = 0x100,
    OPT_MEMORY_REPORT = 0x200,
    OPT_DEBUG = 0x400,
    OPT_VERBOSE = 0x800,
    OPT_VERBOSE2 = 0x1000,
    OPT_NO_FUSE = 0x2000,  // chunks run as loaded: the fuse pass (bytecode/fuse.h) is off
};
// Every new Vm starts with optimise, JIT, debug information and pin checks.
constexpr OptionBits DEFAULT_OPTIONS = OPT_OPTIMIZE | OPT_JIT | OPT_DEBUG_INFO | OPT_FFI_PINS;

// --- PermissionBits and ModuleDisableMask: what fibers may do ---
using PermissionBits = uint32_t;
enum PermissionBit : uint32_t {
    PERM_UNSAFE = 0x1,
    PERM_FFI = 0x2,
    PERM_LOCAL_IMPORT = 0x4,
    PERM_REMOTE_IMPORT = 0x8,
    PERM_INSECURE_HTTP = 0x10,
};
// Bit i forbids builtin module i (core/modules.h BuiltinModuleId).
using ModuleDisableMask = uint64_t;

// What a new fiber inherits from its creator, its context or the VM default.
// The rights of a new VM's fibers before its configuration adds or removes any.
constexpr PermissionBits DEFAULT_PERMISSIONS = PERM_LOCAL_IMPORT;

struct FiberPolicy {
    ModuleDisableMask moduleMask;
    PermissionBits permissions;
    uint32_t reserved;
};

// Limits a fiber hands to the fibers it creates.
struct FiberLimits {
    uint32_t stackSlots;  // operand-stack slots
    uint16_t maxFrames;   // call frames
    uint16_t reserved;
    int32_t quantum;  // safe-point units per slice; 0 means DEFAULT_QUANTUM
};

// --- VmConfig: given to the start-up call; zero in a field keeps the current value ---
struct VmConfig {
    int32_t installSignals;  // -1: no signal handlers; 0 or 1: install them
    int32_t ioPool;          // -1: no I/O worker threads; 0 or 1: start them
    int32_t jit;             // tri-states: -1 clears, 1 sets, 0 keeps the option bit
    int32_t optimize;
    int32_t debugInfo;
    int32_t ffiPins;
    int32_t requireSigned;
    int32_t verbose;
    int32_t color;               // tri-state for the colour of log and diagnostic output
    int32_t stackSlots;          // 0, or 64..65535 operand slots per new fiber
    uint16_t fifoSlots;          // 0, or a power of two 8..1024: deferred-free ring capacity
    uint16_t maxSlabs;           // slab limit of the allocator (not checked)
    uint16_t maxFibers;          // 0, or a power of two 2..1024: ready-queue capacity
    uint16_t maxFrames;          // 0, or 8..1024 call frames per new fiber
    uint32_t ioThreads;          // 0..16 worker threads (0: the pool's default)
    uint32_t permissionsAdd;     // added to the default policy's permissions
    uint32_t permissionsRemove;  // then removed from them
    uint64_t moduleDisableMask;  // replaces the default policy's module mask
    const char* libraryPath;     // ';'-separated module directories; NULL keeps the current one
    int32_t fuse;                // tri-state: -1 sets OPT_NO_FUSE, 1 clears it
};

// Bounds of the configuration.
constexpr int32_t MIN_STACK_SLOTS = 64;
constexpr int32_t MAX_STACK_SLOTS = 65535;
constexpr uint16_t MIN_FIFO_SLOTS = 8;
constexpr uint16_t MAX_FIFO_SLOTS = 1024;
constexpr uint16_t MIN_MAX_FIBERS = 2;
constexpr uint16_t MAX_MAX_FIBERS = 1024;
constexpr uint16_t MIN_MAX_FRAMES = 8;
constexpr uint16_t MAX_MAX_FRAMES = 1024;
constexpr uint32_t MAX_IO_THREADS = 16;
constexpr int MAX_SCRIPT_ARGS = 128;

// InitVmEx results (besides 0).
constexpr int INIT_REJECTED = -1;    // a limit is out of range; nothing changed
constexpr int INIT_NO_MEMORY = -10;  // a ring or table could not be made; nothing started

// --- the scheduler's tables ---
constexpr int MAX_TIMERS = 64;
constexpr int MAX_EVENTS = 64;
constexpr int MAX_SIGNALS = 32;  // handler slots 1..31; 0 holds nothing

struct TimerSlot {
    uint32_t id;      // from lastTimerId + 1
    double due;       // monotonic ms of the next firing
    double interval;  // period in ms; 0 for a one-shot timer
    Value callback;   // owned
    uint32_t active;  // 1 while in use
    // What the fiber that set the timer could do: the callback's fibers get
    // the same, so a context's limits follow the timers its code sets.
    FiberPolicy policy{};
    PelkorContext* context = nullptr;
    FiberLimits limits{};
    // The fiber a repeating timer started last: while it has not begun, a
    // period that falls due is skipped, so at most one callback of the timer
    // waits to start.
    uint32_t lastFiberId = 0;
};

// Ring of fiber Values waiting for a slice; one reference per entry.
struct ReadyQueue {
    Value* ring;
    uint32_t head;  // next to run
    uint32_t tail;  // next free slot
    int32_t count;
    uint32_t capacity;  // maxFibers when the ring was made (a power of two)
};

struct SchedulerTables {
    ReadyQueue ready;
    HashMap* fiberTable;  // fiber id -> fiber Cell; holds no references
    TimerSlot timers[MAX_TIMERS];
    double nextDueMs;  // earliest due time of the active timers; +infinity when stale
    uint32_t lastTimerId;
    uint64_t awaitedMask;    // events some fiber may wait for
    Value hostFiber;         // fiber of host calls (owned)
    std::jmp_buf* ffiGuard;  // jump buffer of the innermost plug-in call, NULL when none
};

// The loaded modules: Module values (owned) under a key of name and version.
using ModuleCache = HashMap;

// --- Vm: all run-time state of one program ---
struct Vm {
    HashMap* globalsTable;              // global values; every value released at teardown
    Value runningFiberValue;            // the fiber Value of the running slice (borrowed)
    int64_t startMs;                    // monotonic ms when InitVmEx ran
    const char* libraryPath;            // module search directories (borrowed from the host)
    ModuleCache* moduleCache;           // made by the first module load; freed at teardown
    Value topLevelFiber;                // fiber that ran the program's top level (owned)
    Value mainFiber;                    // fiber running Main (owned)
    int32_t exitCode;                   // integer value of Main's result
    Chunk* programChunk;                // the program's chunk (owned from the run on)
    uint8_t activeTimers;               // active timer slots, 0..64
    uint64_t reservedEvents;            // bit per reserved event
    uint64_t signalledEvents;           // bit per signalled event
    Value eventValues[MAX_EVENTS];      // each event's last signal value (owned)
    Value signalHandlers[MAX_SIGNALS];  // script handler per signal 1..31 (owned)
    SlabAllocator* allocator;
    IoContext* io;
    SchedulerTables* scheduler;
    OptionBits options;
};

// The operand stack of the running fiber, as the push and pop operations see it.
struct OperandStackMirror {
    Value* items;
    uint32_t top;  // values held; slots at or above it hold nothing
    uint32_t capacity;
};

// --- RuntimeGlobals: process-wide state beside the Vm ---
// The current allocator is g_allocator (core/slab.h) and the root scope is
// g_rootScope (core/scope.h); SelectVm and InitVmEx keep them.
struct RuntimeGlobals {
    Vm* currentVm;
    SchedulerTables* currentScheduler;  // the selected Vm's tables
    IoContext* currentIo;               // the selected Vm's reactor table
    OptionBits* options;                // the selected Vm's option word
    Fiber* currentFiber;                // the running fiber
    Scope* currentScope;                // globals of the running frame
    OperandStackMirror stack;           // the running fiber's operand stack
    uint32_t stackSlots;                // operand slots of top-level, host and new fibers
    uint32_t maxFibers;                 // ready-queue capacity
    uint32_t maxFrames;                 // call frames per new fiber
    FiberLimits newFiberLimits;         // limits of fibers made while no fiber runs
    FiberPolicy defaultPolicy;          // the VM's policy
    uint32_t ioThreadsSetting;          // worker count (0: the pool's default)
    uint32_t nextFiberId;               // ids start at 1, never reused in a process
    int32_t scriptArgCount;             // 0..MAX_SCRIPT_ARGS
    char** scriptArgs;                  // borrowed from the host
    uint8_t embedded;                   // fatal script conditions raise or return instead of ExitVm
    uint8_t vmInitialised;              // 1 from a successful InitVmEx until ShutdownVm
    uint8_t traceCalls;                 // the option word has OPT_VERBOSE2 (kept with it):
                                        // frame openings run and print
};
extern RuntimeGlobals g_rt;

// The selected Vm's option word, 0 without a VM.
inline OptionBits CurrentOptions() { return g_rt.options ? *g_rt.options : 0; }
// Changes the selected Vm's option word; the one writer, so that every reader
// (the log filter among them) sees the same bits.
void SetVmOptions(OptionBits bits);

// --- lifecycle ---
// A new Vm with its allocator, I/O context and scheduler tables; NULL when out of memory.
Vm* NewVmState();
// Frees the record and its tables (not their contents: ShutdownVm first).
void FreeVmState(Vm* vm);
// Makes vm current (NULL clears every current pointer).
void SelectVm(Vm* vm);
// Checks and applies the configuration (NULL: all zero) to the current Vm and
// starts it: 0, INIT_REJECTED or INIT_NO_MEMORY.
int InitVmEx(const VmConfig* config);
int SetScriptArgs(int argc, char** argv);
// Releases every global value and frees the table.
void FreeVmGlobals();
// Unwinds the running fiber to the given frame depth, operand height and try index.
void UnwindTo(int32_t depth, uint32_t height, int32_t tryIndex);
void UnwindCurrentFiber();
// The orderly teardown; nothing unless the VM is initialised.
void ShutdownVm(int status);
[[noreturn]] void ExitVm(int status);

// Test seam: when k is 1..4, the k-th of the four tables InitVmEx makes
// (ring, ready queue, fiber table, globals) is treated as not obtained.  Each
// InitVmEx reads it and sets it back to 0.
extern int g_initTableFailure;

}  // namespace pelkor
