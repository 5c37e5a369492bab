// The bytecode interpreter: one call of Execute runs one slice of the running
// fiber, or one nested call to completion.
#pragma once

#include <cstdint>

namespace pelkor {

enum RunMode : int32_t {
    RUN_UNTIL_STOP = 0,  // until the fiber finishes, yields, fails or its quantum runs out
    RUN_NESTED = 1,      // any non-zero mode: also return once the entry frame has returned
};

constexpr int32_t DEFAULT_QUANTUM = 10000;

// Preconditions: a running fiber with at least one frame and its operand stack
// installed in the mirror; the top frame's chunk validated and linked.  Callers
// read the outcome from the fiber's status, flags, depth and operand stack.
void Execute(int32_t mode);

}  // namespace pelkor
