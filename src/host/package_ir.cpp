// Stored JIT IR: kept only when it can be checked.
#include "host/package_ir.h"

#include "bytecode/chunk.h"

namespace pelkor {

// This build has no native code compiler, hence no IR validator: unchecked IR
// is never kept, and every function of a package runs in the interpreter.
void KeepStoredIr(Chunk* chunk, const uint8_t* ir, uint32_t length) {
    (void)chunk;
    (void)ir;
    (void)length;
}

}  // namespace pelkor
