// Run-time checks of call arguments against the callee's declared counts and
// parameter type masks, and the text form of a type mask used in messages.
#pragma once

#include <cstdint>

#include "core/function.h"
#include "core/modules.h"
#include "core/value.h"

namespace pelkor {

// Whether an argument of this kind passes the (non-zero) mask.  A typed array
// must hold the element kind the parameter names: an int array shares the
// array bit with a float-array parameter but is not one.  Arrays of plain
// Values carry no element bit and pass any array parameter.
[[gnu::always_inline]] inline bool KindFitsMask(uint32_t kind, uint32_t mask) {
    if ((kind & mask) == 0) return false;
    if ((kind & TYPE_ARRAY) && (mask & TYPE_ARRAY)) {
        constexpr uint32_t ELEMENT_BITS = 0xFFFF & ~uint32_t(TYPE_ARRAY);
        const uint32_t wanted = mask & ELEMENT_BITS;
        const uint32_t held = kind & ELEMENT_BITS;
        if (wanted != 0 && held != 0 && (held & wanted) == 0) return false;
    }
    return true;
}

// The success case of CheckArgs for a builtin cell c, tested inline by the
// builtin call instructions: the count within the member's bounds, no empty
// argument and each of the first six either unchecked, nil or of its
// parameter's kind.  false sends the call through CheckArgs, which reports.
[[gnu::always_inline]] inline bool BuiltinArgsPass(const Cell* c, const Value* args, uint32_t n) {
    const uint32_t required = c->aux & 0xFF;
    const uint32_t optional = (c->aux >> 8) & 0xFF;
    if (n < required || (optional != ARGS_VARIADIC && n > required + optional)) return false;
    const auto* sig = static_cast<const BuiltinSignature*>(c->payloadB.p);
#pragma GCC unroll 6
    for (uint32_t i = 0; i < n; i++) {
        const Value a = args[i];
        if (a == VALUE_NONE) return false;
        if (!sig || i >= 6) continue;
        const uint32_t mask = sig->args[i] & ~uint32_t(PARAM_OPTIONAL);
        if (mask == 0 || IsNil(a)) continue;
        if (!KindFitsMask(KindOf(a), mask)) return false;
    }
    return true;
}

// The success case of CheckArgs for a script function's record, tested
// inline by the frame pushes of functions with typed parameters: the count
// within the parameters' bounds, no empty argument and each either unchecked,
// nil or of its parameter's kind.  false sends the call through CheckArgs,
// which reports.
[[gnu::always_inline]] inline bool FunctionArgsPass(const FunctionRecord* r, const Value* args,
                                                    uint32_t n) {
    uint32_t required = r->required;
    // A record whose parameter summary was never computed has every
    // parameter required (the summary always adds up to the arity).
    if (uint32_t(r->required) + r->optional != r->arity)
        required = r->arity > r->optional ? r->arity - r->optional : 0;
    if (n < required || n > required + r->optional) return false;
    for (uint32_t i = 0; i < n; i++) {
        const Value a = args[i];
        if (a == VALUE_NONE) return false;
        if (i >= uint32_t(MAX_CALL_ARGUMENTS)) continue;
        const uint32_t mask = r->paramTypes[i] & ~uint32_t(PARAM_OPTIONAL);
        if (mask == 0 || IsNil(a)) continue;
        if (!KindFitsMask(KindOf(a), mask)) return false;
    }
    return true;
}

// Checks n arguments for callable (a script, builtin or plug-in function; any
// other callable is not checked).  On failure every argument is released and
// set empty and InvalidArguments is raised on the running fiber: the caller
// tests FIBER_EXCEPTION.
void CheckArgs(Value callable, Value* args, int32_t n);

// Type checks of a builtin member's n arguments args[0..n) (with method
// syntax the receiver is args[0]): argument i is checked against sig's
// argument mask i, for the first six only.  aux is the member's aux word (low
// byte required, next byte optional; a variadic member is not checked).
// Counts are checked by the caller.  Same failure contract as CheckArgs.
void CheckBuiltinArgTypes(uint32_t aux, const BuiltinSignature* sig, Value* args, int32_t n);

// The name of a type mask, borrowed: a static text or one of four rotating
// buffers, so at most four composed names are valid at once.  VM thread only.
const char* TypeMaskName(int32_t mask);

}  // namespace pelkor
