// The one simple Unicode case mapping (one code point to one code point) and
// the case predicates that match its domains, shared by the String and Char
// modules and by the character helpers of compiled code.
#pragma once

#include <cstdint>

namespace pelkor {

uint32_t ToLowerCodepoint(uint32_t c);
uint32_t ToUpperCodepoint(uint32_t c);
bool IsUpperCodepoint(uint32_t c);
bool IsLowerCodepoint(uint32_t c);

}  // namespace pelkor
