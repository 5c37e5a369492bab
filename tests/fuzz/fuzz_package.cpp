// libFuzzer target: arbitrary bytes through the package loader (header,
// signature field, regions, bundle table, string pool, chunk records and
// values, validation and linking), and what it accepts through the engine:
// the top level on the host fiber, then Main under the scheduler, both within
// a budget of short slices.  A chunk it returns must be validated and linked;
// the sanitizers report crashes, leaks and undefined behaviour, which for an
// accepted chunk are gaps in the validator.  No builtin module is linked in,
// so nothing a damaged program calls reaches the system.
#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <thread>

#include "bytecode/chunk.h"
#include "core/error.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/scope.h"
#include "core/slab.h"
#include "host/package_bundle.h"
#include "host/package_format.h"
#include "host/package_loader.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/program.h"
#include "vm/ready_queue.h"
#include "vm/scheduler.h"
#include "vm/vm.h"

namespace {

using namespace pelkor;

// Slices of kSlice safe points each: the top level's are counted by the
// interrupt check (the context is only compared with null), Main's by the
// pump loop below.
constexpr int kBudget = 100;
constexpr int32_t kSlice = 100;
int g_slices = 0;
int CountSlice(PelkorContext*) { return ++g_slices > kBudget; }
PelkorContext* const kBudgetContext = reinterpret_cast<PelkorContext*>(&g_slices);

// A safe point may follow bulk work (a damaged loop that catches the error of
// cloning a huge array and clones it again), so the slices alone do not bound
// an input's time.  Past kInputMs a watchdog asks the running fiber to stop,
// as a host's interrupt would, and the pump loop stops too.  A slice that
// never reaches a safe point still runs into libFuzzer's timeout.
constexpr int64_t kInputMs = 2000;
std::atomic<int64_t> g_inputStartMs{0};  // 0 while no input runs

int64_t NowMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

bool PastDeadline() {
    const int64_t start = g_inputStartMs.load(std::memory_order_acquire);
    return start != 0 && NowMs() - start > kInputMs;
}

void Watch() {
    for (;;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (PastDeadline()) RequestInterrupt(nullptr);
    }
}

bool StartVm() {
    Vm* vm = NewVmState();
    if (!vm) return false;
    SelectVm(vm);
    VmConfig c = {};
    c.installSignals = -1;
    c.ioPool = -1;
    c.jit = -1;
    c.moduleDisableMask = ~uint64_t(0);
    if (InitVmEx(&c) != 0) {
        FreeVmState(vm);
        SelectVm(nullptr);
        return false;
    }
    g_hostHooks.isContextInterrupted = CountSlice;
    g_hostHooks.contextFiber = nullptr;
    g_rt.newFiberLimits.quantum = kSlice;
    return true;
}

void RunWithBudget(Chunk* chunk) {
    g_slices = 0;
    FiberLimits limits = g_rt.newFiberLimits;
    if (RunChunkInContext(chunk, g_rootScope, nullptr, kBudgetContext, &limits) != CHUNK_RUN_OK)
        return;
    Value entry = FindFunctionByHash(chunk, HashName("Main"));
    if (entry == VALUE_NONE) return;
    Value fiber = NewFiber(entry);
    if (Fiber* f = FiberOf(fiber)) {
        f->quantum = kSlice;
        EnqueueFiber(fiber);
    }
    ReleaseValue(fiber);
    for (int i = 0; i < kBudget && HasReadyFibers() && !PastDeadline(); i++)
        PumpScheduler(nullptr, 1);
    // What is left over does not run into the next input's budget.
    DrainReadyQueue();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    // One VM for the whole run: a VM's slabs stay with the process, so one per
    // input would only grow it.  Globals a program defines stay defined.
    static const bool started = [] {
        SetLogQuiet(true);
        if (!StartVm()) return false;
        std::thread(Watch).detach();
        return true;
    }();
    if (!started) return 0;
    PackageHeader header;
    Chunk* chunk = LoadPackageFromMemory(data, size, &header);
    if (chunk && !(chunk->validated && chunk->linked)) std::abort();
    if (chunk) {
        g_inputStartMs.store(NowMs(), std::memory_order_release);
        RunWithBudget(chunk);
        g_inputStartMs.store(0, std::memory_order_release);
    }
    FreeChunk(chunk);
    FreeBundleTable();
    return 0;
}
