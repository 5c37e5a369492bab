// Stores into frame slots: the store every slot-writing instruction shares and
// the copy-before-store rule.
#pragma once

#include <cstdint>

#include "bytecode/opcodes.h"
#include "core/slab.h"
#include "core/value.h"
#include "vm/frame.h"

namespace pelkor {

// Stores the owned value v into slot i of frame.  Raises slotsInUse to i + 1
// when it is at most i; a store of the very word already there drops the
// extra reference and changes nothing else; otherwise the old value is released.
[[gnu::always_inline]] inline void StoreLocalSlot(CallFrame* frame, Value* slots, uint32_t i,
                                                  Value v) {
    if (frame->slotsInUse <= i) frame->slotsInUse = uint8_t(i + 1);
    Value old = slots[i];
    if (old == v) {
        ReleaseValue(v);
        return;
    }
    slots[i] = v;
    // A float overwritten in a loop goes straight back to the number-box cache.
    ReleaseNumber(old);
}

// Whether the copy-before-store rule copies this cell: a numeric cell (char,
// float, int or bool) that is shared, constant or static.
[[gnu::always_inline]] inline bool NeedsCopyBeforeStore(const Cell* c) {
    const uint32_t t = c->type;
    if (t != TYPE_INT && t != TYPE_FLOAT && t != TYPE_CHAR && t != TYPE_BOOL) return false;
    return c->refCount != 1 || (c->flags & (CELL_CONST | CELL_STATIC));
}

// Whether a cell of this kind, neither const nor static, stored into the slot
// that already holds it stays as it is: anything but an int, char or bool
// cell, whose copy the rule makes (and which may come out tagged).
[[gnu::always_inline]] inline bool StoredAgainWithoutCopy(uint32_t type) {
    return type != TYPE_INT && type != TYPE_CHAR && type != TYPE_BOOL;
}

// A float cell v that the rule would copy, stored over old: when old is a
// plain float cell no one else holds, it takes v's double in place of the
// copy (nothing can tell the two apart), the reference to v is released and
// true is returned.  False changes nothing.  Out of line: the copy is the
// rare case of a store.
[[gnu::noinline]] inline bool StoreFloatInPlace(Value old, Value v) {
    const Cell* c = AsCell(v);
    if (c->type != TYPE_FLOAT || !IsCellValue(old) || old == v) return false;
    Cell* o = AsCell(old);
    if (o->type != TYPE_FLOAT || o->refCount != 1 || o->flags != CELL_LIVE) return false;
    o->payloadA.f = c->payloadA.f;
    ReleaseNumber(v);
    return true;
}

// The copy-before-store rule: a numeric cell (char, float, int or bool) that is
// shared, constant or static is replaced by a private copy, the caller's
// reference to it released.  Everything else is returned as it is.
inline Value CopyBeforeStore(Value v) {
    if (!IsCellValue(v) || !NeedsCopyBeforeStore(AsCell(v))) return v;
    return UnshareScalar(v);
}

}  // namespace pelkor
