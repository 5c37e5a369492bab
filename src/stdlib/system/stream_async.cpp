// Asynchronous Stream members: each arms one reactor operation under a fiber
// of its own (NewIoFiber) and returns that fiber, which the completion
// finishes with the result (or nil, when a callback receives the result).
// WaitReadable alone suspends the calling fiber itself.
#include "stdlib/system/stream_async.h"

#include <cstdint>

#include "core/error.h"
#include "stdlib/system/stream_io.h"
#include "stdlib/system/worker_job.h"
#include "vm/fiber.h"
#include "vm/reactor.h"

namespace pelkor {

namespace {

// A timeout argument in ms: absent or not a number means none (0).
int32_t TimeoutArg(Value* args, int count, int i) {
    if (i >= count || !IsNumber(args[i])) return 0;
    const int64_t ms = ValueToInt(args[i]);
    if (ms <= 0) return 0;
    return ms > INT32_MAX ? INT32_MAX : int32_t(ms);
}

Value CallbackArg(Value* args, int count, int i) {
    return i < count && IsCallable(args[i]) ? args[i] : VALUE_NONE;
}

// A slot for the running fiber; NULL without one (nothing could be resumed)
// or after AllocIoOperation raised.
IoOperation* SlotForSelf() {
    Fiber* self = g_rt.currentFiber;
    return self ? AllocIoOperation(self) : nullptr;
}

// After a Start call: the fiber waits when the slot was armed; a slot that
// was not armed and is still held is given back.
bool Armed(IoOperation* op, int armed) {
    if (armed) {
        g_rt.currentFiber->status = FIBER_STATUS_WAIT_IO;
        return true;
    }
    if (op->inUse) FreeIoOperation(op);
    return false;
}

// The asynchronous reads and writes refuse a closed Stream outright.
bool RefuseClosed(int32_t fd) {
    if (fd >= 0) return false;
    RaiseError(ERR_RUNTIME);
    return true;
}

// Arms one operation under a new operation fiber: start(op) gives 1 when
// armed.  The fiber, or nil when it or the slot could not be had or the
// operation was refused (nothing is left waiting then).
template <typename Start>
Value ArmUnderOwnFiber(Start start) {
    Value fiber = NewIoFiber();
    Fiber* io = FiberOf(fiber);
    if (!io) return NilValue();
    IoOperation* op = AllocIoOperation(io);
    if (!op) {
        DropIoFiber(fiber);
        return NilValue();
    }
    if (start(op)) return fiber;
    if (op->inUse) FreeIoOperation(op);
    DropIoFiber(fiber);
    return NilValue();
}

}  // namespace

Value StreamWaitReadable(Value* args, int count) {
    const int32_t fd = StreamDescriptor(args[0]);
    if (fd < 0) return VALUE_FALSE;
    IoOperation* op = SlotForSelf();
    if (!op) return VALUE_FALSE;
    const int armed = StartWaitReadyOperation(op, fd, StreamKindOf(args[0]),
                                              TimeoutArg(args, count, 1), VALUE_NONE);
    if (!Armed(op, armed)) return VALUE_FALSE;
    // The completion's true (or nil on a timeout) is the call's result.
    g_rt.currentFiber->flags |= FIBER_YIELD;
    return VALUE_NONE;
}

Value StreamReadAsync(Value* args, int count) {
    const int32_t fd = StreamDescriptor(args[0]);
    if (RefuseClosed(fd)) return NilValue();
    const int64_t n = count > 1 && IsNumber(args[1]) ? ValueToInt(args[1]) : 0;
    return ArmUnderOwnFiber([&](IoOperation* op) {
        return StartReadOperation(op, fd, StreamKindOf(args[0]), n, TimeoutArg(args, count, 2),
                                  CallbackArg(args, count, 3));
    });
}

Value StreamReadLineAsync(Value* args, int count) {
    const int32_t fd = StreamDescriptor(args[0]);
    if (RefuseClosed(fd)) return NilValue();
    return ArmUnderOwnFiber([&](IoOperation* op) {
        return StartReadLineOperation(op, fd, StreamKindOf(args[0]), TimeoutArg(args, count, 1),
                                      CallbackArg(args, count, 2));
    });
}

Value StreamWriteAsync(Value* args, int count) {
    const uint8_t* bytes = nullptr;
    uint64_t length = 0;
    if (count < 2 || !BytesOfValue(args[1], &bytes, &length)) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    const int32_t fd = StreamDescriptor(args[0]);
    if (RefuseClosed(fd)) return NilValue();
    return ArmUnderOwnFiber([&](IoOperation* op) {
        return StartWriteOperation(op, fd, StreamKindOf(args[0]), bytes, length,
                                   TimeoutArg(args, count, 2), args[1]);
    });
}

Value StreamLastError(Value*, int) {
    const Fiber* self = g_rt.currentFiber;
    return MakeInt(self ? self->ioStatus : 0);
}

}  // namespace pelkor
