// What the embedding interface's value functions share with its calls.
#pragma once

#include "core/value.h"

namespace pelkor {

// A value the interface can call: a cell whose type has a callable bit and
// not the array bit.  A 0 handle is none (PelkorIsCallable answers 1 for it
// on its own).
inline bool IsHostCallable(Value v) {
    if (!IsCellValue(v)) return false;
    const uint32_t t = AsCell(v)->type;
    return (t & TYPE_CALLABLE) != 0 && (t & TYPE_ARRAY) == 0;
}

}  // namespace pelkor
