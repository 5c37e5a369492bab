// The rest of a float expression run at once: after an arithmetic instruction
// whose result is a float that would go into a new cell, the instructions up
// to the store of the expression are done on doubles, so no cell is made for
// the values in between.
#pragma once

#include <cstdint>

namespace pelkor {

struct CallFrame;

// d is the float result the instruction before ip would push; its operands
// are already popped.  When the instructions from ip to a store into a local
// (SET_LOCAL, its short forms or ARITH_L) only push locals, constants and
// small integers and apply + - * / and negation to numbers, at least one of
// them a float at each operator, and the store can take the result without
// raising, they are done and the ip after the store is returned: the stack,
// the slots and the counts are as running the instructions one by one would
// leave them.  Otherwise nothing has changed and nullptr is returned.
const uint8_t* RunFloatChain(double d, const uint8_t* ip, CallFrame* frame);

}  // namespace pelkor
