// The opcode table as data, the opcode names and the instruction-length and
// stack-effect functions that every bytecode walker uses.
#include "bytecode/opcodes.h"

#include <cstdio>

namespace pelkor {

const OpcodeInfo OPCODE_INFO[OPCODE_COUNT] = {
#define PELKOR_OPCODE_INFO(name, length, lenAt, lenEach, pops, pushes, count, flags) \
    {#name, length, lenAt, lenEach, pops, pushes, count, flags},
    PELKOR_OPCODES(PELKOR_OPCODE_INFO)
#undef PELKOR_OPCODE_INFO
};

const char* OpcodeName(int opcode) {
    if (opcode >= 0 && opcode < OPCODE_COUNT) return OPCODE_INFO[opcode].name;
    std::printf("unknown %d\n", opcode);
    return "UNKNOWN_OP";
}

uint32_t InstructionLength(const uint8_t* code, uint32_t length, uint32_t ip) {
    if (code == nullptr || ip >= length) return 0;
    uint8_t op = code[ip];
    if (op >= OPCODE_COUNT) return 0;
    const OpcodeInfo& info = OPCODE_INFO[op];
    if (info.lenAt == 0) return info.length;
    // The count byte is read only once it is known to lie inside the code.
    if (uint64_t(ip) + info.lenAt >= length) return 0;
    return info.length + uint32_t(info.lenEach) * code[ip + info.lenAt];
}

static int CountPart(const uint8_t* code, uint32_t ip, StackCount count) {
    switch (count) {
        case SC_NONE:
            return 0;
        case SC_U8_AT1:
            return code[ip + 1];
        case SC_U8_AT3:
            return code[ip + 3];
        case SC_U8_AT5:
            return code[ip + 5];
        case SC_U16_AT1:
            return ReadU16(code + ip + 1);
        case SC_U16_AT1_X2:
            return 2 * ReadU16(code + ip + 1);
    }
    return 0;
}

int InstructionPops(const uint8_t* code, uint32_t ip) {
    const OpcodeInfo& info = OPCODE_INFO[code[ip]];
    return info.pops + CountPart(code, ip, info.count);
}

int InstructionStackEffect(const uint8_t* code, uint32_t ip) {
    return OPCODE_INFO[code[ip]].pushes - InstructionPops(code, ip);
}

}  // namespace pelkor
