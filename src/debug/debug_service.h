// The debuggers' provider record of the engine's service hooks.
#pragma once

#include "vm/hooks.h"

namespace pelkor {

extern const DebugHooks kDebugHooks;

}  // namespace pelkor
