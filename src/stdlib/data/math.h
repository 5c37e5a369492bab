// Helpers of the Math module that other code and the tests reach.
#pragma once

#include <cstdint>

namespace pelkor {

// The double in [0, 1) that a random 64-bit word stands for: its top 53 bits
// scaled by 2^-53, exact, so 1.0 is never reached.
double RandomUnitFromWord(uint64_t u);

}  // namespace pelkor
