// Closure creation for FN_CAPTURE.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

// FN_CAPTURE: a closure copy of fn (owned) whose own scope, a child of the
// current scope, binds count captured slots (entries of u16 name constant and
// u8 slot); VALUE_NONE after raising.
Value MakeClosure(Value fn, const uint8_t* entries, uint32_t count, const Value* constants,
                  const Value* slots);

}  // namespace pelkor
