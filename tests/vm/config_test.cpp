// VM configuration and lifecycle: every limit at and beyond its bounds, a
// rejected configuration changing nothing, the defaults, the policy words, the
// script arguments, failed table allocations, and start / stop / start again.
#include <functional>
#include <string>
#include <vector>

#include "core/hash.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/string.h"
#include "vm/hooks.h"
#include "vm/ready_queue.h"
#include "vm/vm.h"
#include "vm_test_support.h"

// These tests read the styled forms of the log from a captured stream, which
// is no terminal: it is taken as one.
static const bool kStreamStyled = (pelkor::SetLogStreamStyled(1), true);

namespace pelkor {
namespace {

using test::CaptureStderr;
using test::QuietConfig;
using test::StartVm;
using test::StopVm;

// Adds the log colour to the shared reset, because a start with color = -1 turns colour off for
// the process. Without this, a later test that expects LogColourEnabled() would see the earlier
// test's choice.
void ResetProcessLimits() {
    test::ResetProcessLimits();
    SetLogColour(true);
}

// threads begins at 99 so that a pool hook called with 0, which the null configuration expects,
// can be told from a hook that stored nothing.
struct Recorder {
    int poolStarts = 0, poolStops = 0, signalInstalls = 0;
    uint32_t threads = 99;
};
// Global because the hooks are lambdas without captures and can reach nothing that belongs to the
// fixture. SetUp resets it by assignment.
Recorder g_calls;

// Holds one VM for a test and counts the service calls that starting and stopping it make. A test
// that frees the VM itself must set vm to null, or TearDown would hand StopVm a dangling pointer.
struct ConfigTest : ::testing::Test {
    Vm* vm = nullptr;
    void SetUp() override {
        ResetProcessLimits();
        g_calls = {};
        g_ioHooks.startIoPool = [](uint32_t n) {
            g_calls.poolStarts++;
            g_calls.threads = n;
        };
        g_ioHooks.stopIoPool = [] { g_calls.poolStops++; };
        g_ioHooks.installSignalHandlers = [] { g_calls.signalInstalls++; };
    }
    void TearDown() override {
        StopVm(vm);
        // An empty set of providers replaces the recording hooks, so they do not stay installed
        // for whatever runs next in the process.
        InstallServiceHooks({});
        ResetProcessLimits();
    }
    // Gives back the start code and leaves the state in vm even when the start fails; the tests
    // for rejected starts and failed allocations read vm afterwards.
    int Start(const VmConfig* c) { return StartVm(&vm, c); }
};

// One row of the limits table: set changes a quiet configuration, and accepted says which outcome
// to expect. Rejected rows carry a null applied, which must not be called.
struct LimitCase {
    const char* name;
    std::function<void(VmConfig&)> set;
    bool accepted;
    // The applied value, checked on acceptance.
    std::function<bool(const Vm*)> applied;
};

// The small factories turn a number into a setter or a check. Each returned lambda holds its
// number by value, so the rows stay valid after the factory call has ended.
std::vector<LimitCase> LimitCases() {
    // Takes a signed 32-bit number so that the table can ask for -1 and for 65536, both just
    // outside the accepted range.
    auto stack = [](int32_t v) { return [v](VmConfig& c) { c.stackSlots = v; }; };
    auto fifo = [](uint16_t v) { return [v](VmConfig& c) { c.fifoSlots = v; }; };
    auto fibers = [](uint16_t v) { return [v](VmConfig& c) { c.maxFibers = v; }; };
    auto frames = [](uint16_t v) { return [v](VmConfig& c) { c.maxFrames = v; }; };
    auto threads = [](uint32_t v) { return [v](VmConfig& c) { c.ioThreads = v; }; };
    // The slot count is kept twice, once as the runtime setting and once in the limits for new
    // fibers. Checking both catches a start that updates one and forgets the other.
    auto stackIs = [](uint32_t v) {
        return
            [v](const Vm*) { return g_rt.stackSlots == v && g_rt.newFiberLimits.stackSlots == v; };
    };
    auto fifoIs = [](uint16_t v) {
        return [v](const Vm* vm) { return vm->allocator->ringCapacity == v; };
    };
    // The ready queue must have as many places as there may be fibers, so its capacity is checked
    // together with the limit.
    auto fibersIs = [](uint32_t v) {
        return
            [v](const Vm* vm) { return g_rt.maxFibers == v && vm->scheduler->ready.capacity == v; };
    };
    auto framesIs = [](uint32_t v) {
        return [v](const Vm*) { return g_rt.maxFrames == v && g_rt.newFiberLimits.maxFrames == v; };
    };
    auto threadsIs = [](uint32_t v) {
        return [v](const Vm*) { return g_rt.ioThreadsSetting == v; };
    };
    // The rows pin these ranges: stack 64 to 65535, with 0 keeping 4096; fifo 8 to 1024 and fibers
    // 2 to 1024, both powers of two; frames 8 to 1024 without that rule; threads up to 16. The
    // thread count is unsigned, so its -1 is written 0xFFFFFFFF and fails as too large.
    return {
        {"stack 0 keeps", stack(0), true, stackIs(4096)},
        {"stack 63", stack(63), false, nullptr},
        {"stack 64", stack(64), true, stackIs(64)},
        {"stack 65535", stack(65535), true, stackIs(65535)},
        {"stack 65536", stack(65536), false, nullptr},
        {"stack -1", stack(-1), false, nullptr},
        {"fifo 4", fifo(4), false, nullptr},
        {"fifo 8", fifo(8), true, fifoIs(8)},
        {"fifo 12 not a power of two", fifo(12), false, nullptr},
        {"fifo 1024", fifo(1024), true, fifoIs(1024)},
        {"fifo 2048", fifo(2048), false, nullptr},
        {"fibers 1", fibers(1), false, nullptr},
        {"fibers 2", fibers(2), true, fibersIs(2)},
        {"fibers 3", fibers(3), false, nullptr},
        {"fibers 1024", fibers(1024), true, fibersIs(1024)},
        {"fibers 2048", fibers(2048), false, nullptr},
        {"frames 7", frames(7), false, nullptr},
        {"frames 8", frames(8), true, framesIs(8)},
        {"frames 1000 (no power-of-two rule)", frames(1000), true, framesIs(1000)},
        {"frames 1024", frames(1024), true, framesIs(1024)},
        {"frames 1025", frames(1025), false, nullptr},
        {"threads 16", threads(16), true, threadsIs(16)},
        {"threads 17", threads(17), false, nullptr},
        {"threads -1", threads(0xFFFFFFFFu), false, nullptr},
        {"slabs (unchecked)", [](VmConfig& c) { c.maxSlabs = 3; }, true,
         [](const Vm* vm) { return vm->allocator->maxSlabs == 3; }},
    };
}

TEST_F(ConfigTest, EveryLimitAtAndBeyondItsBounds) {
    for (const LimitCase& t : LimitCases()) {
        SCOPED_TRACE(t.name);
        // An accepted limit stays in g_rt, outside the VM, so the previous row has to be undone
        // first. The row "stack 0 keeps" can expect 4096 only from a fresh state.
        ResetProcessLimits();
        VmConfig c = QuietConfig();
        t.set(c);
        // The start runs inside the capture, so its return code is checked there while the log
        // text comes out for the check on rejected rows.
        std::string err =
            CaptureStderr([&] { EXPECT_EQ(Start(&c), t.accepted ? 0 : INIT_REJECTED); });
        if (t.accepted) {
            EXPECT_EQ(g_rt.vmInitialised, 1);
            EXPECT_TRUE(t.applied(vm));
        } else {
            EXPECT_EQ(g_rt.vmInitialised, 0);
            // One message covers both reasons, so fifo 4 (too small) and fifo 12 (no power of two)
            // are expected to log the same text.
            EXPECT_NE(err.find("InitVmEx: VM limit out of range or not a power of two."),
                      std::string::npos);
        }
        // Stopping here lets the next row start from nothing; the null keeps TearDown from
        // stopping the last VM a second time.
        StopVm(vm);
        vm = nullptr;
    }
}

TEST_F(ConfigTest, EverySwitchTakesOnlyMinusOneZeroOrOne) {
    // Pointers to members let one loop drive ten separate fields, which makes 50 starts with the
    // five values below. A new switch is not covered until it is added to this list.
    int32_t VmConfig::*switches[] = {&VmConfig::installSignals,
                                     &VmConfig::ioPool,
                                     &VmConfig::jit,
                                     &VmConfig::optimize,
                                     &VmConfig::debugInfo,
                                     &VmConfig::ffiPins,
                                     &VmConfig::requireSigned,
                                     &VmConfig::verbose,
                                     &VmConfig::color,
                                     &VmConfig::fuse};
    for (auto field : switches) {
        for (int32_t value : {-2, -1, 0, 1, 2}) {
            SCOPED_TRACE(value);
            VmConfig c = QuietConfig();
            c.*field = value;
            // -1 turns a switch off, 0 keeps the default and 1 turns it on. The values -2 and 2
            // are the nearest ones outside and must be refused.
            const bool ok = value >= -1 && value <= 1;
            // The captured text is dropped: it merely keeps the messages of refused and verbose
            // starts out of the test output.
            CaptureStderr([&] { EXPECT_EQ(Start(&c), ok ? 0 : INIT_REJECTED); });
            StopVm(vm);
            vm = nullptr;
            ResetProcessLimits();
        }
    }
}

// Gives many fields a value that differs from the default, so a start that applied some of them
// before finding the bad one would show up in the checks below.
TEST_F(ConfigTest, RejectedConfigurationChangesNothing) {
    VmConfig c = QuietConfig();
    c.jit = -1;
    c.optimize = -1;
    c.verbose = 1;
    c.color = -1;
    c.stackSlots = 128;
    c.maxFrames = 16;
    c.fifoSlots = 8;
    c.permissionsAdd = PERM_FFI;
    c.moduleDisableMask = 0xFF;
    c.libraryPath = "/opt/libs";
    c.maxFibers = 3;  // the one bad field, after all the others
    CaptureStderr([&] { EXPECT_EQ(Start(&c), INIT_REJECTED); });
    EXPECT_EQ(vm->options, DEFAULT_OPTIONS);
    EXPECT_EQ(g_rt.stackSlots, 4096u);
    EXPECT_EQ(g_rt.maxFrames, 64u);
    EXPECT_EQ(g_rt.maxFibers, 256u);
    EXPECT_EQ(vm->allocator->ringCapacity, 1024);
    EXPECT_EQ(g_rt.defaultPolicy.permissions, uint32_t(PERM_LOCAL_IMPORT));
    EXPECT_EQ(g_rt.defaultPolicy.moduleMask, 0u);
    EXPECT_EQ(vm->libraryPath, nullptr);
    // The configuration asked for color = -1, so colour still being on shows that the process-wide
    // log setting was left alone too.
    EXPECT_TRUE(LogColourEnabled());
    EXPECT_EQ(g_rootScope, nullptr);
    EXPECT_EQ(g_rt.vmInitialised, 0);
    EXPECT_EQ(g_calls.poolStarts, 0);
    // The same VM starts once the bad field is mended.
    c.maxFibers = 4;
    // The start below runs outside a capture, so the verbose listing is switched off to keep it
    // from the test output.
    c.verbose = 0;
    // Calls InitVmEx directly, to start the state that the rejected attempt left in vm instead of
    // going through StartVm again.
    EXPECT_EQ(InitVmEx(&c), 0);
    EXPECT_EQ(vm->options, DEFAULT_OPTIONS & ~(OPT_JIT | OPT_OPTIMIZE));
    EXPECT_EQ(g_rt.maxFibers, 4u);
}

TEST_F(ConfigTest, NullConfigurationKeepsEveryDefault) {
    ASSERT_EQ(Start(nullptr), 0);
    EXPECT_EQ(g_rt.stackSlots, 4096u);
    EXPECT_EQ(g_rt.maxFrames, 64u);
    EXPECT_EQ(g_rt.maxFibers, 256u);
    EXPECT_EQ(vm->allocator->ringCapacity, 1024);
    EXPECT_EQ(vm->allocator->maxSlabs, 1024);
    // Written as a number and not as DEFAULT_OPTIONS, so that a change to the default bits fails
    // here. 0x35 is 0x20 + 0x10 + 0x4 + 0x1.
    EXPECT_EQ(vm->options, 0x35u);
    EXPECT_EQ(g_calls.poolStarts, 1);
    // The hook receives the unset count as a plain 0; the recorder's initial 99 would mean that no
    // count was stored.
    EXPECT_EQ(g_calls.threads, 0u);
    EXPECT_EQ(g_calls.signalInstalls, 1);
    EXPECT_NE(g_rootScope, nullptr);
    EXPECT_NE(vm->globalsTable, nullptr);
    EXPECT_NE(vm->scheduler->fiberTable, nullptr);
    // The built-in Exception class is bound in the root scope.
    EXPECT_TRUE(IsClass(LookupInScope(g_rootScope, HashName("Exception"))));
    ShutdownVm(0);
    EXPECT_EQ(g_calls.poolStops, 1);
}

TEST_F(ConfigTest, TriStatesSetClearOrKeepTheirBits) {
    VmConfig c = QuietConfig();
    c.jit = -1;
    c.debugInfo = 0;
    c.requireSigned = 1;
    c.ffiPins = -1;
    c.fuse = -1;  // its bit says the pass is off
    ASSERT_EQ(Start(&c), 0);
    // Clearing 0x4 and 0x20 from 0x35 leaves 0x11, and adding 0x40 gives 0x51. debugInfo = 0
    // changes nothing, while fuse = -1 adds a bit, since that bit stands for the pass being off.
    EXPECT_EQ(vm->options, (0x35u & ~0x4u & ~0x20u) | 0x40u | OPT_NO_FUSE);
}

TEST_F(ConfigTest, PermissionsAddedThenRemoved) {
    VmConfig c = QuietConfig();
    c.permissionsAdd = PERM_FFI | PERM_UNSAFE;
    // PERM_UNSAFE is in both sets, and the removal must win: the result is the default
    // PERM_LOCAL_IMPORT plus PERM_FFI. Applying the two in the other order would leave PERM_UNSAFE
    // granted.
    c.permissionsRemove = PERM_UNSAFE;
    c.moduleDisableMask = uint64_t(1) << 27;
    ASSERT_EQ(Start(&c), 0);
    EXPECT_EQ(g_rt.defaultPolicy.permissions, uint32_t(PERM_LOCAL_IMPORT | PERM_FFI));
    EXPECT_EQ(g_rt.defaultPolicy.moduleMask, uint64_t(1) << 27);
}

TEST_F(ConfigTest, VerboseStartListsTheLimits) {
    VmConfig c = QuietConfig();
    c.verbose = 1;
    // The expected lines are plain text, and this file has the captured stream taken as a styled
    // one, so colour is turned off.
    c.color = -1;
    c.libraryPath = "/opt/pelkor";
    std::string err = CaptureStderr([&] { ASSERT_EQ(Start(&c), 0); });
    // Each line is searched for on its own, so neither the order of the lines nor further output
    // between them is checked.
    for (const char* line :
         {"Info: Initializing VM...\n", "Info:  Stack:  4096 slots\n",
          "Info:  Fifo:   1024 slots\n", "Info:  Slabs:  1024 blocks (maximum allowed)\n",
          "Info:  Fibers: 256\n", "Info:  Timers: 64\n", "Info:  Events: 64\n",
          "Info:  Library-path: /opt/pelkor\n"}) {
        EXPECT_NE(err.find(line), std::string::npos) << line;
    }
}

TEST_F(ConfigTest, StartingARunningVmIsRefused) {
    VmConfig c = QuietConfig();
    ASSERT_EQ(Start(&c), 0);
    // Keeps the root scope's address: if the refused second start had built a new scope, the
    // pointer would differ afterwards.
    Scope* root = g_rootScope;
    CaptureStderr([&] { EXPECT_EQ(InitVmEx(&c), INIT_REJECTED); });
    EXPECT_EQ(g_rootScope, root);
}

TEST_F(ConfigTest, ScriptArgumentsAreClamped) {
    // Static because g_rt keeps the pointer after the call. The entries may stay null, as the test
    // looks at the count and the pointer and not at the strings.
    static char* argv[500] = {};
    struct {
        int argc;
        char** argv;
        int kept;
    } cases[] = {{500, argv, 128}, {5, nullptr, 0}, {-3, argv, 0}, {3, argv, 3}, {128, argv, 128}};
    // A count above 128 is cut to 128, and a negative count or a null array gives 0. The pointer
    // is stored as given even when the count becomes 0, as with -3.
    for (const auto& t : cases) {
        EXPECT_EQ(SetScriptArgs(t.argc, t.argv), 0);
        EXPECT_EQ(g_rt.scriptArgCount, t.kept);
        EXPECT_EQ(g_rt.scriptArgs, t.argv);
    }
    // Takes the test's array out of the process-wide runtime state again.
    SetScriptArgs(0, nullptr);
}

TEST_F(ConfigTest, ATableThatCannotBeMadeFailsTheStart) {
    for (int step = 1; step <= 4; step++) {
        SCOPED_TRACE(step);
        g_calls = {};
        // Starts from a zeroed configuration and not the quiet one, so ioPool = 0 leaves the pool
        // at its default; signals alone are switched off.
        VmConfig c = {};
        c.installSignals = -1;
        c.stackSlots = 256;
        // Selects which table allocation of the start fails, so the four rounds cover a failure at
        // four different points.
        g_initTableFailure = step;
        EXPECT_EQ(Start(&c), INIT_NO_MEMORY);
        EXPECT_EQ(g_rt.vmInitialised, 0);
        EXPECT_EQ(g_rootScope, nullptr);
        // Compares the two counts instead of fixed numbers: whether or not the pool was started
        // before the failure, a start has to be matched by a stop.
        EXPECT_EQ(g_calls.poolStarts, g_calls.poolStops);
        // The configuration asked for 256 slots, so the default shows that a failed start puts the
        // limits back as well.
        EXPECT_EQ(g_rt.stackSlots, 4096u);
        EXPECT_EQ(vm->scheduler->ready.ring, nullptr);
        EXPECT_EQ(vm->scheduler->fiberTable, nullptr);
        EXPECT_EQ(vm->globalsTable, nullptr);
        // The caller frees the state, as the embedding interface does.
        ShutdownVm(0);
        FreeVmState(vm);
        vm = nullptr;
    }
}

TEST_F(ConfigTest, StartStopStartAgain) {
    uint32_t lastId = 0;
    for (int round = 0; round < 3; round++) {
        SCOPED_TRACE(round);
        VmConfig c = QuietConfig();
        // With a ring of 8 slots, the 20 strings released further down are more than it can hold
        // at once.
        c.fifoSlots = 8;
        ASSERT_EQ(Start(&c), 0);
        // Some cells, a queued fiber and a global, all left for the teardown.
        Value fn = NewFunction("f", 0, test::MakeChunk({OP_RETURN_NIL}));
        Value fiber = NewFiber(fn);
        ASSERT_TRUE(IsFiber(fiber));
        const uint32_t id = FiberOf(fiber)->id;
        // Fiber ids go on rising over a restart: each round's id must exceed the one before, and
        // the first must be above 0.
        EXPECT_GT(id, lastId);
        lastId = id;
        EXPECT_EQ(EnqueueFiber(fiber), 1);
        // Gives up the test's own reference, which leaves the queued fiber to the ready queue and
        // so to the teardown.
        ReleaseValue(fiber);
        PutHashMapEntry(vm->globalsTable, NewString("g"), 7, fn, 1);
        for (int i = 0; i < 20; i++) ReleaseValue(NewString("a string too long to be inline"));
        ShutdownVm(0);
        EXPECT_EQ(g_rt.vmInitialised, 0);
        EXPECT_EQ(g_rootScope, nullptr);
        // The VM state outlives ShutdownVm, so its fields can still be read here; FreeVmState
        // below is what ends it.
        EXPECT_EQ(vm->allocator->slabs, nullptr);
        ShutdownVm(0);  // a second teardown does nothing
        FreeVmState(vm);
        vm = nullptr;
        EXPECT_EQ(g_rt.currentVm, nullptr);
    }
}

// Filled by the hooks of the next test in the order they are called. It is global for the same
// reason as g_calls.
std::vector<std::string> g_order;

TEST_F(ConfigTest, TeardownRunsInItsFixedOrder) {
    g_order.clear();
    // Each provider's record, installed the way VM start-up does.
    DebugHooks debug = {};
    debug.closeDapSession = [](int code) { g_order.push_back("dap " + std::to_string(code)); };
    IoHooks io = {};
    io.stopIoPool = [] { g_order.push_back("pool"); };
    io.shutdownIoContext = [] { g_order.push_back("reactor"); };
    io.restoreSignalHandlers = [] { g_order.push_back("signals"); };
    JitHooks jit = {};
    jit.printStats = [] { g_order.push_back("jit"); };
    ModuleHooks modules = {};
    modules.freeBundleTable = [] {
        // Looks at the root scope at the moment of the call. If the scope were already gone, a
        // different word would be recorded and the comparison of the whole order would fail.
        g_order.push_back(g_rootScope ? "bundles" : "bundles after the root scope");
    };
    FfiHooks ffi = {};
    ffi.shutdownFfi = [] { g_order.push_back("ffi"); };
    ServiceHooks services = {};
    services.modules = &modules;
    services.io = &io;
    services.ffi = &ffi;
    services.jit = &jit;
    services.debug = &debug;
    InstallServiceHooks(services);
    VmConfig c = QuietConfig();
    ASSERT_EQ(Start(&c), 0);
    // Owned values in every table the teardown clears.
    Value fn = NewFunction("cb", 0, test::MakeChunk({OP_RETURN_NIL}));
    RetainValue(fn);
    // Filled in by hand, so activeTimers has to be raised by hand as well. The slot takes over the
    // extra reference to fn retained just above.
    vm->scheduler->timers[5] = {1, 0, 0, fn, 1};
    vm->activeTimers = 1;
    vm->eventValues[2] = NewString("an event value that is released");
    // 4 is bit 2, the bit for the event whose value was stored at index 2.
    vm->reservedEvents = vm->signalledEvents = 4;
    RetainValue(fn);
    vm->signalHandlers[15] = fn;
    vm->mainFiber = NewFiber(fn);
    vm->topLevelFiber = NewBareFiber(8, 64);
    Value queued = NewFiber(fn);
    EnqueueFiber(queued);
    ReleaseValue(queued);
    // Gives back the creation reference. The two retained ones now belong to the timer and the
    // signal handler, so a teardown that missed either would add to the leak count.
    ReleaseValue(fn);
    PutHashMapEntry(vm->globalsTable, NewString("a global's name"), HashName("a global's name"),
                    NewString("and its value"), 1);
    // A cached module entry, inserted without a key string as the loader does.
    vm->moduleCache = NewHashMap();
    ASSERT_NE(vm->moduleCache, nullptr);
    PutHashMapEntry(vm->moduleCache, VALUE_NONE, 0x5eed, NewString("a cached module's value"), 1);
    Value leak = NewString("the one deliberate leak");
    SetVmOptions(vm->options | OPT_MEMORY_REPORT);
    std::string err;
    // The captures are nested because one shutdown writes to both streams: the report of leaked
    // objects goes to stdout and the warning to stderr.
    std::string out = test::CaptureStdout([&] { err = CaptureStderr([] { ShutdownVm(3); }); });
    const std::vector<std::string> expected = {"dap 3",   "pool", "reactor", "jit",
                                               "bundles", "ffi",  "signals"};
    EXPECT_EQ(g_order, expected);
    EXPECT_EQ(vm->activeTimers, 0);
    EXPECT_EQ(vm->scheduler->timers[5].active, 0u);
    EXPECT_EQ(vm->eventValues[2], VALUE_NONE);
    EXPECT_EQ(vm->reservedEvents | vm->signalledEvents, 0u);
    EXPECT_EQ(vm->signalHandlers[15], VALUE_NONE);
    EXPECT_EQ(vm->mainFiber | vm->topLevelFiber, VALUE_NONE);
    EXPECT_EQ(vm->scheduler->ready.ring, nullptr);
    EXPECT_EQ(vm->scheduler->fiberTable, nullptr);
    EXPECT_EQ(vm->moduleCache, nullptr);
    // Everything but the deliberate leak was released before the sweep.
    EXPECT_NE(out.find("  Leaked objects:          1\n"), std::string::npos) << out;
    // The single reference is the one NewString gave to leak, which is not released on purpose.
    EXPECT_NE(out.find("type string. Refs 1 Static 0. Alloc: 1 Value:the one deliberate leak\n"),
              std::string::npos)
        << out;
    EXPECT_NE(err.find("Detected 1 leaked objects at shutdown.\n"), std::string::npos) << err;
    (void)leak;

    // A provider left out is emptied: the next teardown calls none of them.
    services.jit = nullptr;
    services.debug = nullptr;
    InstallServiceHooks(services);
    g_order.clear();
    // The state was shut down but not freed, so it is freed before Start puts a new one in vm.
    FreeVmState(vm);
    ASSERT_EQ(Start(&c), 0);
    CaptureStderr([] { ShutdownVm(0); });
    // The same order as before without "dap" and "jit": dropping two providers must not move the
    // others.
    const std::vector<std::string> linked = {"pool", "reactor", "bundles", "ffi", "signals"};
    EXPECT_EQ(g_order, linked);
}

}  // namespace
}  // namespace pelkor
