// Run-time argument checks of script, builtin and plug-in calls (counts, empty
// arguments, parameter type masks) and the text form of a type mask.
#include "vm/argcheck.h"

#include <cstdio>

#include "core/error.h"
#include "core/function.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/slab.h"
#include "vm/ffi_call.h"

namespace pelkor {

namespace {

// Kind bits sit in the low 16 bits of a mask. Taking the array bit out leaves the element kinds
// that a typed array carries beside it.
constexpr uint32_t LOW_KIND_BITS = 0xFFFF;
constexpr uint32_t ELEMENT_BITS = LOW_KIND_BITS & ~uint32_t(TYPE_ARRAY);  // 0xFFBF
constexpr uint32_t BUILTIN_CHECKED_MASKS = 6;  // BuiltinArgsPass checks as many

// One bit and its text. kSingleNames is compared with the whole mask, kUnionOrder is tested bit by
// bit.
struct KindName {
    uint32_t bit;
    const char* name;
};

// The order in which a union names its kinds.
constexpr KindName kUnionOrder[] = {
    {TYPE_INT, "int"},
    {TYPE_FLOAT, "float"},
    {TYPE_STRING, "string"},
    {TYPE_ARRAY, "array"},
    {TYPE_OBJECT, "object"},
    {TYPE_BOOL, "bool"},
    {TYPE_NIL, "nil"},
    {TYPE_CLASS, "class"},
    {TYPE_FUNCTION, "function"},
    {TYPE_BLOCK, "block"},
    {TYPE_INSTANCE, "instance"},
    {TYPE_CHAR, "char"},
    {TYPE_BUILTIN, "builtin_function"},
    {TYPE_FFI_FUNCTION, "ffi_function"},
    {TYPE_FIBER, "fiber"},
    {TYPE_STREAM, "stream"},
};

// Names of a mask with exactly one kind bit (the fixed names come first).
constexpr KindName kSingleNames[] = {
    {TYPE_NIL, "nil"},
    {TYPE_CHAR, "char"},
    {TYPE_OBJECT, "object"},
    {TYPE_BOOL, "bool"},
    {TYPE_BLOCK, "block"},
    {TYPE_FUNCTION, "function"},
    {TYPE_BUILTIN, "builtin_function"},
    {TYPE_FIBER, "fiber"},
    {TYPE_FFI_FUNCTION, "ffi_function"},
    {TYPE_CLASS, "class"},
    {TYPE_INSTANCE, "instance"},
    {TYPE_STREAM, "stream"},
};

// One message may need all four buffers: an array of a union such as "[string | nil]" takes one
// for the inner text and one for the brackets, and ReportMismatch prints two names in one call.
constexpr int NAME_BUFFERS = 4;
constexpr int NAME_BUFFER_SIZE = 256;
char g_nameBuffers[NAME_BUFFERS][NAME_BUFFER_SIZE];
int g_nextNameBuffer = 0;

char* NextNameBuffer() {
    char* b = g_nameBuffers[g_nextNameBuffer];
    g_nextNameBuffer = (g_nextNameBuffer + 1) % NAME_BUFFERS;
    return b;
}

inline uint32_t KindOfArgument(Value v) { return KindOf(v); }

[[gnu::cold]] void FailArguments(Value* args, int32_t n) {
    ReleaseValues(args, n);
    RaiseError(ERR_INVALID_ARGUMENTS);
}

// A kind uses the same bits as a mask, so both go through TypeMaskName. It runs before
// FailArguments, which releases the arguments.
[[gnu::cold]] void ReportMismatch(int position, uint32_t mask, uint32_t kind) {
    LogInfo("Argument %d: expected %s, got %s\n", position, TypeMaskName(int32_t(mask)),
            TypeMaskName(int32_t(kind)));
}

}  // namespace

// The switch reduces each sort of callee to a required count, a maximum and a number of masks to
// test. The shared part then tests counts, empty arguments and types, in that order, and stops at
// the first failure, since FailArguments has by then released the arguments.
void CheckArgs(Value callable, Value* args, int32_t n) {
    if (!IsCellValue(callable)) return;
    // A negative count would turn into a huge one in the unsigned comparisons below.
    if (n < 0) n = 0;
    const Cell* c = AsCell(callable);
    uint32_t required = 0;
    uint32_t maximum = 0;
    uint32_t checked = 0;
    const uint32_t* masks = nullptr;
    switch (c->type) {
        case TYPE_FUNCTION: {
            const FunctionRecord* record = GetFunctionRecord(callable);
            if (!record) return;
            required = record->required;
            // A record whose parameter summary was never computed has every
            // parameter required (the summary always adds up to the arity).
            if (uint32_t(record->required) + record->optional != record->arity)
                required = record->arity > record->optional ? record->arity - record->optional : 0;
            // For example, arity 3 with both counts 0 gives required 3 and maximum 3, so exactly
            // three arguments pass.
            maximum = required + record->optional;
            checked = maximum < uint32_t(MAX_CALL_ARGUMENTS) ? maximum : MAX_CALL_ARGUMENTS;
            masks = record->paramTypes;
            break;
        }
        case TYPE_BUILTIN: {
            // The low byte of aux is the required count and the next byte the optional one:
            // required 1 and optional 2 accept one to three arguments.
            required = c->aux & 0xFF;
            const uint32_t optional = (c->aux >> 8) & 0xFF;
            // A variadic builtin takes any number beyond its required ones.
            maximum = optional == ARGS_VARIADIC ? UINT32_MAX : required + optional;
            const auto* sig = static_cast<const BuiltinSignature*>(c->payloadB.p);
            masks = sig ? sig->args : nullptr;
            // Without a signature no mask is read, but the counts and the test for empty arguments
            // still apply.
            checked = sig ? BUILTIN_CHECKED_MASKS : 0;
            break;
        }
        case TYPE_FFI_FUNCTION: {
            const FfiFunctionRecord* record = GetFfiFunctionRecord(callable);
            if (!record) return;
            const uint32_t count = record->argCount;
            masks = record->argMasks;
            // A variadic plug-in function leaves before every shared test, so not even empty
            // arguments are looked for.
            if (count == FFI_VARIADIC) return;
            required = maximum = count;
            // The record holds one mask per parameter, at most the call limit.
            checked = !masks                                 ? 0
                      : count < uint32_t(MAX_CALL_ARGUMENTS) ? count
                                                             : MAX_CALL_ARGUMENTS;
            break;
        }
        default:
            return;
    }
    const uint32_t given = uint32_t(n);
    if (given < required) {
        LogError("Function expects at least %d arguments, got %d\n", int(required), int(n));
        FailArguments(args, n);
        return;
    }
    if (given > maximum) {
        LogInfo("Function expects at most %d arguments, got %d\n", int(maximum), int(n));
        FailArguments(args, n);
        return;
    }
    // This pass covers all n arguments, including those past the last mask, and comes first so
    // that the type loop never asks for the kind of an empty value.
    for (int32_t i = 0; i < n; i++) {
        if (args[i] == VALUE_NONE) {
            LogError("Argument %d is NULL (malformed bytecode / stack imbalance)\n", int(i + 1));
            FailArguments(args, n);
            return;
        }
    }
    // Masks are read only for arguments that were passed: a variadic builtin with a signature and
    // eight arguments has six checked, one with two arguments has two.
    const uint32_t limit = checked < given ? checked : given;
    for (uint32_t j = 0; j < limit; j++) {
        // PARAM_OPTIONAL is a marker, not a kind. Once it is removed, a mask of 0 means the
        // parameter is unchecked; nil passes whatever the mask.
        const uint32_t mask = masks[j] & ~uint32_t(PARAM_OPTIONAL);
        if (mask == 0 || IsNil(args[j])) continue;
        const uint32_t kind = KindOfArgument(args[j]);
        if (!KindFitsMask(kind, mask)) {
            ReportMismatch(int(j + 1), mask, kind);
            FailArguments(args, n);
            return;
        }
    }
}

// Unlike CheckArgs, this skips variadic members altogether and passes over empty arguments instead
// of failing on them.
void CheckBuiltinArgTypes(uint32_t aux, const BuiltinSignature* sig, Value* args, int32_t n) {
    if (n <= 0 || !sig || ((aux >> 8) & 0xFF) == ARGS_VARIADIC) return;
    // The record holds six argument masks: later arguments are not checked.
    const int32_t limit = n < int32_t(BUILTIN_CHECKED_MASKS) ? n : int32_t(BUILTIN_CHECKED_MASKS);
    for (int32_t i = 1; i <= limit; i++) {
        const uint32_t mask = sig->args[i - 1] & ~uint32_t(PARAM_OPTIONAL);
        const Value a = args[i - 1];
        if (mask == 0 || a == VALUE_NONE || IsNil(a)) continue;
        const uint32_t kind = KindOfArgument(a);
        if (!KindFitsMask(kind, mask)) {
            ReportMismatch(int(i), mask, kind);
            FailArguments(args, n);
            return;
        }
    }
}

const char* TypeMaskName(int32_t maskValue) {
    const uint32_t mask = uint32_t(maskValue);
    // These masks must match exactly and come first, so a combined mask such as TYPE_NUMBER gets
    // its short name instead of a list of kinds.
    switch (mask) {
        case TYPE_ANY:
            return "any";
        case TYPE_FLOAT:
            return "float";
        case TYPE_INT:
            return "int";
        case TYPE_NUMBER:
            return "number";
        case TYPE_STRING:
            return "string";
        case TYPE_ARRAY:
            return "array";
        case TYPE_CALLABLE:
            return "fn";
        default:
            break;
    }
    // An array bit together with element bits is a typed array, written as the element name in
    // brackets: array plus string gives "[string]". A bare array mask has already returned above.
    if ((mask & TYPE_ARRAY) && (mask & ELEMENT_BITS)) {
        // The inner mask has lost its array bit, so the recursion goes one level deep. Its text
        // may lie in a rotating buffer; the one taken next is a different one, so snprintf never
        // reads what it is writing.
        const char* inner = TypeMaskName(int32_t(mask & ELEMENT_BITS));
        char* b = NextNameBuffer();
        std::snprintf(b, NAME_BUFFER_SIZE, "[%s]", inner);
        return b;
    }
    for (const KindName& k : kSingleNames)
        if (mask == k.bit) return k.name;
    char* b = NextNameBuffer();
    size_t used = 0;
    b[0] = '\0';
    for (const KindName& k : kUnionOrder) {
        if (!(mask & k.bit)) continue;
        // snprintf returns the length the text needed, even when it was cut off, so used can pass
        // the buffer size. The test below then ends the loop: at 250, adding " | fiber" gives 258,
        // and another round would wrap the unsigned size that is left.
        int w = std::snprintf(b + used, NAME_BUFFER_SIZE - used, "%s%s", used ? " | " : "", k.name);
        if (w < 0) break;
        used += size_t(w);
        if (used >= size_t(NAME_BUFFER_SIZE) - 1) break;
    }
    // Nothing was written when the mask has none of the listed bits, for example 0 if no case
    // above took it.
    return used ? b : "unknown";
}

}  // namespace pelkor
