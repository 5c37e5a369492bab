// Calls of builtin values reached other than through the builtin
// instructions (which call CallHandlerWithStackArgs of call.h inline): the
// checked call with an optional receiver.
#include "core/error.h"
#include "core/modules.h"
#include "core/slab.h"
#include "vm/argcheck.h"
#include "vm/builtin_call.h"
#include "vm/call.h"
#include "vm/fiber.h"
#include "vm/stack.h"

namespace pelkor {

namespace {

constexpr uint32_t MAX_CHECKED_ARGUMENTS = 256;

}  // namespace

void CallBuiltinChecked(Value b, Value receiver, uint32_t n) {
    const uint32_t first = receiver != VALUE_NONE ? 1 : 0;
    if (!IsBuiltinFunction(b) || n >= MAX_CHECKED_ARGUMENTS || g_rt.stack.top < n) {
        for (uint32_t i = 0; i < n && g_rt.stack.top > 0; i++) DropOperand();
        ReleaseValue(receiver);
        if (IsBuiltinFunction(b)) {
            RaiseError(ERR_STACK);
        } else {
            RaiseErrorWithType(ERR_RUNTIME, "Call to non-callable value", b);
        }
        return;
    }
    Value args[MAX_CHECKED_ARGUMENTS + 1];
    PopOperands(args + first, n);
    if (first) args[0] = receiver;
    CheckArgs(b, args + first, int32_t(n));
    if (g_rt.currentFiber && (g_rt.currentFiber->flags & FIBER_EXCEPTION)) {
        ReleaseValue(receiver);
        return;
    }
    const auto handler = reinterpret_cast<BuiltinHandler>(AsCell(b)->payloadA.p);
    PushHandlerResult(handler(args, int(n + first)));
    ReleaseValues(args, int(n + first));
}

}  // namespace pelkor
