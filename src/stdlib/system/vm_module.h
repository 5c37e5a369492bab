// The VM module's shared text helper.
#pragma once

#include <cstdint>

namespace pelkor {

// The one-line signature of a callable: "fn NAME(type, type?) - result".
// Masks may be null (every argument "any"); at most limit arguments are shown.
void FormatBuiltinSignature(const char* name, int required, int optional, const uint32_t* masks,
                            int limit, uint32_t result, char out[512]);

}  // namespace pelkor
