// The slow halves of the operand-stack operations and the stack dump.
#include <cstdio>

#include "core/error.h"
#include "core/print.h"
#include "vm/stack.h"

namespace pelkor {

void RaiseStackError() { RaiseError(ERR_STACK); }

void DumpOperandStack() {
    const OperandStackMirror& s = g_rt.stack;
    for (uint32_t i = s.top; i-- > 0;) {
        std::printf(" %p  [%d] Value=", reinterpret_cast<void*>(s.items[i]), int(i));
        PrintValue(s.items[i]);
        std::printf("\n");
    }
}

}  // namespace pelkor
