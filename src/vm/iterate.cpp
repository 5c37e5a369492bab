// Loops over collections and ranges (the FOREACH step over arrays, string bytes
// and member maps, the range check of ITER_BEGIN), and the length, type and
// membership tests.
#include "vm/iterate.h"

#include <cstring>

#include "core/class.h"
#include "core/error.h"
#include "core/hashmap.h"
#include "core/ops.h"
#include "core/string.h"
#include "core/utf8.h"
#include "vm/index.h"

namespace pelkor {

namespace {

// The loop's end: both loop variables become nil.
void EndForEach(CallFrame* frame, uint8_t valueSlot, uint8_t keySlot) {
    StoreFrameSlot(frame, valueSlot, NilValue());
    // Slot 0xFF marks a loop without a key variable.
    if (keySlot != 0xFF) StoreFrameSlot(frame, keySlot, NilValue());
}

// Takes over the references to element and key: each ends up in a slot, or, for a key the loop
// does not want, is released here.
void NextTurn(CallFrame* frame, uint8_t valueSlot, uint8_t keySlot, uint8_t cursorSlot,
              int64_t cursor, Value element, Value key) {
    StoreFrameSlot(frame, cursorSlot, MakeInt(cursor));
    StoreFrameSlot(frame, valueSlot, element);
    if (keySlot != 0xFF) {
        StoreFrameSlot(frame, keySlot, key);
    } else {
        ReleaseValue(key);
    }
}

bool ContainsBytes(const Cell* s, const char* needle, size_t n) {
    const size_t length = StringLength(s);
    if (n == 0) return true;
    if (n > length) return false;
    return memmem(StringBytes(s), length, needle, n) != nullptr;
}

}  // namespace

bool ForEachStep(CallFrame* frame, uint8_t valueSlot, uint8_t keySlot, uint8_t containerSlot,
                 uint8_t cursorSlot, bool* raised) {
    *raised = false;
    // For arrays and strings the cursor is the index of the element last given out, -1 before the
    // first; for maps it is the position to search from.
    const int64_t i = ValueToInt(frame->slots[cursorSlot]);
    const Value c = frame->slots[containerSlot];
    // A cursor below -1 (only hand-made code writes one) starts at the front.
    const int64_t next = i < 0 ? 0 : i + 1;
    if (IsArray(c)) {
        const Cell* a = AsCell(c);
        // The length is read again at each step, so a change during the loop is noticed. With 2
        // elements, cursor 1 gives next 2 and the loop ends.
        if (next >= int64_t(a->aux)) {
            EndForEach(frame, valueSlot, keySlot);
            return false;
        }
        NextTurn(frame, valueSlot, keySlot, cursorSlot, next, ReadArrayElement(a, uint32_t(next)),
                 MakeInt(next));
        return true;
    }
    if (IsString(c)) {
        const Cell* s = AsCell(c);
        if (next >= int64_t(StringLength(s))) {
            EndForEach(frame, valueSlot, keySlot);
            return false;
        }
        // Steps by bytes, so a character of several UTF-8 bytes takes several turns.
        NextTurn(frame, valueSlot, keySlot, cursorSlot, next,
                 MakeChar(uint8_t(StringBytes(s)[next])), MakeInt(next));
        return true;
    }
    if (IsObjectLike(c)) {
        HashMap* map = GetObjectMap(c);  // none for classes and instances
        // NextHashMapEntry moves the position, and the moved position is stored as the new cursor;
        // index plus one would not do for a map.
        uint32_t position = uint32_t(i < 0 ? 0 : i);
        HashMapEntry* e = map ? NextHashMapEntry(map, &position) : nullptr;
        if (!e) {
            EndForEach(frame, valueSlot, keySlot);
            return false;
        }
        // The map keeps its own references, so the loop variables need references of their own.
        RetainValue(e->value);
        RetainValue(e->key);
        NextTurn(frame, valueSlot, keySlot, cursorSlot, position, e->value, e->key);
        return true;
    }
    RaiseErrorWithType(ERR_INVALID_ARGUMENTS, "foreach expects an array, string or object", c);
    *raised = true;
    return false;
}

int CheckIterRange(Value counter, Value bound) {
    if (!IsInt(counter) || !IsInt(bound)) {
        // Reports the operand at fault, the counter first when neither is an int.
        RaiseErrorWithType(ERR_INVALID_ARGUMENTS, "iter range bound is not an int",
                           IsInt(counter) ? bound : counter);
        return -1;
    }
    // Computed in 128 bits because the difference of two 64-bit ints may not fit in 64.
    const __int128 width = __int128(ValueToInt(bound)) - __int128(ValueToInt(counter));
    // The bound is inclusive: counter 5 with bound 5 has width 0 and runs, while bound 4 gives -1
    // and an empty range.
    if (width < 0) return 0;
    // The largest width accepted is exactly 2^60.
    if (width >= (__int128(1) << 60) + 1) {
        RaiseErrorWithType(ERR_INVALID_ARGUMENTS, "iter range too wide to execute", bound);
        return -1;
    }
    return 1;
}

int64_t LengthOf(Value v) {
    // Tagged values have no cell behind them, so they must be ruled out before AsCell.
    if (v == VALUE_NONE || IsTagged(v)) return 0;
    const Cell* c = AsCell(v);
    // Arrays are told by a bit in the type, not by one exact value, so they cannot be a case of
    // the switch.
    if (c->type & TYPE_ARRAY) return c->aux;
    switch (c->type) {
        case TYPE_STRING:
            return StringLength(c);
        case TYPE_BLOCK:
            return c->aux;
        case TYPE_OBJECT:
        case TYPE_EXCEPTION:
            return c->payloadB.p ? CountHashMapEntries(static_cast<const HashMap*>(c->payloadB.p))
                                 : 0;
        case TYPE_INSTANCE:
            return InstanceFieldCount(c);
        case TYPE_CLASS: {
            // Methods and constants the class itself declares; inherited ones not.
            const ClassRecord* r = GetClassRecord(v);
            int64_t n = 0;
            // A missing class record ends the loop at once and gives length 0.
            for (uint16_t k = 0; r && k < r->declaredCount; k++)
                if (r->declared[k].kind != MEMBER_FIELD) n++;
            return n;
        }
        default:
            return 0;
    }
}

int64_t TypeNumberOf(Value v) {
    if (v == VALUE_NONE) return -1;
    const uint32_t kind = KindOf(v);
    // All array kinds share the one number TYPE_ARRAY, whatever other bits they carry.
    return (kind & TYPE_ARRAY) ? int64_t(TYPE_ARRAY) : int64_t(kind);
}

bool HasKey(Value c, Value k) {
    // An object with a key that is no string matches none of the tests below either and gives
    // false.
    if (IsObject(c) && IsString(k)) return GetMemberByValue(c, k) != VALUE_NONE;
    if (IsString(c) && IsString(k)) {
        const Cell* key = AsCell(k);
        return ContainsBytes(AsCell(c), StringBytes(key), StringLength(key));
    }
    if (IsString(c) && IsChar(k)) {
        // The char is searched for in its UTF-8 form: code 233 becomes the two bytes C3 A9. A code
        // that cannot be encoded counts as not contained.
        char text[8];
        const int n = EncodeUtf8(GetCharCode(k), text);
        return n > 0 && ContainsBytes(AsCell(c), text, size_t(n));
    }
    if (IsArray(c)) return ArrayContains(c, k) != 0;
    return false;
}

}  // namespace pelkor
