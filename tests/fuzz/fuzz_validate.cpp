// libFuzzer target: arbitrary bytes become a chunk tree (constant pools, nested
// function bodies and code) that goes through ValidateAndLinkChunk and the
// disassembler (whole listings and the window around an offset).  Whatever the bytes, the validator
// accepts or refuses without reading outside the code or the pool; a chunk it accepts decodes into
// whole instructions, and validating or linking it again changes nothing.  The sanitizers report
// crashes, leaks and undefined behaviour.
//
// Input layout:
//   byte 0       bits 0-2: constants in each pool (0 to 7); bit 3: the host
//                module Host (Ping, Pong) is registered while this input runs;
//                bits 4-7: the size of the window listed around an offset
//   per constant one byte: bits 0-1 its kind (0 a string, 1 an int, 2 a
//                function without a body, 3 a function whose body is the next
//                nested code), bits 2-7 which string or int
//   per function with a body: one length byte, then that many bytes of code
//   the rest     the top chunk's code
// The nested chunks have the top chunk's pool, their functions without bodies.
#include <cstddef>
#include <cstdint>
#include <cstdio>

#include "bytecode/chunk.h"
#include "bytecode/disasm.h"
#include "bytecode/opcodes.h"
#include "bytecode/validate.h"
#include "core/error.h"
#include "core/function.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/slab.h"
#include "core/string.h"

namespace {

using namespace pelkor;

constexpr int MAX_POOL = 7;
const char* const NAMES[] = {"name", "key", "x", "Ping", "Host", "Sqrt", "", "a longer name"};

Value Stub(Value*, int) { return VALUE_NONE; }
void IgnoreRaise(int, const char*) {}

// A one-module builtin table: Math with the function Sqrt and the constant Pi.
const BuiltinMember MATH_MEMBERS[] = {BuiltinFn(Stub, 1, 0, DefaultBuiltinSignature),
                                      BuiltinIntConstant(3)};
const char* const MATH_NAMES[] = {"Sqrt", "Pi"};
const BuiltinModule MATH_MODULE = {"Math", MATH_MEMBERS, MATH_NAMES, 2};
const BuiltinModule* const MODULES[] = {&MATH_MODULE};

FILE* g_sink = nullptr;

void Setup() {
    if (g_allocator) return;
    g_allocator = NewAllocatorState();
    InitAllocatorRing(g_allocator, 1024);
    g_throwHook = IgnoreRaise;
    g_functionHooks.freeChunk = FreeChunk;
    g_builtinModules = MODULES;
    g_builtinModuleCount = 1;
    // Every refusal logs a line; the lines are not under test here.
    SetLogQuiet(true);
    g_sink = std::fopen("/dev/null", "w");
    // The window around an offset is written on standard output.
    if (std::freopen("/dev/null", "w", stdout) == nullptr) __builtin_trap();
}

void RegisterHost() {
    HostFunctionEntry entries[2] = {};
    entries[0].name = "Ping";
    entries[0].function = Stub;
    entries[0].required = 1;
    entries[1].name = "Pong";
    entries[1].function = Stub;
    entries[1].optional = 2;
    RegisterHostModule("Host", entries, 2);
}

struct Reader {
    const uint8_t* data;
    size_t size;
    size_t at;
    uint8_t Next() { return at < size ? data[at++] : 0; }
};

Chunk* CodeChunk(const uint8_t* code, size_t length) {
    Chunk* chunk = NewChunk();
    for (size_t i = 0; i < length; i++) EmitByte(chunk, code[i]);
    return chunk;
}

Value Constant(uint8_t kind, uint8_t which, Chunk* body) {
    switch (kind) {
        case 0:
            return NewString(NAMES[which % (sizeof NAMES / sizeof NAMES[0])]);
        case 1:
            return MakeInt(int64_t(which) - 8);
        default:
            return NewFunction("f", which % 4, body);
    }
}

// The chunk tree the input describes; nullptr when an allocation failed.
Chunk* Build(const uint8_t* data, size_t size) {
    Reader r = {data, size, 0};
    uint8_t head = r.Next();
    int count = head & 7;
    uint8_t kinds[MAX_POOL];
    for (int i = 0; i < count; i++) kinds[i] = r.Next();
    Chunk* bodies[MAX_POOL] = {};
    for (int i = 0; i < count; i++) {
        if ((kinds[i] & 3) != 3) continue;
        size_t length = r.Next();
        if (length > size - r.at) length = size - r.at;
        bodies[i] = CodeChunk(data + r.at, length);
        r.at += length;
    }
    Chunk* top = CodeChunk(data + r.at, size - r.at);
    for (int i = 0; i < count; i++) {
        uint8_t kind = kinds[i] & 3;
        AddConstant(top, Constant(kind, kinds[i] >> 2, bodies[i]));
        if (bodies[i] == nullptr) continue;
        // The nested body shares the pool, its functions without bodies.
        for (int k = 0; k < count; k++) {
            uint8_t inner = kinds[k] & 3;
            AddConstant(bodies[i], Constant(inner == 3 ? 2 : inner, kinds[k] >> 2, nullptr));
        }
    }
    return top;
}

// The instructions of an accepted chunk end exactly at its end.
void ExpectWholeInstructions(const Chunk* chunk) {
    uint32_t ip = 0;
    while (ip < chunk->length) {
        uint32_t n = InstructionLength(chunk->code, chunk->length, ip);
        if (n == 0 || uint64_t(ip) + n > chunk->length) __builtin_trap();
        ip += n;
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    Setup();
    bool host = size > 0 && (data[0] & 8) != 0;
    if (host) RegisterHost();
    Chunk* top = Build(data, size);
    if (ValidateAndLinkChunk(top)) {
        ExpectWholeInstructions(top);
        for (uint32_t i = 0; i < top->constantCount; i++) {
            if (Chunk* body = ChunkOfFunction(top->constants[i])) ExpectWholeInstructions(body);
        }
        if (!ValidateChunk(top, 0) || !LinkChunk(top)) __builtin_trap();
    }
    DisasmOptions options = {1, 1, 0};
    DisassembleChunk(top, -1, g_sink, &options);
    if (size > 0) {
        // An offset from inside the code to just past its end; 1, 10 to 127, and
        // 128 or more instructions.
        int around = int(size % (top->length + 2));
        DisassembleAround(top, around, 1 + 9 * (data[0] >> 4));
    }
    FreeChunk(top);
    if (host) FreeHostModules();
    // Cells whose release was deferred are finalised now, so that an input
    // frees all it allocated and a leak shows as one.
    FlushNumberCache();
    FlushFreeLists();
    return 0;
}
