// Fibers: creation from a function value, bare fibers for the top level and
// host calls, the fiber table keyed by id (it holds no references), and the
// finaliser that releases everything a fiber record owns.
#include "vm/fiber.h"

#include <cstdlib>

#include "core/error.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/slab.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

// A fiber Cell with a zeroed record, its frames and its stack; nil (error
// raised by the tracked allocator) when any part cannot be had.  A lazy fiber
// gets one frame and no stack: the rest comes when it first runs.
Value MakeFiberCell(uint16_t frames, uint32_t stackSlots, bool lazy) {
    auto* f = static_cast<Fiber*>(AllocMemory(sizeof(Fiber)));
    if (!f) return NilValue();
    const uint16_t allocated = lazy ? 1 : frames;
    f->frames = static_cast<CallFrame*>(AllocMemoryArray(sizeof(CallFrame), allocated));
    f->stack = lazy ? nullptr : static_cast<Value*>(AllocMemoryArray(sizeof(Value), stackSlots));
    if (!f->frames || (!lazy && !f->stack)) {
        std::free(f->frames);
        std::free(f->stack);
        std::free(f);
        return NilValue();
    }
    f->frameCapacity = frames;
    f->framesAllocated = allocated;
    f->stackCapacity = stackSlots;
    f->tryIndex = -1;
    Cell* c = AllocCell();
    c->type = TYPE_FIBER;
    c->aux = 0;
    c->payloadA.u = 0;
    c->payloadB.p = f;
    f->cell = c;
    return FromCell(c);
}

void Unlink(Fiber* f) {
    if (Fiber* awaited = f->awaitedFiber) {
        if (awaited->awaitingFiber == f) awaited->awaitingFiber = nullptr;
        f->awaitedFiber = nullptr;
    }
    if (Fiber* awaiting = f->awaitingFiber) {
        if (awaiting->awaitedFiber == f) awaiting->awaitedFiber = nullptr;
        f->awaitingFiber = nullptr;
    }
}

inline void Drop(Value& v) {
    Value old = v;
    v = VALUE_NONE;
    ReleaseValue(old);
}

}  // namespace

Value NewBareFiber(uint16_t frames, uint32_t stackSlots) {
    Value v = MakeFiberCell(frames, stackSlots, false);
    if (Fiber* f = FiberOf(v)) {
        f->status = FIBER_STATUS_RUNNING;
        f->policy = g_rt.defaultPolicy;
        f->limits = g_rt.newFiberLimits;
    }
    return v;
}

Value NewFiber(Value fn) {
    if (!IsFunction(fn)) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    const Fiber* creator = g_rt.currentFiber;
    const FiberLimits limits = creator ? creator->limits : g_rt.newFiberLimits;
    Value v = MakeFiberCell(limits.maxFrames, limits.stackSlots, true);
    Fiber* f = FiberOf(v);
    if (!f) return v;
    RetainValue(fn);
    f->entry = fn;
    f->status = FIBER_STATUS_NEW;
    f->id = g_rt.nextFiberId++;
    f->cell->payloadA.u = f->id;
    f->policy = creator ? creator->policy : g_rt.defaultPolicy;
    f->context = creator ? creator->context : nullptr;
    f->limits = limits;
    f->quantum = limits.quantum;
    RegisterFiber(v);
    return v;
}

Value NewIoFiber() {
    Value v = NewBareFiber(1, 1);
    Fiber* f = FiberOf(v);
    if (!f) return v;
    const Fiber* creator = g_rt.currentFiber;
    f->id = g_rt.nextFiberId++;
    f->cell->payloadA.u = f->id;
    if (creator) {
        f->policy = creator->policy;
        f->context = creator->context;
        f->requesterId = creator->id;
    }
    f->standsForIo = true;
    f->status = FIBER_STATUS_WAIT_IO;
    RegisterFiber(v);
    RetainValue(v);  // the wait's
    return v;
}

bool PrepareFiberToRun(Fiber* f) {
    if (f->stack && f->framesAllocated >= f->frameCapacity) return true;
    if (f->framesAllocated < f->frameCapacity) {
        auto* frames =
            static_cast<CallFrame*>(AllocMemoryArray(sizeof(CallFrame), f->frameCapacity));
        if (!frames) return false;
        for (uint32_t i = 0; i < f->framesAllocated; i++) frames[i] = f->frames[i];
        std::free(f->frames);
        f->frames = frames;
        f->framesAllocated = f->frameCapacity;
    }
    if (!f->stack) {
        f->stack = static_cast<Value*>(AllocMemoryArray(sizeof(Value), f->stackCapacity));
        if (!f->stack) return false;
    }
    return true;
}

void ReleaseFinishedFiberStorage(Fiber* f) {
    if (f->depth != 0 || g_rt.stack.items == f->stack) return;
    std::free(f->stack);
    f->stack = nullptr;
    f->stackTop = 0;
    if (f->framesAllocated <= 1) return;
    // One zeroed frame is all a finished fiber keeps, as one that has not run
    // yet; returns and the unwinder have emptied the others, which the
    // finaliser would otherwise release.  Giving memory back is optional: it
    // raises nothing (the running fiber is another one), and without memory
    // for the one frame the array stays.
    auto* one = static_cast<CallFrame*>(std::calloc(1, sizeof(CallFrame)));
    if (!one) return;
    for (uint32_t i = 0; i < f->framesAllocated; i++) ReleaseFrameValues(&f->frames[i]);
    std::free(f->frames);
    f->frames = one;
    f->framesAllocated = 1;
}

HashMap* GetFiberTable() {
    return g_rt.currentScheduler ? g_rt.currentScheduler->fiberTable : nullptr;
}

void RegisterFiber(Value fiber) {
    Fiber* f = FiberOf(fiber);
    HashMap* table = GetFiberTable();
    if (!f || !table) return;
    // The table holds no reference, but a refused insert releases what it was
    // given: lend it one and take it back after a successful insert.
    RetainValue(fiber);
    if (PutHashMapEntry(table, VALUE_NONE, f->id, fiber, 0)) ReleaseValue(fiber);
}

void UnregisterFiber(Value fiber) {
    Fiber* f = FiberOf(fiber);
    HashMap* table = GetFiberTable();
    if (!f || !table) return;
    if (GetHashMapValue(table, f->id) == fiber) RemoveHashMapEntry(table, f->id, 0);
}

Value GetFiberById(uint32_t id) {
    Fiber* running = g_rt.currentFiber;
    if (running && running->id == id && running->cell) {
        Value v = FromCell(running->cell);
        RetainValue(v);
        return v;
    }
    Value v = GetHashMapValue(GetFiberTable(), id);
    Fiber* f = FiberOf(v);
    if (!f || f->status == FIBER_STATUS_FINISHED) return NilValue();
    RetainValue(v);
    return v;
}

void FinalizeFiber(Cell* c) {
    auto* f = static_cast<Fiber*>(c->payloadB.p);
    if (!f) return;
    UnregisterFiber(FromCell(c));
    c->payloadB.p = nullptr;
    // Nothing may go on naming a fiber that no longer exists.
    if (g_rt.currentFiber == f) g_rt.currentFiber = nullptr;
    if (g_rt.currentVm && g_rt.currentVm->runningFiberValue == FromCell(c))
        g_rt.currentVm->runningFiberValue = VALUE_NONE;
    Unlink(f);
    Drop(f->entry);
    if (f->mailbox) {
        for (uint32_t i = 0; i < f->mailboxCount; i++)
            Drop(f->mailbox[(f->mailboxHead + i) % MAX_MAILBOX]);
        std::free(f->mailbox);
    }
    Drop(f->exception);
    Drop(f->resumeValue);
    for (uint32_t i = 0; i < f->framesAllocated; i++) ReleaseFrameValues(&f->frames[i]);
    for (int32_t i = f->tryIndex; i >= 0 && i < MAX_TRY_RECORDS; i--)
        Drop(f->tryRecords[i].pendingValue);
    // The mirror holds the true height while the fiber's stack is installed.
    const bool installed = f->stack && g_rt.stack.items == f->stack;
    uint32_t left = installed ? g_rt.stack.top : f->stackTop;
    if (left > f->stackCapacity || !f->stack) left = f->stack ? f->stackCapacity : 0;
    if (installed) g_rt.stack = {nullptr, 0, 0};
    if (left > 0) {
        LogError("Fiber stck not empty! Found %d items on fiber %d's stack.\n", int(left),
                 int(f->id));
        for (uint32_t i = 0; i < left; i++) Drop(f->stack[i]);
    }
    std::free(f->stack);
    std::free(f->frames);
    std::free(f);
}

}  // namespace pelkor
