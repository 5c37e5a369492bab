// The disassembler: one text line per instruction, for the verbose breakpoint
// window, the command-line debugger and the debug adapter, and the golden
// listings of the code generator's tests.
#pragma once

#include <cstdint>
#include <cstdio>

#include "bytecode/chunk.h"

namespace pelkor {

struct DisasmOptions {
    int32_t annotate;  // non-zero: print the value of constants an instruction names
    int32_t descend;   // non-zero: list nested method and function chunks after CONSTANT / FN
    int32_t indent;    // 4 spaces per level before each instruction line
};

// Used when no options are given.
constexpr DisasmOptions DISASM_DEFAULTS = {1, 0, 0};

// Prints the instruction at ip and gives the offset of the next one (the code
// length when the instruction cannot be decoded).  A null stream prints nothing.
int DisassembleInstruction(const Chunk* chunk, int ip, FILE* stream, const DisasmOptions* options);
// Prints the instructions from offset 0 up to limit (all when limit is negative
// or beyond the code).
void DisassembleChunk(const Chunk* chunk, int limit, FILE* stream, const DisasmOptions* options);
// Prints about n instructions around ip on standard output, the one at ip marked ">> ".
void DisassembleAround(const Chunk* chunk, int ip, int n);

// Name of a BinaryOpCode byte ("ADD" .. "USHR"), "?" above 11.
const char* ArithOpName(int op);

// Each helper writes into its own static 128-byte buffer, valid until its next call.
const char* BuiltinMemberName(int module, int member);
const char* HostFunctionNameByAddress(const void* address);
const char* HostFunctionNameByHash(uint32_t moduleHash, uint32_t functionHash);

// Writes a constant's display form (as PrintValue does) into a stream other than
// standard output, which gets PrintValue itself; installed by the owner of the
// text forms.  Without it a built-in form covers numbers, bools, chars, nil,
// strings and functions.
using DisasmValuePrinter = void (*)(FILE* stream, Value value);
extern DisasmValuePrinter g_disasmValuePrinter;

}  // namespace pelkor
