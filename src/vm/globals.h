// The global-name instructions: DEFINE_GLOBAL and SET_GLOBAL.
#pragma once

#include "core/value.h"

namespace pelkor {

// DEFINE_GLOBAL of v (taken over) under the name constant in the current
// globals scope, with the rebound and shadowing warnings.
void DefineGlobal(Value name, Value v);
// SET_GLOBAL of v (taken over): a const cell raises ConstAssign; otherwise the
// nearest binding takes it (a warning when there is none).
void SetGlobal(Value name, Value v);

}  // namespace pelkor
