// Shared pieces of the engine tests: a started VM per test (no signal handlers,
// no worker pool), hand-built chunks and functions, and one slice of a fiber
// run the way a scheduler runs it.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <string>
#include <vector>

#include "bytecode/chunk.h"
#include "bytecode/opcodes.h"
#include "core/function.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/sysmem.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/interp.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace pelkor::test {

// Starts a VM with the given configuration; the caller checks the result.
inline int StartVm(Vm** vm, const VmConfig* config) {
    *vm = NewVmState();
    if (!*vm) return -10;
    SelectVm(*vm);
    return InitVmEx(config);
}

inline void StopVm(Vm* vm) {
    if (!vm) return;
    SelectVm(vm);
    ShutdownVm(0);
    FreeVmState(vm);
}

inline VmConfig QuietConfig() {
    VmConfig c = {};
    c.installSignals = -1;
    c.ioPool = -1;
    return c;
}

// The process-wide limits survive a restart; tests put the built-in ones back.
inline void ResetProcessLimits() {
    g_rt.stackSlots = 4096;
    g_rt.maxFibers = 256;
    g_rt.maxFrames = 64;
    g_rt.newFiberLimits = {4096, 64, 0, 0};
    g_rt.defaultPolicy = {0, PERM_LOCAL_IMPORT, 0};
    g_rt.ioThreadsSetting = 0;
}

struct VmFixture : ::testing::Test {
    Vm* vm = nullptr;
    void SetUp() override {
        VmConfig c = QuietConfig();
        ASSERT_EQ(StartVm(&vm, &c), 0);
    }
    void TearDown() override {
        g_rt.currentFiber = nullptr;
        g_rt.stack = {nullptr, 0, 0};
        StopVm(vm);
        ResetProcessLimits();
    }
};

// A chunk holding the bytes, validated by hand: the tests build what the
// validator would accept and state its operand depth.
// Replaces the chunk's code.
inline void SetCode(Chunk* chunk, const std::vector<uint8_t>& bytes) {
    std::free(chunk->code);
    chunk->code = static_cast<uint8_t*>(std::malloc(bytes.size() + 1));
    if (!bytes.empty()) std::memcpy(chunk->code, bytes.data(), bytes.size());
    chunk->length = chunk->capacity = uint32_t(bytes.size());
}

inline Chunk* MakeChunk(const std::vector<uint8_t>& bytes, uint16_t maxStack = 4) {
    Chunk* chunk = NewChunk();
    SetCode(chunk, bytes);
    chunk->maxStackDepth = maxStack;
    chunk->validated = 1;
    chunk->linked = 1;
    return chunk;
}

// Adds a constant (taking the reference) and gives its index.
inline uint16_t AddConst(Chunk* chunk, Value v) { return uint16_t(AddConstant(chunk, v)); }

inline Value MakeScriptFunction(const char* name, int arity, Chunk* chunk) {
    return NewFunction(name, arity, chunk);
}

// One slice of f the way the scheduler runs it: the fiber's stack installed,
// its bottom frame built on the first slice, Execute, the height saved.
inline void RunSlice(Value fiber, void (*execute)(int32_t) = Execute) {
    Fiber* f = FiberOf(fiber);
    InstallOperandStack(f);
    f->status = FIBER_STATUS_RUNNING;
    f->flags &= uint8_t(~FIBER_YIELD);
    g_rt.currentFiber = f;
    g_rt.currentVm->runningFiberValue = fiber;
    if (f->depth == 0) {
        const FunctionRecord* record = GetFunctionRecord(f->entry);
        f->depth = 1;
        f->frames[0].chunk = record->chunk;
        f->frames[0].globals = record->scope ? record->scope : g_rootScope;
    }
    execute(RUN_UNTIL_STOP);
    SaveOperandStack(f);
}

// Standard output written while fn runs.
template <typename Fn>
std::string CaptureStdout(Fn fn) {
    ::testing::internal::CaptureStdout();
    fn();
    std::fflush(stdout);
    return ::testing::internal::GetCapturedStdout();
}

template <typename Fn>
std::string CaptureStderr(Fn fn) {
    ::testing::internal::CaptureStderr();
    fn();
    std::fflush(stderr);
    return ::testing::internal::GetCapturedStderr();
}

// Standard output, then standard error: what a program printed and the
// reports of its exceptions, which go to standard error.
template <typename Fn>
std::string CaptureOutput(Fn fn) {
    ::testing::internal::CaptureStdout();
    ::testing::internal::CaptureStderr();
    fn();
    std::fflush(stdout);
    std::fflush(stderr);
    std::string err = ::testing::internal::GetCapturedStderr();
    return ::testing::internal::GetCapturedStdout() + err;
}

inline uint8_t Lo(uint16_t v) { return uint8_t(v & 0xFF); }
inline uint8_t Hi(uint16_t v) { return uint8_t(v >> 8); }

// The ways a frame's opening can be entered: skipped (plain), or run as
// instructions that print (verbose tracing) or stop at their LINE (a
// debugger).  What each mode prints and where it stops are the test's.
struct OpeningMode {
    const char* name;
    OptionBits options;
    int hooks;
    std::string printed;
    std::vector<std::string> stops;
};

// While it lives the debugger's line stops are recorded as "name:line"; the
// hooks and the debug flag are put back when it ends, however the test leaves.
struct LineStopRecorder {
    DebugHooks saved = g_debugHooks;
    LineStopRecorder() {
        Stops().clear();
        g_debugHooks.checkLineStop = [](CallFrame* fr) {
            Stops().push_back(std::string(fr->name ? fr->name : "?") + ":" +
                              std::to_string(fr->line));
        };
    }
    ~LineStopRecorder() {
        g_debugHooks = saved;
        SetDebugHooksActive(0);
    }
    static std::vector<std::string>& Stops() {
        static std::vector<std::string> stops;
        return stops;
    }
};

// Runs fn in the mode, its options added to `before` for the run; what it
// printed.
template <typename F>
std::string RunInOpeningMode(const OpeningMode& mode, OptionBits before, F fn) {
    LineStopRecorder::Stops().clear();
    SetVmOptions(before | mode.options);
    SetDebugHooksActive(mode.hooks);
    ::testing::internal::CaptureStdout();
    fn();
    const std::string printed = ::testing::internal::GetCapturedStdout();
    SetDebugHooksActive(0);
    SetVmOptions(before);
    return printed;
}

}  // namespace pelkor::test
