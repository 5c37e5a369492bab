// The Event module: reserving, waiting on, signalling, resetting and freeing
// the 64 events of the VM.  A wait gives up the slice; the engine resumes the
// fiber with the event's value, the array of values, or nil on a timeout.
#include <cstdint>

#include "core/error.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/sysmem.h"
#include "vm/events.h"
#include "vm/fiber.h"

namespace pelkor {

namespace {

// The event number of an argument, or -1 after raising OutOfBounds.
int EventNumber(Value v) {
    // n stays 64-bit until the range check, so a huge script integer can't wrap into 0..63 when it
    // is narrowed to int. Callers must test for a negative result and return, because the error
    // has already been raised.
    const int64_t n = ValueToInt(v);
    if (n < 0 || n >= MAX_EVENTS) {
        RaiseError(ERR_OUT_OF_BOUNDS);
        return -1;
    }
    return int(n);
}

// A wait on an event nobody reserved could never end.
bool AllReserved(uint64_t mask) {
    Vm* vm = g_rt.currentVm;
    // Each bit of the mask must also be set in reservedEvents: with 0b0110 reserved, mask 0b0100
    // passes, while 0b0101 fails because bit 0 is missing.
    if (vm && (vm->reservedEvents & mask) == mask) return true;
    ThrowError(ERR_INVALID_ARGUMENTS, "Event is not reserved (Event.Create)");
    return false;
}

// The current fiber waits for the mask; WaitFor wants every value.
Value BeginWait(uint64_t mask, bool all, Value* args, int count) {
    Fiber* self = g_rt.currentFiber;
    if (!self) return NilValue();
    self->awaitedEvents = mask;
    AddEventWaitMask(mask);
    if (all) {
        self->flags |= FIBER_WAIT_ALL;
    } else {
        // The flag stays on the fiber between waits, so a WaitOne that follows a WaitFor has to
        // clear it or it would also wait for every event.
        self->flags &= uint8_t(~FIBER_WAIT_ALL);
    }
    self->flags |= FIBER_YIELD;
    // wakeMs stays 0 when the timeout is absent, zero or negative. A timeout of 250 sets it 250 ms
    // past the current monotonic time.
    self->wakeMs = 0;
    if (count > 1) {
        const double timeout = ValueToFloat(args[1]);
        if (timeout > 0) self->wakeMs = GetMonotonicMs() + timeout;
    }
    return VALUE_NONE;
}

Value EventCreate(Value*, int) {
    // When no event is free the script gets -1 and no error. Passing that -1 on to the other
    // functions raises OutOfBounds in EventNumber.
    const int n = FindFreeEvent();
    if (n == NO_FREE_EVENT) return MakeInt(-1);
    ReserveEvent(n);
    return MakeInt(n);
}

Value EventWaitOne(Value* args, int count) {
    const int n = EventNumber(args[0]);
    if (n < 0 || !AllReserved(uint64_t(1) << n)) return NilValue();
    return BeginWait(uint64_t(1) << n, false, args, count);
}

Value EventSet(Value* args, int count) {
    const int n = EventNumber(args[0]);
    if (n < 0) return NilValue();
    if (!IsEventReserved(n)) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    // Without a second argument the event is signalled with nil.
    SignalEvent(n, count > 1 ? args[1] : NilValue());
    return NilValue();
}

Value EventWaitFor(Value* args, int count) {
    Value list = args[0];
    if (!IsArray(list) || (AsCell(list)->flags & CELL_FLOAT_ARRAY)) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    const uint32_t length = AsCell(list)->aux;
    // An empty list has nothing to wait for, so it returns an empty array at once and the fiber
    // does not yield.
    if (length == 0) return NewArray(0);
    uint64_t mask = 0;
    for (uint32_t i = 0; i < length; i++) {
        Value item = GetArrayItem(list, i);
        const bool isInt = IsInt(item);
        const int64_t n = isInt ? ValueToInt(item) : 0;
        // The item is released before the checks, so each early return below leaves no reference
        // behind; n and isInt were read beforehand.
        ReleaseValue(item);
        if (!isInt) {
            RaiseError(ERR_INVALID_ARGUMENTS);
            return NilValue();
        }
        if (n < 0 || n >= MAX_EVENTS) {
            RaiseError(ERR_OUT_OF_BOUNDS);
            return NilValue();
        }
        // Duplicates fold into one bit: [3, 3, 5] gives 8 | 32 = 40.
        mask |= uint64_t(1) << n;
    }
    if (!AllReserved(mask)) return NilValue();
    return BeginWait(mask, true, args, count);
}

Value EventFree(Value* args, int) {
    const int n = EventNumber(args[0]);
    if (n >= 0) FreeEventSlot(n);
    return NilValue();
}

Value EventReset(Value* args, int) {
    const int n = EventNumber(args[0]);
    if (n >= 0) ResetEventSlot(n);
    return NilValue();
}

constexpr uint32_t IN = TYPE_INT, NI = TYPE_NIL, ANY = TYPE_ANY;
constexpr BuiltinSignature SigCreate = {IN, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigWaitOne = {ANY, {IN, IN, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSet = {NI, {IN, ANY, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigWaitFor = {ANY, {TYPE_ARRAY, IN, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigOne = {NI, {IN, 0, 0, 0, 0, 0}, 0};

constexpr BuiltinMemberRow kEventRows[] = {
    {"Create", BuiltinFn(EventCreate, 0, 0, SigCreate)},
    {"WaitOne", BuiltinFn(EventWaitOne, 1, 1, SigWaitOne)},
    {"Set", BuiltinFn(EventSet, 1, 1, SigSet, MEMBER_JIT_CALLABLE)},
    {"WaitFor", BuiltinFn(EventWaitFor, 1, 1, SigWaitFor)},
    {"Free", BuiltinFn(EventFree, 1, 0, SigOne)},
    {"Reset", BuiltinFn(EventReset, 1, 0, SigOne)},
};
constexpr auto kEventTable = MakeBuiltinMemberTable(kEventRows);

}  // namespace

// A const at namespace scope is private to its file by default; extern makes the module visible to
// the others.
extern const BuiltinModule kEventModule = MakeBuiltinModule(MOD_EVENT, kEventTable);

}  // namespace pelkor
