// The event table and the event waits of fibers.
#include "vm/events.h"

#include "core/hashmap.h"
#include "core/object.h"
#include "core/sysmem.h"
#include "vm/fiber.h"
#include "vm/ready_queue.h"
#include "vm/stack.h"

namespace pelkor {

namespace {

// The 64-bit one lets n reach 63; a shift outside 0..63 is undefined, so the public functions
// check the index before calling this.
inline uint64_t Bit(int n) { return uint64_t(1) << n; }

// The slot is emptied before the release, so it never names a value whose reference is already
// gone.
void DropValue(Vm* vm, int n) {
    Value old = vm->eventValues[n];
    vm->eventValues[n] = VALUE_NONE;
    ReleaseValue(old);
}

// Another live fiber than f waits on event n.
bool OtherFiberAwaits(const Fiber* f, int n) {
    HashMap* table = GetFiberTable();
    if (!table) return false;
    HashMapIterator it;
    BeginHashMapIteration(&it, table);
    while (AdvanceHashMapIterator(&it)) {
        const Fiber* other = FiberOf(it.value);
        if (other && other != f && (other->awaitedEvents & Bit(n))) return true;
    }
    return false;
}

// A finished wait frees the event, unless another fiber still waits on it.
void ConsumeEvent(Vm* vm, const Fiber* f, int n) {
    // If two fibers wait on event 5, the first to finish leaves its value, signal and reservation
    // in place for the second, which then frees them.
    if (OtherFiberAwaits(f, n)) return;
    DropValue(vm, n);
    vm->signalledEvents &= ~Bit(n);
    vm->reservedEvents &= ~Bit(n);
}

// Returns an owned reference, so the result survives a later ConsumeEvent; an empty slot reads as
// nil.
Value EventValue(Vm* vm, int n) {
    Value v = vm->eventValues[n];
    if (v == VALUE_NONE) return NilValue();
    RetainValue(v);
    return v;
}

// Undefined for 0, so callers pass only non-zero masks.
int LowestBit(uint64_t bits) { return __builtin_ctzll(bits); }

}  // namespace

// Only looks, without reserving: with events 0, 1 and 3 reserved it returns 2 until ReserveEvent
// sets that bit.
int FindFreeEvent() {
    Vm* vm = g_rt.currentVm;
    if (!vm || vm->reservedEvents == ~uint64_t(0)) return NO_FREE_EVENT;
    return LowestBit(~vm->reservedEvents);
}

void ReserveEvent(int n) {
    Vm* vm = g_rt.currentVm;
    if (!vm || n < 0 || n >= MAX_EVENTS) return;
    // A leftover value or signal would otherwise complete the new holder's wait at once.
    DropValue(vm, n);
    vm->signalledEvents &= ~Bit(n);
    vm->reservedEvents |= Bit(n);
}

void FreeEventSlot(int n) {
    Vm* vm = g_rt.currentVm;
    if (!vm || n < 0 || n >= MAX_EVENTS) return;
    DropValue(vm, n);
    vm->signalledEvents &= ~Bit(n);
    vm->reservedEvents &= ~Bit(n);
}

// Unlike FreeEventSlot, this keeps the reservation, so the event can be signalled again by the
// same holder.
void ResetEventSlot(int n) {
    Vm* vm = g_rt.currentVm;
    if (!vm || n < 0 || n >= MAX_EVENTS) return;
    DropValue(vm, n);
    vm->signalledEvents &= ~Bit(n);
}

bool IsEventReserved(int n) {
    Vm* vm = g_rt.currentVm;
    return vm && n >= 0 && n < MAX_EVENTS && (vm->reservedEvents & Bit(n)) != 0;
}

void SignalEvent(int n, Value value) {
    Vm* vm = g_rt.currentVm;
    SchedulerTables* st = g_rt.currentScheduler;
    if (!vm || !st || n < 0 || n >= MAX_EVENTS) return;
    // Retained before the old value is released, so signalling the same value twice cannot drop
    // its last reference in between.
    RetainValue(value);
    Value old = vm->eventValues[n];
    vm->eventValues[n] = value;
    ReleaseValue(old);
    vm->signalledEvents |= Bit(n);
    // The scheduler's mask may hold bits of waits already over, but a clear bit means the table
    // walk can be skipped. The walk rebuilds the mask from the fibers' current waits.
    if (!(st->awaitedMask & Bit(n))) return;
    uint64_t awaited = 0;
    HashMap* table = GetFiberTable();
    HashMapIterator it;
    BeginHashMapIteration(&it, table);
    while (table && AdvanceHashMapIterator(&it)) {
        Fiber* f = FiberOf(it.value);
        if (!f || f->awaitedEvents == 0) continue;
        awaited |= f->awaitedEvents;
        // A fiber waiting on events 1 and 3 is not queued by the signal of 1 alone, but by the one
        // that completes the pair. Its wait stays set until CheckEventWait ends it.
        if ((f->awaitedEvents & vm->signalledEvents) == f->awaitedEvents) EnqueueFiber(it.value);
    }
    st->awaitedMask = awaited;
}

void AddEventWaitMask(uint64_t bits) {
    if (SchedulerTables* st = g_rt.currentScheduler) st->awaitedMask |= bits;
}

bool CheckEventWait(Fiber* f, double nowMs) {
    Vm* vm = g_rt.currentVm;
    if (!vm || !f || f->awaitedEvents == 0) return false;
    const uint64_t awaited = f->awaitedEvents;
    if ((awaited & vm->signalledEvents) != awaited) {
        // A wakeMs of 0 or less means no deadline. The signals were tested first, so a complete
        // wait yields its values even past its deadline.
        if (f->wakeMs <= 0 || GetMonotonicMs() < f->wakeMs) return true;
        f->awaitedEvents = 0;
        // A timeout also consumes those events of the set that were signalled; their values are
        // dropped and the fiber gets nil.
        for (uint64_t bits = awaited; bits; bits &= bits - 1) ConsumeEvent(vm, f, LowestBit(bits));
        f->wakeMs = 0;
        f->flags &= uint8_t(~FIBER_WAIT_ALL);
        PushOperandOwned(NilValue());
        return false;
    }
    if (f->flags & FIBER_WAIT_ALL) {
        f->awaitedEvents = 0;
        Value array = NewArray(uint32_t(__builtin_popcountll(awaited)));
        // Clearing the lowest bit each round puts the values in ascending event order: mask 0b1010
        // gives event 1, then 3. All are collected before the next loop drops them from the table.
        for (uint64_t bits = awaited; bits; bits &= bits - 1)
            AppendToArray(array, EventValue(vm, LowestBit(bits)), 0);
        for (uint64_t bits = awaited; bits; bits &= bits - 1) ConsumeEvent(vm, f, LowestBit(bits));
        f->flags &= uint8_t(~FIBER_WAIT_ALL);
        PushOperandOwned(array);
    } else {
        const int n = LowestBit(awaited);
        f->awaitedEvents = 0;
        PushOperandOwned(EventValue(vm, n));
        ConsumeEvent(vm, f, n);
    }
    f->wakeMs = 0;
    return false;
}

}  // namespace pelkor
