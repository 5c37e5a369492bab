// Stores into frame slots: the store every slot-writing instruction shares and
// the copy-before-store rule.
#pragma once

#include <cstdint>

#include "core/slab.h"
#include "core/value.h"
#include "vm/frame.h"

namespace pelkor {

// Stores the owned value v into slot i of frame.  Raises slotsInUse to i + 1
// when it is at most i; a store of the very word already there drops the
// extra reference and changes nothing else; otherwise the old value is released.
inline void StoreLocalSlot(CallFrame* frame, Value* slots, uint32_t i, Value v) {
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

// The copy-before-store rule: a numeric cell (char, float, int or bool) that is
// shared, constant or static is replaced by a private copy, the caller's
// reference to it released.  Everything else is returned as it is.
inline Value CopyBeforeStore(Value v) {
    if (!IsCellValue(v)) return v;
    const Cell* c = AsCell(v);
    const uint32_t t = c->type;
    if (t != TYPE_INT && t != TYPE_FLOAT && t != TYPE_CHAR && t != TYPE_BOOL) return v;
    if (c->refCount == 1 && !(c->flags & (CELL_CONST | CELL_STATIC))) return v;
    return UnshareScalar(v);
}

}  // namespace pelkor
