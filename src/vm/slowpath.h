// Out-of-line halves of interpreter handlers: the cases their inline fast
// paths hand on.  Each raises on the running fiber instead of returning an
// error; the handler then takes the flag path.
#pragma once

#include "core/value.h"
#include "vm/arith.h"
#include "vm/call.h"
#include "vm/locals.h"
#include "vm/construct.h"
#include "vm/invoke.h"
#include "vm/property.h"

namespace pelkor {

struct Fiber;

// INC_LOCAL / DEC_LOCAL of a slot that is not a tagged integer: a boxed int or
// float is stepped (in place when uniquely owned); anything else raises
// InvalidArguments and keeps the slot.
void StepLocalSlow(Value* slot, int delta);

// Takes the exception pending on the fiber to a try record that handles it.
// true: the fiber's top frame now holds the offset to continue at.  false: no
// usable record; the exception stays pending and the frames stay in place.
bool UnwindToHandler(Fiber* f, int entryDepth, int mode);

}  // namespace pelkor
