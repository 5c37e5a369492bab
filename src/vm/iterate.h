// Loops over collections and ranges (the FOREACH step, the range check of
// ITER_BEGIN) and the length, type and membership tests.  Every routine raises
// on the running fiber instead of returning an error code.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/frame.h"

namespace pelkor {

// One FOREACH step: true with the slots written when there is a next element,
// false at the end (value and key slots set to nil) or after raising (*raised).
bool ForEachStep(CallFrame* frame, uint8_t valueSlot, uint8_t keySlot, uint8_t containerSlot,
                 uint8_t cursorSlot, bool* raised);
// ITER_BEGIN's checks: 1 to run the body, 0 for an empty range, -1 after raising.
int CheckIterRange(Value counter, Value bound);
int64_t LengthOf(Value v);
int64_t TypeNumberOf(Value v);
bool HasKey(Value container, Value key);

}  // namespace pelkor
