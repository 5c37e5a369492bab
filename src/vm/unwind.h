// The unwinder: a pending exception taken to the try record that handles it.
#pragma once

#include "core/value.h"

namespace pelkor {

struct Fiber;

// Takes the exception pending on the fiber to a try record that handles it.
// true: the fiber's top frame now holds the offset to continue at.  false: no
// usable record; the exception stays pending and the frames stay in place.
bool UnwindToHandler(Fiber* f, int entryDepth, int mode);

}  // namespace pelkor
