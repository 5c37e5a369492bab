// The process-wide pool of operating-system random bytes behind unseeded
// generators and the random members of Math.
#pragma once

#include <cstddef>

namespace pelkor {

constexpr size_t ENTROPY_POOL_BYTES = 256;

// Copies n bytes of entropy into buffer.  Never fails visibly: when no source
// works the rest of the buffer is left as it was (callers pass it zeroed).
void ReadEntropyPool(void* buffer, size_t n);

}  // namespace pelkor
