// The Scheduler module: whether fibers are ready, and queueing a fiber.
#include "core/modules.h"
#include "vm/fiber.h"
#include "vm/ready_queue.h"

namespace pelkor {

namespace {

Value SchedulerHasReadyFibers(Value*, int) { return MakeBool(HasReadyFibers()); }

// A value that FiberOf does not resolve to a fiber is skipped without an error. The result is nil
// either way, so a script cannot tell from it whether anything was queued.
Value SchedulerSchedule(Value* args, int) {
    if (FiberOf(args[0])) EnqueueFiber(args[0]);
    return NilValue();
}

constexpr BuiltinSignature SigHasReady = {TYPE_BOOL, {0, 0, 0, 0, 0, 0}, 0};
constexpr BuiltinSignature SigSchedule = {TYPE_NIL, {TYPE_FIBER, 0, 0, 0, 0, 0}, 0};

constexpr BuiltinMemberRow kSchedulerRows[] = {
    {"HasReadyFibers", BuiltinFn(SchedulerHasReadyFibers, 0, 0, SigHasReady)},
    {"Schedule", BuiltinFn(SchedulerSchedule, 1, 0, SigSchedule)},
};
constexpr auto kSchedulerTable = MakeBuiltinMemberTable(kSchedulerRows);

}  // namespace

// The extern is needed: a const at namespace scope is otherwise private to its source file.
extern const BuiltinModule kSchedulerModule = MakeBuiltinModule(MOD_SCHEDULER, kSchedulerTable);

}  // namespace pelkor
