// Calls from builtin members into script callables.
#include "stdlib/data/script_call.h"

#include "vm/bridge.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace pelkor {

Value CallScriptValue(Value callee, const Value* args, uint32_t n) {
    if (!g_rt.currentFiber) return VALUE_NONE;
    // The sum is taken in 64 bits so that a large n cannot wrap, and the extra 1 is the callee's
    // own slot above the arguments.
    if (uint64_t(g_rt.stack.top) + n + 1 > g_rt.stack.capacity) {
        RaiseStackError();
        return VALUE_NONE;
    }
    for (uint32_t i = 0; i < n; i++) PushOperand(args[i]);
    PushOperand(callee);
    return CallWithStackArgs(n);
}

}  // namespace pelkor
