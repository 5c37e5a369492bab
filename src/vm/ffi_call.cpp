// Calls of native plug-in functions: the argument check, the conversion of
// the arguments into the plug-in interface's records, the call under an FFI
// guard with the function's library made current, the conversion of the
// result with the Block arguments pinned, and the declared-result check.  The
// conversions themselves belong to the system library (hooks.h).
#include <csetjmp>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/error.h"
#include "core/slab.h"
#include "core/sysmem.h"
#include "vm/argcheck.h"
#include "vm/bridge.h"
#include "vm/call.h"
#include "vm/ffi_call.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/stack.h"

namespace pelkor {

namespace {

constexpr uint32_t MAX_FFI_CALL_ARGUMENTS = 256;
constexpr size_t FFI_MESSAGE_SIZE = 192;  // at most 191 characters

struct alignas(16) FfiSlot {
    unsigned char bytes[FFI_VALUE_SIZE];
};

inline FfiValue* AsFfi(FfiSlot* slot) { return reinterpret_cast<FfiValue*>(slot); }

bool ConversionsPresent() {
    const FfiHooks& h = g_ffiHooks;
    return h.convertValueToFfi && h.convertFfiToValue && h.freeFfiValue;
}

void FreeConverted(FfiSlot* converted, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) g_ffiHooks.freeFfiValue(AsFfi(&converted[i]));
}

// Whether a result passes the declared result mask.
bool ResultFits(uint32_t mask, Value r) {
    if (mask == 0 || mask == 0xFFFFFFFFu || r == VALUE_NONE || IsNil(r)) return true;
    return (KindOf(r) & mask) != 0;
}

// Releases the result, pushes nil in its place and raises TypeMismatch.
[[gnu::cold]] void RefuseResult(const FfiFunctionRecord* record, Value r) {
    char message[FFI_MESSAGE_SIZE];
    std::snprintf(message, sizeof message,
                  "FFI '%s': signature declares return type %s, plugin returned %s",
                  record->name ? record->name : "?", TypeMaskName(int32_t(record->returnMask)),
                  TypeMaskName(int32_t(KindOf(r))));
    ReleaseValue(r);
    PushOperandOwned(NilValue());
    ThrowError(ERR_TYPE_MISMATCH, message);
}

}  // namespace

[[gnu::noinline]] bool CallUnderGuard(FfiFunctionAddress function, FfiValue* result, FfiValue* args,
                                      int count) {
    std::jmp_buf guard;
    std::jmp_buf* const previous = SetFfiGuard(&guard);
    if (setjmp(guard) != 0) {
        RestoreFfiGuard(previous);
        return false;
    }
    function(result, args, count);
    RestoreFfiGuard(previous);
    return true;
}

void CallFfiFunction(Value f, uint32_t n) {
    const FfiFunctionRecord* record = GetFfiFunctionRecord(f);
    if (!record || !record->function || !ConversionsPresent() || n >= MAX_FFI_CALL_ARGUMENTS ||
        g_rt.stack.top < n) {
        for (uint32_t i = 0; i < n && g_rt.stack.top > 0; i++) DropOperand();
        RaiseErrorWithType(ERR_RUNTIME, "Call to non-callable value", f);
        return;
    }
    Value args[MAX_FFI_CALL_ARGUMENTS];
    PopOperands(args, n);
    CheckArgs(f, args, int32_t(n));
    if (g_rt.currentFiber && (g_rt.currentFiber->flags & FIBER_EXCEPTION)) return;

    FfiSlot local[FFI_MAX_DECLARED_ARGUMENTS];
    FfiSlot* converted = local;
    if (n > uint32_t(FFI_MAX_DECLARED_ARGUMENTS)) {
        converted = static_cast<FfiSlot*>(AllocMemoryArray(sizeof(FfiSlot), n));
        if (!converted) {  // raised OutOfMemory
            ReleaseValues(args, int(n));
            PushOperandOwned(NilValue());
            return;
        }
    }
    std::memset(converted, 0, sizeof(FfiSlot) * n);
    for (uint32_t i = n; i-- > 0;) g_ffiHooks.convertValueToFfi(args[i], AsFfi(&converted[i]), 1);
    FfiSlot result = {};

    const FfiHooks& h = g_ffiHooks;
    void* const previousLibrary = h.swapFfiLibrary ? h.swapFfiLibrary(record->library) : nullptr;
    const bool returned =
        CallUnderGuard(record->function, AsFfi(&result), AsFfi(converted), int(n));
    if (h.setFfiLibrary) h.setFfiLibrary(previousLibrary);

    Value r = NilValue();
    if (returned) {
        if (h.pinFfiBlockArgs) h.pinFfiBlockArgs(args, n);
        r = h.convertFfiToValue(AsFfi(&result));
        if (h.clearFfiPins) h.clearFfiPins();
    }
    FreeConverted(converted, n);
    if (converted != local) std::free(converted);
    ReleaseValues(args, int(n));
    if (returned && !ResultFits(record->returnMask, r)) {
        RefuseResult(record, r);
        return;
    }
    PushOperandOwned(r != VALUE_NONE ? r : NilValue());
}

}  // namespace pelkor
