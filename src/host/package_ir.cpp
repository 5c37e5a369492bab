// Stored JIT IR: kept only when the IR validator accepts it.
#include "host/package_ir.h"

#include <cstdlib>
#include <cstring>

#include "bytecode/chunk.h"
#include "core/log.h"
#include "core/sysmem.h"
#include "jit/ir.h"

namespace pelkor {

void KeepStoredIr(Chunk* chunk, const uint8_t* ir, uint32_t length) {
    uint8_t registers = 0;
    if (!ValidateJitIr(ir, length, &registers)) {
        LogError("Ignoring invalid JIT IR (%u bytes) - function will run interpreted\n", length);
        return;
    }
    auto* copy = static_cast<uint8_t*>(AllocMemory(length));
    if (!copy) return;  // the function runs interpreted
    std::memcpy(copy, ir, length);
    std::free(chunk->jitIr);
    chunk->jitIr = copy;
    chunk->irLength = length;
    chunk->irCapacity = length;
    chunk->jitRegisterCount = registers;
}

}  // namespace pelkor
