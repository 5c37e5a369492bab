// The predefined immortal key strings: the member names the runtime sets by
// precomputed hash, so that objects built inside the runtime keep readable keys.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

constexpr int PREDEFINED_KEY_COUNT = 146;
extern const char* const PredefinedKeyNames[PREDEFINED_KEY_COUNT];
void InitStaticKeys();
Cell* FindStaticKey(uint64_t hash);
Cell* PredefinedKeyCell(int index);

}  // namespace pelkor
