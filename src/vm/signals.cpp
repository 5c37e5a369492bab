// Signals: installation and removal of the five handlers, the asynchronous
// handler that only records a signal, the delivery of recorded signals as
// detached handler fibers, and the script handlers with what their setters
// could do.
#include "vm/signals.h"

#include <unistd.h>

#include <atomic>

#include "core/function.h"
#include "core/log.h"
#include "core/slab.h"
#include "core/scope.h"
#include "vm/call.h"
#include "vm/fiber.h"
#include "vm/ready_queue.h"

namespace pelkor {

namespace {

constexpr int kHandled[] = {SIGINT, SIGTERM, SIGHUP, SIGUSR1, SIGUSR2};
constexpr int kHandledCount = 5;

// Bit n set: signal n arrived and was not delivered yet.  Changed by the
// asynchronous handler on any thread, so every access is atomic.
std::atomic<uint32_t> g_pendingSignals{0};
struct sigaction g_savedActions[kHandledCount];
bool g_installed = false;

// What the fiber that set each handler could do.
struct HandlerOwner {
    FiberPolicy policy;
    PelkorContext* context;
    FiberLimits limits;
    bool set;
};
HandlerOwner g_owners[MAX_SIGNALS];

sigset_t HandledSet() {
    sigset_t set;
    sigemptyset(&set);
    for (int s : kHandled) sigaddset(&set, s);
    return set;
}

void SignalEntry(int n) { OnSignal(n); }

// The handler's fiber with its bottom frame built: slot 0 holds the number.
void StartHandlerFiber(Value handler, int n) {
    const FunctionRecord* record = GetFunctionRecord(handler);
    if (!record || !record->chunk) return;
    const HandlerOwner& owner = g_owners[n];
    // Made while no fiber runs: sized by the setter's limits, not the VM's.
    const FiberLimits vmLimits = g_rt.newFiberLimits;
    if (owner.set) g_rt.newFiberLimits = owner.limits;
    Value v = NewFiber(handler);
    g_rt.newFiberLimits = vmLimits;
    Fiber* f = FiberOf(v);
    if (!f) {
        ReleaseValue(v);
        return;
    }
    if (owner.set) {
        f->policy = owner.policy;
        f->context = owner.context;
        f->limits = owner.limits;
        f->quantum = owner.limits.quantum;
    }
    f->flags |= FIBER_DETACHED;
    CallFrame& frame = f->frames[0];
    f->depth = 1;
    frame.chunk = record->chunk;
    frame.ip = 0;
    frame.name = nullptr;
    frame.slotsInUse = record->arity;
    RetainValue(handler);
    frame.callee = handler;
    frame.constructs = ConstructsOf(record);
    frame.globals = FrameScope(record);
    for (uint32_t i = 0; i < record->arity; i++) frame.slots[i] = NilValue();
    if (record->arity > 0) frame.slots[0] = MakeInt(n);
    EnqueueFiber(v);
    ReleaseValue(v);
}

}  // namespace

void BlockHandledSignals(sigset_t* previous) {
    sigset_t set = HandledSet();
    pthread_sigmask(SIG_BLOCK, &set, previous);
}

void InstallSignalHandlers() {
    struct sigaction action = {};
    action.sa_handler = SignalEntry;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0;  // no restart: waits return early with EINTR
    for (int i = 0; i < kHandledCount; i++) sigaction(kHandled[i], &action, &g_savedActions[i]);
    signal(SIGPIPE, SIG_IGN);
    g_pendingSignals.store(0);
    g_installed = true;
}

void RestoreSignalHandlers() {
    if (g_installed) {
        for (int i = 0; i < kHandledCount; i++) sigaction(kHandled[i], &g_savedActions[i], nullptr);
        g_installed = false;
    }
    g_pendingSignals.store(0);
    for (HandlerOwner& o : g_owners) o = HandlerOwner{};
}

void OnSignal(int n) {
    if (n < 1 || n > 31) return;
    g_pendingSignals.fetch_or(uint32_t(1) << n);
    Vm* vm = g_rt.currentVm;
    if (vm && vm->signalHandlers[n] != VALUE_NONE) return;
    _exit(128 + n);
}

void DeliverPendingSignals() {
    if (g_pendingSignals.load(std::memory_order_relaxed) == 0) return;
    sigset_t previous;
    BlockHandledSignals(&previous);
    const uint32_t pending = g_pendingSignals.exchange(0);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    Vm* vm = g_rt.currentVm;
    for (int n = 1; n <= 31; n++) {
        if (!(pending & (uint32_t(1) << n))) continue;
        LogDebug("Caught signal %d\n", n);
        Value handler = vm ? vm->signalHandlers[n] : VALUE_NONE;
        if (handler == VALUE_NONE || IsNil(handler)) continue;
        StartHandlerFiber(handler, n);
        if (Fiber* running = g_rt.currentFiber) running->flags |= FIBER_YIELD;
    }
}

bool SetSignalHandler(int n, Value handler) {
    Vm* vm = g_rt.currentVm;
    if (!vm || n < 1 || n > 31) return false;
    if (handler != VALUE_NONE && IsNil(handler)) handler = VALUE_NONE;
    RetainValue(handler);
    Value old = vm->signalHandlers[n];
    vm->signalHandlers[n] = handler;
    ReleaseValue(old);
    const Fiber* setter = g_rt.currentFiber;
    g_owners[n] = {setter ? setter->policy : g_rt.defaultPolicy, setter ? setter->context : nullptr,
                   setter ? setter->limits : g_rt.newFiberLimits, handler != VALUE_NONE};
    return true;
}

PelkorContext* SignalHandlerContext(int n) {
    if (n < 1 || n > 31 || !g_owners[n].set) return nullptr;
    return g_owners[n].context;
}

}  // namespace pelkor
