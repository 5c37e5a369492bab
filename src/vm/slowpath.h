// Out-of-line halves of interpreter handlers: the cases their inline fast
// paths hand on.  Each raises on the running fiber instead of returning an
// error; the handler then takes the flag path.
#pragma once

#include "core/value.h"
#include "vm/arith.h"
#include "vm/arith_slow.h"
#include "vm/concat.h"
#include "vm/call.h"
#include "vm/construct.h"
#include "vm/globals.h"
#include "vm/locals.h"
#include "vm/invoke.h"
#include "vm/property.h"
#include "vm/unwind.h"

namespace pelkor {

struct Fiber;

// INC_LOCAL / DEC_LOCAL of a slot that is not a tagged integer: a boxed int or
// float is stepped (in place when uniquely owned); anything else raises
// InvalidArguments and keeps the slot.
void StepLocalSlow(Value* slot, int delta);

}  // namespace pelkor
