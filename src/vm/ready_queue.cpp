// The ready queue: a fixed ring of fiber Values with power-of-two masking; a
// queued fiber carries FIBER_QUEUED and the ring holds one reference to it.
#include "core/log.h"
#include "core/slab.h"
#include "vm/fiber.h"
#include "vm/ready_queue.h"

namespace pelkor {

namespace {

inline ReadyQueue* Queue() {
    return g_rt.currentScheduler && g_rt.currentScheduler->ready.ring
               ? &g_rt.currentScheduler->ready
               : nullptr;
}

inline void WarnFull(const Fiber* f) {
    LogWarning("Ready queue full (%d fibers); fiber %u not queued\n", int(g_rt.maxFibers), f->id);
}

// Appends f, taking a new reference; 0 when the ring is full.
int Append(ReadyQueue* q, Value v, Fiber* f) {
    if (uint32_t(q->count) >= q->capacity) {
        WarnFull(f);
        return 0;
    }
    RetainValue(v);
    f->flags |= FIBER_QUEUED;
    q->ring[q->tail] = v;
    q->tail = (q->tail + 1) & (q->capacity - 1);
    q->count++;
    return 1;
}

}  // namespace

int EnqueueFiber(Value v) {
    Fiber* f = FiberOf(v);
    if (!f) return 1;
    if (f->flags & FIBER_QUEUED) return 1;
    // A fiber that stands for an operation has no code: the reactor finishes
    // it.  A finished fiber would only be dropped when met.
    if (f->standsForIo || f->status == FIBER_STATUS_FINISHED) return 1;
    if (f->status == FIBER_STATUS_WAIT_IO && f->resumeValue == VALUE_NONE) return 1;
    ReadyQueue* q = Queue();
    if (!q) {
        WarnFull(f);
        return 0;
    }
    // The running fiber is in no queue while it runs: the last free entry
    // stays for it, or a fiber it queues could leave it nowhere to go back to.
    const Fiber* running = g_rt.currentFiber;
    if (running && running != f && !(running->flags & FIBER_QUEUED) &&
        uint32_t(q->count) + 1 >= q->capacity) {
        WarnFull(f);
        return 0;
    }
    return Append(q, v, f);
}

Value PopReadyFiber() {
    ReadyQueue* q = Queue();
    if (!q) return VALUE_NONE;
    for (int32_t looked = 0, entries = q->count; looked < entries && q->count > 0; looked++) {
        Value v = q->ring[q->head];
        q->ring[q->head] = VALUE_NONE;
        q->head = (q->head + 1) & (q->capacity - 1);
        q->count--;
        Fiber* f = FiberOf(v);
        if (!f) return VALUE_NONE;
        f->flags &= ~FIBER_QUEUED;
        if (f->status == FIBER_STATUS_WAIT_FIBER) {
            if (f->resumeValue != VALUE_NONE) return v;
            Fiber* awaited = f->awaitedFiber;
            if (!awaited || awaited->status == FIBER_STATUS_FINISHED) {
                f->resumeValue = NilValue();
                f->awaitedFiber = nullptr;
                // Both sides of the link go, or the awaited fiber would keep
                // naming this one after it is freed.
                if (awaited && awaited->awaitingFiber == f) awaited->awaitingFiber = nullptr;
                return v;
            }
            Append(q, v, f);
            ReleaseValue(v);
            continue;
        }
        if (f->status == FIBER_STATUS_FINISHED) {
            ReleaseValue(v);
            continue;
        }
        return v;
    }
    return VALUE_NONE;
}

bool ReadyQueueHasRoom(uint32_t n, const Fiber* named) {
    ReadyQueue* q = Queue();
    if (q && uint32_t(q->count) + n <= q->capacity) return true;
    if (named) WarnFull(named);
    return false;
}

bool HasReadyFibers() {
    ReadyQueue* q = Queue();
    return q && q->count > 0;
}

void DropQueuedFiber(Value v) {
    ReadyQueue* q = Queue();
    Fiber* f = FiberOf(v);
    if (!q || !f || !(f->flags & FIBER_QUEUED)) return;
    // The others keep their order: each is taken from the head and put back.
    for (int32_t i = 0, entries = q->count; i < entries; i++) {
        Value e = q->ring[q->head];
        q->ring[q->head] = VALUE_NONE;
        q->head = (q->head + 1) & (q->capacity - 1);
        if (e == v) {
            q->count--;
            f->flags &= ~FIBER_QUEUED;
            ReleaseValue(e);
            continue;
        }
        q->ring[q->tail] = e;
        q->tail = (q->tail + 1) & (q->capacity - 1);
    }
}

void DrainReadyQueue() {
    ReadyQueue* q = Queue();
    if (!q) return;
    while (q->count > 0) {
        Value v = q->ring[q->head];
        q->ring[q->head] = VALUE_NONE;
        q->head = (q->head + 1) & (q->capacity - 1);
        q->count--;
        if (Fiber* f = FiberOf(v)) f->flags &= ~FIBER_QUEUED;
        ReleaseValue(v);
    }
    q->head = q->tail = 0;
    q->count = 0;
}

}  // namespace pelkor
