// Constructors of the simple kinds, conversions, truthiness, copy-before-store,
// nesting depth and the predefined immortal key strings.
#include "core/value.h"

#include <cmath>
#include <cstring>

#include "core/hashmap.h"
#include "core/ops.h"
#include "core/slab.h"
#include "core/string.h"
#include "core/sysmem.h"

namespace pelkor {

// Builds cells of the simple kinds and reads values back as integers, floats or truth values. The
// readers deal with the word 0 and with tagged words before following a pointer, because neither
// is a Cell address. Constructors hand out owned references and conversions leave counts alone,
// while UnshareScalar may consume the reference it is given.
Cell StaticNil = {CELL_STATIC, -1, TYPE_NIL, 0, {0}, {0}};
Cell StaticEmptyString = {CELL_STATIC, 0, TYPE_STRING, 0, {int64_t(0xef46db3751d8e999ull)}, {0}};

const BuiltinSignature DefaultBuiltinSignature = {0xFFFFFFFFu, {0, 0, 0, 0, 0, 0}, 2};

// MakeInt comes here for integers outside -2^60..2^60-1, so 2^60 is the first positive one that
// needs a cell.
Value MakeIntSlow(int64_t n) {
    Cell* c = AllocNumberCell();
    c->type = TYPE_INT;
    c->payloadA.i = n;
    return FromCell(c);
}

Value MakeFloat(double d) {
    Cell* c = AllocNumberCell();
    c->type = TYPE_FLOAT;
    c->payloadA.f = d;
    return FromCell(c);
}

Value BoxNativePointer(void* address) {
    Cell* c = AllocCell();
    c->type = TYPE_INT;
    c->payloadA.p = address;
    return FromCell(c);
}

Value NewModuleValue(void* moduleRecord) {
    Cell* c = AllocCell();
    c->type = TYPE_MODULE;
    c->aux = 0;
    c->payloadA.u = 0;
    c->payloadB.p = moduleRecord;
    return FromCell(c);
}

Value NewBuiltinFunction(void* entry, int required, int optional) {
    Cell* c = AllocCell();
    c->type = TYPE_BUILTIN;
    // Required sits in bits 0-7 and optional in bits 8-15, so 1 and 2 give 0x0201; each count must
    // fit in 0..255.
    c->aux = uint32_t(required & 0xFF) | (uint32_t(optional & 0xFF) << 8);
    c->payloadA.p = entry;
    // The cells made here share this one const table, so nothing may write or free it through a
    // cell.
    c->payloadB.p = const_cast<BuiltinSignature*>(&DefaultBuiltinSignature);
    return FromCell(c);
}

Value NewBoundMethod(Value receiver, Value callable) {
    auto* pair = static_cast<BoundMethodPair*>(AllocMemory(sizeof(BoundMethodPair)));
    // Allocating before the retains lets this return leave both counts untouched.
    if (!pair) return NilValue();
    RetainValue(receiver);
    RetainValue(callable);
    pair->receiver = receiver;
    pair->callable = callable;
    Cell* c = AllocCell();
    c->type = TYPE_BOUND_METHOD;
    c->aux = 0;
    c->payloadA.u = 0;
    c->payloadB.p = pair;
    return FromCell(c);
}

Value NewStream(int32_t descriptor, uint8_t streamKind) {
    Cell* c = AllocCell();
    c->type = TYPE_STREAM;
    c->aux = 0;
    // The uint32_t cast stops a negative descriptor from sign-extending over the kind: -1 with
    // kind 2 gives 0x2FFFFFFFF.
    c->payloadA.u = uint64_t(uint32_t(descriptor)) | (uint64_t(streamKind) << 32);
    c->payloadB.u = 0;
    return FromCell(c);
}

Fiber* GetFiberRecord(Value v) {
    return IsFiber(v) ? static_cast<Fiber*>(AsCell(v)->payloadB.p) : nullptr;
}

static int64_t SaturateToInt(double d) {
    if (std::isnan(d)) return 0;
    // 2^63 is exact as a double but INT64_MAX is not, hence >= here; -2^63 itself passes both
    // tests and converts exactly.
    if (d >= 9223372036854775808.0) return INT64_MAX;
    if (d < -9223372036854775808.0) return INT64_MIN;
    return int64_t(d);
}

int64_t ValueToInt(Value v) {
    if (v == 0) return 0;
    switch (v & TAG_MASK) {
        case TAG_INT:
            return SmallIntValue(v);
        case TAG_BOOL:
            return int64_t(v >> 2);
        case TAG_CHAR:
            return int64_t(v >> 2);
        default:
            break;
    }
    const Cell* c = AsCell(v);
    switch (c->type) {
        case TYPE_INT:
        case TYPE_BOOL:
            return c->payloadA.i;
        case TYPE_CHAR:
            return int32_t(c->payloadA.i);
        case TYPE_FLOAT:
            return SaturateToInt(c->payloadA.f);
        default:
            return 0;
    }
}

double ValueToFloat(Value v) {
    if (IsCellValue(v) && AsCell(v)->type == TYPE_FLOAT) return AsCell(v)->payloadA.f;
    return double(ValueToInt(v));
}

// Only bools can give 1: the integer 1 yields 0 here, although IsTruthy accepts it.
int ValueToBool(Value v) {
    if ((v & TAG_MASK) == TAG_BOOL) return int(v >> 2) & 1;
    if (CellIs(v, TYPE_BOOL)) return AsCell(v)->payloadA.u != 0;
    return 0;
}

static int64_t ParseDecimalSaturating(const char* s, uint32_t len) {
    uint32_t i = 0;
    while (i < len && (s[i] == ' ' || s[i] == '\t' || s[i] == '\n' || s[i] == '\r' ||
                       s[i] == '\v' || s[i] == '\f'))
        i++;
    bool negative = false;
    if (i < len && (s[i] == '+' || s[i] == '-')) negative = s[i++] == '-';
    uint64_t limit = negative ? uint64_t(INT64_MAX) + 1 : uint64_t(INT64_MAX);
    uint64_t acc = 0;
    bool overflow = false;
    for (; i < len && s[i] >= '0' && s[i] <= '9'; i++) {
        uint64_t digit = uint64_t(s[i] - '0');
        // Tests acc * 10 + digit > limit without computing it. For a positive number with acc
        // 922337203685477580, digit 7 passes and gives INT64_MAX, while digit 8 lowers the
        // quotient to 922337203685477579 and sets overflow.
        if (acc > (limit - digit) / 10) {
            overflow = true;
        } else if (!overflow) {
            acc = acc * 10 + digit;
        }
    }
    if (overflow) return negative ? INT64_MIN : INT64_MAX;
    return negative ? int64_t(0 - acc) : int64_t(acc);
}

int64_t CoerceToInt(Value v) {
    if (IsString(v)) {
        const Cell* c = AsCell(v);
        return ParseDecimalSaturating(StringBytes(c), c->aux);
    }
    return ValueToInt(v);
}

bool IsTruthy(Value v) {
    if (v == 0) return false;
    if (IsTagged(v)) return (v >> 2) != 0;
    const Cell* c = AsCell(v);
    // An array's type also carries an element bit, so it is tested by mask; the exact cases below
    // would miss it.
    if (c->type & TYPE_ARRAY) return c->aux != 0;
    switch (c->type) {
        case TYPE_NIL:
            return false;
        case TYPE_CHAR:
            return int32_t(c->payloadA.i) != 0;
        case TYPE_BOOL:
        case TYPE_INT:
            return c->payloadA.i != 0;
        case TYPE_FLOAT:
            return c->payloadA.f != 0.0;
        case TYPE_STRING:
            return c->aux != 0 && StringBytes(c)[0] != '\0';
        case TYPE_OBJECT:
            return CountHashMapEntries(static_cast<const HashMap*>(c->payloadB.p)) > 0;
        default:
            return true;
    }
}

Value UnshareScalar(Value v) {
    if (!IsNumeric(v) || IsTagged(v)) return v;
    Cell* c = AsCell(v);
    if (c->refCount == 1 && !(c->flags & (CELL_CONST | CELL_STATIC))) return v;
    // Clone first: the release may drop the last reference to a const cell.
    Value copy = CloneValue(v);
    ReleaseValue(v);
    return copy;
}

// A scalar counts 1 and each container adds 1, so an array holding an array of tagged ints
// measures 3. Each call passes on limit - 1, which also ends the recursion when a container holds
// itself.
int MeasureNestingDepth(Value v, int limit) {
    if (v == 0 || limit <= 0) return 0;
    if (IsTagged(v)) return 1;
    Cell* c = AsCell(v);
    int deepest = 0;
    if (c->type == TYPE_OBJECT || c->type == TYPE_EXCEPTION) {
        auto* map = static_cast<HashMap*>(c->payloadB.p);
        uint32_t cursor = 0;
        // Once a child reaches limit - 1 the result is already the limit, so the remaining entries
        // are skipped.
        while (deepest < limit - 1) {
            HashMapEntry* e = NextHashMapEntry(map, &cursor);
            if (!e) break;
            int d = MeasureNestingDepth(e->value, limit - 1);
            if (d > deepest) deepest = d;
        }
        return 1 + deepest;
    }
    // Raw int and double arrays hold no Value words; following their items would treat numbers as
    // pointers.
    if ((c->type & TYPE_ARRAY) && !(c->flags & (CELL_INT_ARRAY | CELL_FLOAT_ARRAY)) && c->aux > 0) {
        const Value* items = static_cast<const Value*>(c->payloadB.p);
        for (uint32_t i = 0; i < c->aux && deepest < limit - 1; i++) {
            int d = MeasureNestingDepth(items[i], limit - 1);
            if (d > deepest) deepest = d;
        }
        return 1 + deepest;
    }
    if (c->type == TYPE_INSTANCE) {
        // The field count is held in bits 32-39 of payloadA.
        uint32_t fields = uint32_t(c->payloadA.u >> 32) & 0xFF;
        const Cell* slots = static_cast<const Cell*>(c->payloadB.p);
        if (fields == 0 || !slots) return 1;
        for (uint32_t i = 0; i < fields && deepest < limit - 1; i++) {
            int d = MeasureNestingDepth(slots[i].payloadA.u, limit - 1);
            if (d > deepest) deepest = d;
        }
        return 1 + deepest;
    }
    return 1;
}

}  // namespace pelkor
