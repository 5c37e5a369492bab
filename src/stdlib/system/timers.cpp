// The Timers module: one-shot, repeating, absolute and immediate timers in the
// VM's 64-slot timer table, and cancelling or testing them by id.  A due
// timer's callback runs in a new detached fiber.
#include <cmath>
#include <cstdint>

#include "core/error.h"
#include "core/modules.h"
#include "core/sysmem.h"
#include "vm/timers.h"

namespace pelkor {

namespace {

// The new timer's id, or nil (after AddTimer's error when the table is full).
Value Arm(Value callback, double due, double interval) {
    if (!IsFunction(callback)) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        return NilValue();
    }
    const int64_t id = AddTimer(callback, due, interval);
    return id < 0 ? NilValue() : MakeInt(id);
}

Value TimersSetTimeout(Value* args, int) {
    const double ms = ValueToFloat(args[0]);
    if (std::isnan(ms)) return NilValue();
    return Arm(args[1], GetMonotonicMs() + (ms > 0 ? ms : 0), 0);
}

Value TimersSetAtTime(Value* args, int) {
    const double t = ValueToFloat(args[0]) * 1000.0;
    if (std::isnan(t)) return NilValue();
    const double ahead = t - GetRealtimeMs();
    return Arm(args[1], GetMonotonicMs() + (ahead > 0 ? ahead : 0), 0);
}

Value TimersSetInterval(Value* args, int) {
    const double period = ValueToFloat(args[0]);
    if (!(period > 0)) return NilValue();
    return Arm(args[1], GetMonotonicMs() + period, period);
}

Value TimersSetImmediate(Value* args, int) { return Arm(args[0], GetMonotonicMs(), 0); }

// The slot of the timer named by the argument, or -1.
int TimerOf(Value v) {
    const double d = ValueToFloat(v);
    if (!(d >= 1 && d <= 2147483647.0)) return -1;
    return FindTimer(uint32_t(ValueToInt(v)));
}

Value TimersCancel(Value* args, int) {
    const int slot = TimerOf(args[0]);
    if (slot < 0) return VALUE_FALSE;
    FreeTimerSlot(slot);
    return VALUE_TRUE;
}

Value TimersIsActive(Value* args, int) { return MakeBool(TimerOf(args[0]) >= 0); }

constexpr uint32_t NU = TYPE_NUMBER, FN = TYPE_FUNCTION, ID = TYPE_INT | TYPE_NIL;
constexpr BuiltinSignature SigArm = {ID, {NU, FN, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigById = {TYPE_BOOL, {NU, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigImmediate = {ID, {FN, 0, 0, 0, 0, 0}, 0};

constexpr BuiltinMemberRow kTimersRows[] = {
    {"SetTimeout", BuiltinFn(TimersSetTimeout, 2, 0, SigArm)},
    {"SetAtTime", BuiltinFn(TimersSetAtTime, 2, 0, SigArm)},
    {"SetInterval", BuiltinFn(TimersSetInterval, 2, 0, SigArm)},
    {"Cancel", BuiltinFn(TimersCancel, 1, 0, SigById)},
    {"IsActive", BuiltinFn(TimersIsActive, 1, 0, SigById)},
    {"SetImmediate", BuiltinFn(TimersSetImmediate, 1, 0, SigImmediate)},
};
constexpr auto kTimersTable = MakeBuiltinMemberTable(kTimersRows);

}  // namespace

extern const BuiltinModule kTimersModule = MakeBuiltinModule(MOD_TIMERS, kTimersTable);

}  // namespace pelkor
