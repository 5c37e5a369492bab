// Closure creation for FN_CAPTURE: a copy of the function record with a scope
// of its own that binds the captured locals by value.
#include "core/error.h"
#include "core/function.h"
#include "core/scope.h"
#include "core/slab.h"
#include "vm/bridge.h"
#include "vm/closure.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace pelkor {

Value MakeClosure(Value fn, const uint8_t* entries, uint32_t count, const Value* constants,
                  const Value* slots) {
    if (!GetFunctionRecord(fn)) {
        RaiseError(ERR_RUNTIME);
        return VALUE_NONE;
    }
    Value closure = CloneFunction(fn);
    FunctionRecord* record = GetFunctionRecord(closure);
    if (!record) {
        ReleaseValue(closure);
        return VALUE_NONE;
    }
    Scope* scope = NewChildScope(g_rt.currentScope ? g_rt.currentScope : g_rootScope);
    if (!scope) {
        ReleaseValue(closure);
        RaiseError(ERR_OUT_OF_MEMORY);
        return VALUE_NONE;
    }
    for (uint32_t i = 0; i < count; i++) {
        const uint8_t* e = entries + 3 * i;
        const Value name = constants[uint16_t(e[0] | (e[1] << 8))];
        // The binding shares the slot's value as it is now; later stores on
        // either side are not seen by the other.
        Value v = slots[e[2]];
        if (v == VALUE_NONE) v = NilValue();
        RetainValue(v);
        DefineInScope(scope, MemberNameHash(name), v);
    }
    scope->shared = 1;
    record->scope = scope;
    record->flags |= FN_OWNS_SCOPE;
    return closure;
}

}  // namespace pelkor
