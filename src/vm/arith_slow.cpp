// General paths of the arithmetic, comparison and local-slot arithmetic
// instructions: everything their inline small-integer fast paths hand on.
// Text concatenation is in concat.cpp.
#include <cmath>

#include "core/class.h"
#include "core/error.h"
#include "core/ops.h"
#include "core/slab.h"
#include "core/string.h"
#include "vm/arith.h"
#include "vm/arith_slow.h"
#include "vm/fiber.h"
#include "vm/frame.h"
#include "vm/locals.h"

namespace pelkor {

namespace {

inline bool Reusable(uint32_t op) { return op <= BINOP_POW; }

// Operator bytes the value operators do not know are refused before they are
// handed on: they would otherwise compute some other operator.
[[gnu::cold]] Value RefuseOperator() {
    RaiseError(ERR_RUNTIME);
    return NilValue();
}

// A local keeps its value when the operation fails, as fields, globals and
// elements do: the failed result is dropped instead of stored.
inline void StoreResultUnlessRaised(CallFrame* frame, uint32_t slot, Value r) {
    if (CurrentFiberHasException()) {
        ReleaseValue(r);
        return;
    }
    StoreLocalSlot(frame, frame->slots, slot, r);
}

inline bool IsIntCell(Value v) { return IsCellValue(v) && AsCell(v)->type == TYPE_INT; }
inline bool IsFloatCell(Value v) { return IsCellValue(v) && AsCell(v)->type == TYPE_FLOAT; }

// |x - y| within the relative and absolute tolerance of the larger magnitude.
inline bool Close(double x, double y) {
    const double scale = std::fabs(x) > std::fabs(y) ? std::fabs(x) : std::fabs(y);
    return std::fabs(x - y) <= scale * APPROX_REL_TOLERANCE + APPROX_ABS_TOLERANCE;
}

inline bool IsIntOrFloat(Value v) { return IsInt(v) || IsFloat(v); }
inline double AsDouble(Value v) {
    return IsFloat(v) ? AsCell(v)->payloadA.f : double(ValueToInt(v));
}

// Lower-case ASCII comparison up to the first NUL, as strcasecmp does.
bool EqualIgnoringAsciiCase(const char* a, const char* b) {
    for (;; a++, b++) {
        unsigned char x = static_cast<unsigned char>(*a), y = static_cast<unsigned char>(*b);
        if (x >= 'A' && x <= 'Z') x = static_cast<unsigned char>(x + 32);
        if (y >= 'A' && y <= 'Z') y = static_cast<unsigned char>(y + 32);
        if (x != y) return false;
        if (x == 0) return true;
    }
}

inline const char* TextOf(Value string) { return StringBytes(AsCell(string)); }

}  // namespace

bool RefuseZeroDivisor(uint32_t op, Value b) {
    // Everything that is not a number, char or bool reads as 0 here, so
    // dividing by a string or an object is a division by zero too.
    if ((op != BINOP_DIV && op != BINOP_MOD) || ValueToFloat(b) != 0.0) return false;
    RaiseError(op == BINOP_DIV ? ERR_DIV_BY_ZERO : ERR_MOD_BY_ZERO);
    return true;
}

Value BinaryOpSlow(uint32_t op, Value a, Value b) {
    if (op > uint32_t(BINOP_LAST)) {
        ReleaseValue(a);
        ReleaseValue(b);
        return RefuseOperator();
    }
    if (RefuseZeroDivisor(op, b)) {
        ReleaseValue(a);
        ReleaseValue(b);
        return VALUE_NONE;
    }
    Value r = Reusable(op) ? ApplyBinaryOpReusing(a, b, int(op), 3) : ApplyBinaryOp(a, b, int(op));
    ReleaseValue(a);
    ReleaseValue(b);
    return r;
}

Value NegateSlow(Value v) {
    if (IsIntCell(v)) return MakeInt(int64_t(uint64_t(0) - uint64_t(AsCell(v)->payloadA.i)));
    if (IsFloatCell(v)) return MakeFloat(NegatedFloat(AsCell(v)->payloadA.f));
    RaiseErrorWithType(ERR_INVALID_ARGUMENTS, "Cannot negate non-numeric value", v);
    return VALUE_NONE;
}

Value ComplementSlow(Value v) {
    if (IsIntCell(v)) return MakeInt(~AsCell(v)->payloadA.i);
    RaiseError(ERR_INVALID_ARGUMENTS);
    return VALUE_NONE;
}

bool ApproxEqual(Value a, Value b) {
    if (IsInt(a) && IsInt(b)) return Close(double(ValueToInt(a)), double(ValueToInt(b)));
    if (IsString(a) && IsString(b)) return EqualIgnoringAsciiCase(TextOf(a), TextOf(b));
    if (!IsIntOrFloat(a) || !IsIntOrFloat(b)) return false;
    const double x = AsDouble(a), y = AsDouble(b);
    if (std::isnan(x) || std::isnan(y)) return false;
    if (std::isinf(x) || std::isinf(y)) return x == y;
    return Close(x, y);
}

bool IsTest(Value a, Value b) {
    if (a == VALUE_NONE || b == VALUE_NONE) return a == b;
    Value cls, subject;
    if (IsClass(b)) {
        cls = b;
        subject = a;
    } else if (IsClass(a)) {
        cls = a;
        subject = b;
    } else {
        return a == b;
    }
    Value current;
    if (IsInstance(subject)) {
        const Cell* c = ClassById(InstanceClassId(AsCell(subject)));
        if (!c) return false;
        current = FromCell(c);
    } else if (IsClass(subject)) {
        current = subject;
    } else {
        return false;
    }
    for (int examined = 0; examined < IS_CHAIN_LIMIT; examined++) {
        if (!IsClass(current)) return false;
        if (current == cls) return true;
        BindParentClass(current);
        current = GetClassRecord(current)->parent;
    }
    return false;
}

Value MultiplyAddSlow(Value x, Value y, Value z) {
    if (!IsNumber(x) || !IsNumber(y) || !IsNumber(z)) {
        // What the multiply and the add give one after the other, errors
        // included: the fused form must not change a program's result.
        Value product = ApplyBinaryOp(x, y, BINOP_MUL);
        if (CurrentFiberHasException()) {
            ReleaseValue(product);
            return VALUE_NONE;
        }
        Value r = ApplyBinaryOp(product, z, BINOP_ADD);
        ReleaseValue(product);
        if (CurrentFiberHasException()) {
            ReleaseValue(r);
            return VALUE_NONE;
        }
        return r;
    }
    if (IsInt(x) && IsInt(y) && IsInt(z)) {
        const uint64_t r =
            uint64_t(ValueToInt(x)) * uint64_t(ValueToInt(y)) + uint64_t(ValueToInt(z));
        return MakeInt(int64_t(r));
    }
    // A multiply, then an add: the product is rounded first.
    volatile double product = ValueToFloat(x) * ValueToFloat(y);
    return MakeFloat(product + ValueToFloat(z));
}

bool CompareSlotsSlow(Value a, Value b, uint32_t op) { return CompareValues(a, b, int(op)) != 0; }

bool CompareSlotConstSlow(Value a, int64_t constant, uint32_t op) {
    if (IsFloatCell(a)) {
        const double x = AsCell(a)->payloadA.f, y = double(constant);
        return CompareByOp(int(op), x, y);  // != holds for NaN
    }
    return CompareValues(a, MakeInt(constant), int(op)) != 0;
}

void ArithLocalConstSlow(CallFrame* frame, uint32_t slot, uint32_t op, int64_t constant) {
    if (op > uint32_t(BINOP_LAST)) {
        RefuseOperator();
        return;
    }
    if (RefuseZeroDivisor(op, MakeInt(constant))) return;
    Value* slots = frame->slots;
    const Value a = slots[slot];
    if (op == BINOP_ADD && AppendIntInPlace(a, constant)) return;
    StoreResultUnlessRaised(frame, slot, ApplyBinaryOpReusing(a, MakeInt(constant), int(op), 3));
}

void ArithLocalLocalSlow(CallFrame* frame, uint32_t slot, uint32_t op, uint32_t source) {
    Value* slots = frame->slots;
    const Value a = slots[slot], b = slots[source];
    // `s = s + t` on an unshared string is what mostly comes here: it goes first.
    if (op == BINOP_ADD && AppendStringInPlace(a, b)) return;
    if (op > uint32_t(BINOP_LAST)) {
        RefuseOperator();
        return;
    }
    if (RefuseZeroDivisor(op, b)) return;
    if (TryAppendInPlace(op, a, b)) return;
    // Only the target's own float cell may take the result: the source stays intact.
    StoreResultUnlessRaised(frame, slot, ApplyBinaryOpReusing(a, b, int(op), 1));
}

void ArithLocalValueSlow(CallFrame* frame, uint32_t slot, uint32_t op, Value v) {
    if (op > uint32_t(BINOP_LAST)) {
        ReleaseValue(v);
        RefuseOperator();
        return;
    }
    Value* slots = frame->slots;
    const Value a = slots[slot];
    if (RefuseZeroDivisor(op, v) || TryAppendInPlace(op, a, v)) {
        ReleaseValue(v);
        return;
    }
    StoreResultUnlessRaised(frame, slot, ApplyBinaryOpReusing(a, v, int(op), 3));
    ReleaseValue(v);
}

Value ArithValueConstSlow(Value v, uint32_t op, int64_t constant) {
    if (op > uint32_t(BINOP_LAST)) {
        ReleaseValue(v);
        return RefuseOperator();
    }
    if (RefuseZeroDivisor(op, MakeInt(constant))) {
        ReleaseValue(v);
        return NilValue();
    }
    Value r = ApplyBinaryOpReusing(v, MakeInt(constant), int(op), 3);
    ReleaseValue(v);
    return r;
}

Value ArithSlotConstSlow(Value a, uint32_t op, int64_t constant) {
    if (op > uint32_t(BINOP_LAST)) return RefuseOperator();
    if (RefuseZeroDivisor(op, MakeInt(constant))) return NilValue();
    // Reuse bit 1 names the constant, which is never a float cell: the slot's
    // own cell is never written.
    return ApplyBinaryOpReusing(a, MakeInt(constant), int(op), 2);
}

Value ArithSlotsSlow(Value a, uint32_t op, Value b) {
    if (op > uint32_t(BINOP_LAST)) return RefuseOperator();
    if (RefuseZeroDivisor(op, b)) return NilValue();
    return ApplyBinaryOp(a, b, int(op));
}

int TryAppendInPlace(uint32_t op, Value target, Value value) {
    if (op != BINOP_ADD || target == VALUE_NONE || value == VALUE_NONE) return 0;
    if (IsSmallInt(value)) return AppendIntInPlace(target, SmallIntValue(value));
    return AppendStringInPlace(target, value);
}

}  // namespace pelkor
