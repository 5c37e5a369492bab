// Slow paths of the interpreter's handlers.  The unwinder lives in unwind.cpp.
#include "vm/slowpath.h"

#include "core/error.h"
#include "core/slab.h"
#include "vm/fiber.h"
#include "vm/interp.h"

namespace pelkor {

void StepLocalSlow(Value* slot, int delta) {
    Value v = *slot;
    if (IsSmallInt(v)) {
        *slot = MakeInt(SmallIntValue(v) + delta);
        return;
    }
    Cell* c = IsCellValue(v) ? AsCell(v) : nullptr;
    // A count of 1 means this slot holds the only reference, so writing into the cell cannot
    // change a value seen elsewhere; static cells are never written, whatever their count.
    const bool unshared = c && c->refCount == 1 && !(c->flags & CELL_STATIC);
    if (c && c->type == TYPE_INT) {
        // Adding as unsigned makes overflow wrap instead of being undefined: INT64_MAX plus 1
        // gives INT64_MIN. Widening delta as signed first keeps -1 a subtraction.
        const int64_t n = int64_t(uint64_t(c->payloadA.i) + uint64_t(int64_t(delta)));
        if (unshared) {
            c->payloadA.i = n;
            return;
        }
        *slot = MakeInt(n);
        // Dropped only after the slot holds the new value, so the slot never refers to a released
        // cell.
        ReleaseValue(v);
        return;
    }
    if (c && c->type == TYPE_FLOAT) {
        const double d = c->payloadA.f + double(delta);
        if (unshared) {
            c->payloadA.f = d;
            return;
        }
        *slot = MakeFloat(d);
        ReleaseValue(v);
        return;
    }
    RaiseErrorWithType(
        ERR_INVALID_ARGUMENTS,
        delta > 0 ? "Cannot increment non-numeric value" : "Cannot decrement non-numeric value", v);
}

}  // namespace pelkor
