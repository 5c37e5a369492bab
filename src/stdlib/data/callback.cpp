// The call paths by which builtin members call script callbacks.
#include "stdlib/data/callback.h"

#include "core/error.h"
#include "core/function.h"
#include "core/modules.h"
#include "core/slab.h"
#include "vm/argcheck.h"
#include "vm/bridge.h"
#include "vm/fiber.h"
#include "vm/stack.h"

namespace pelkor {

namespace {

// Size of the local argument arrays below. They are filled without a check of their own and rely
// on RunCallback refusing larger counts.
constexpr int MAX_CALLBACK_ARGS = 4;

// Whether a builtin's counts admit exactly argc arguments.
bool BuiltinAdmits(Value fn, int argc) {
    const Cell* c = AsCell(fn);
    // The low byte of aux holds the required count and the next byte the optional one. With 1
    // required and 2 optional, argc 1 to 3 is admitted; the variadic mark removes the upper bound.
    const uint32_t required = c->aux & 0xFF;
    const uint32_t optional = (c->aux >> 8) & 0xFF;
    const uint32_t most = optional == ARGS_VARIADIC ? UINT32_MAX : required + optional;
    return required <= uint32_t(argc) && most >= uint32_t(argc);
}

bool HasNativeCode(Value fn) {
    const FunctionRecord* record = GetFunctionRecord(fn);
    return record && record->nativeEntry;
}

// The engine's argument check comes first, so that a builtin used as a
// callback never sees values its signature refuses.
bool CallBuiltinPath(Value fn, const Value* given, int argc, Value* result) {
    Value args[MAX_CALLBACK_ARGS];
    for (int i = 0; i < argc; i++) {
        args[i] = given[i];
        // The handler works on references of its own, given back after the call, so the caller's
        // values stay borrowed.
        RetainValue(args[i]);
    }
    CheckArgs(fn, args, argc);  // releases the arguments when it refuses them
    if (CurrentFiberHasException()) return false;
    const auto handler = reinterpret_cast<BuiltinHandler>(AsCell(fn)->payloadA.p);
    Value r = handler(args, argc);
    ReleaseValues(args, argc);
    if (CurrentFiberHasException()) {
        // A handler may return a value and still leave an exception pending; that value is dropped
        // here and *result stays unset.
        ReleaseValue(r);
        return false;
    }
    *result = r ? r : NilValue();
    return true;
}

bool CallNativePath(Value fn, const Value* given, int argc, Value* result) {
    Value args[MAX_CALLBACK_ARGS];
    for (int i = 0; i < argc; i++) args[i] = given[i];
    Value r = CallFunctionFromNative(fn, args, argc);
    if (CurrentFiberHasException()) {
        ReleaseValue(r);
        return false;
    }
    *result = r ? r : NilValue();
    return true;
}

bool CallStackPath(Value fn, const Value* args, int argc, Value* result) {
    if (!g_rt.currentFiber) {
        RaiseError(ERR_RUNTIME);
        return false;
    }
    // Room for the arguments plus the function, tested before the first push so that a refusal
    // leaves the stack as it was. With capacity 100 and top 97, argc 2 fits and argc 3 does not.
    // The 64-bit sum cannot wrap.
    if (uint64_t(g_rt.stack.top) + uint64_t(argc) + 1 > g_rt.stack.capacity) {
        RaiseStackError();
        return false;
    }
    // Arguments go in order and the function last, on top of them.
    for (int i = 0; i < argc; i++) PushOperand(args[i]);
    PushOperand(fn);
    Value r = CallWithStackArgs(uint32_t(argc));
    // No value means the callback raised or yielded, so it must not be turned into nil as the
    // other two paths do.
    if (r == VALUE_NONE) return false;
    *result = r;
    return true;
}

}  // namespace

Callback PrepareCallback(Value fn, int argc, uint8_t allowed) {
    // The fallback whatever allowed says, as its CALL_STACK bit is not tested. A builtin that does
    // not admit argc can end up here too.
    uint8_t path = CALL_STACK;
    if ((allowed & CALL_BUILTIN) && IsBuiltinFunction(fn) && BuiltinAdmits(fn, argc)) {
        path = CALL_BUILTIN;
    } else if ((allowed & CALL_NATIVE) && HasNativeCode(fn)) {
        path = CALL_NATIVE;
    }
    return {fn, argc, path, 0};
}

bool RunCallback(const Callback& cb, const Value* args, Value* result) {
    if (cb.argc < 0 || cb.argc > MAX_CALLBACK_ARGS) {
        RaiseError(ERR_INVALID_ARGUMENTS);
        cb.stopped = 1;
        return false;
    }
    bool ok;
    switch (cb.path) {
        case CALL_BUILTIN:
            ok = CallBuiltinPath(cb.fn, args, cb.argc, result);
            break;
        case CALL_NATIVE:
            ok = CallNativePath(cb.fn, args, cb.argc, result);
            break;
        default:
            ok = CallStackPath(cb.fn, args, cb.argc, result);
            break;
    }
    // Set on failure and not cleared by later successes, so a member may test it after a run of
    // calls.
    if (!ok) cb.stopped = 1;
    return ok;
}

}  // namespace pelkor
