// The rest of a float expression run at once: after an arithmetic instruction
// whose result is a float that would go into a new cell, or from a float
// constant about to be pushed, the instructions up to the store of the
// expression, and the float statements after it, are done on doubles, so no
// cell is made for the values in between.
#pragma once

#include <cstdint>

#include "vm/frame.h"

namespace pelkor {

struct Fiber;

// d is the float the instruction before ip would push (an operator's result,
// its operands already popped, or a constant).  When the instructions from ip
// to a store into a local (SET_LOCAL, its short forms or ARITH_L) only push
// locals, constants and small integers and apply + - * / and negation to
// numbers, at least one of them a float at each operator, and the store can
// take the result without raising, they are done.  The statements after it
// are then run the same way while they are whole float expressions stored
// into locals, or the clearing of a float local (NIL_LOCAL), with the LINE
// between them.  An ITER_NEXT between statements is done too, and its body
// after it, turn after turn, while the body's statements are all of these
// kinds: so a loop of float statements runs here to its end.  The ip after
// the last statement or step done is returned: the stack, the slots, the
// line, the loop counter, the quantum (*quantum, charged one unit a turn as
// the instruction's safe point does) and the counts are as running the
// instructions one by one would leave them.  A safe point that would stop
// (fiber's flags, or the quantum's last unit) and the loop's end are left to
// the ITER_NEXT itself.  When not even the first store is done, nothing has
// changed and nullptr is returned.
//
// The chain holds at most two doubles: the value so far and one pushed
// operand above it, the top always in r0.  A push followed by its operator is
// applied at once, so `a * k + b * k` needs no more; anything deeper is left
// to the instructions.  Both are always floats: a small int is taken only as
// the right operand of an operator whose left one is a float, or as a left
// operand under a float.  Only the first expression can have operands under
// the chain: a later one starts on an empty chain.
//
// Out of line: its dispatch is a label table of its own.
const uint8_t* RunFloatChain(double d, const uint8_t* ip, CallFrame* frame, const Fiber* fiber,
                             int32_t* quantum);

}  // namespace pelkor
