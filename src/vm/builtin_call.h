// Calls of builtin functions with their argument checks.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// Pops the n arguments (behind the receiver, VALUE_NONE for none), checks them
// against the builtin b, calls its handler with the receiver first, pushes a
// non-empty result and releases every value, the receiver included.
void CallBuiltinChecked(Value b, Value receiver, uint32_t n);

}  // namespace pelkor
