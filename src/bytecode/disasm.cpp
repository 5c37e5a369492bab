// The disassembler: instruction lines written from the operand formats of the
// opcode table (plus the repeated parts of JUMP_TABLE and FN_CAPTURE), whole
// listings with nested chunks, the window around an offset, and the name
// helpers for builtin and host functions.
#include "bytecode/disasm.h"

#include <cinttypes>
#include <cstring>

#include "bytecode/opcodes.h"
#include "core/function.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/print.h"
#include "core/string.h"
#include "core/utf8.h"

namespace pelkor {

// Turns bytecode into text by walking the operand formats of the opcode table, so an instruction's
// look comes from its table row and only the repeated parts are written by hand.
// DisassembleInstruction checks the offset and the instruction's size, then packs chunk, position,
// stream and options into a Line that the printing helpers read without further bounds checks.
// Constants that hold functions or classes lead back into DisassembleChunk with a deeper indent.
// DisassembleAround first walks forward from offset 0 to find where to start. The name lookups
// return text in static buffers, so a result must be used before the same lookup runs again.
DisasmValuePrinter g_disasmValuePrinter = nullptr;

namespace {

// Longer names are cut by snprintf to 127 characters plus the terminator.
constexpr int NAME_BUFFER_SIZE = 128;
// Size of the ring in DisassembleAround; the count of instructions kept there must stay within it.
constexpr int AROUND_MAX_BEFORE = 64;

// Indexed directly by the operator byte. ArithOpName lets 0 to 11 through, so its bound has to
// move with the length of this table.
const char* const ARITH_OP_NAMES[] = {"ADD", "SUB", "MUL", "DIV", "MOD", "POW",
                                      "AND", "OR",  "XOR", "SHL", "SHR", "USHR"};
const char* const COMPARE_NAMES[] = {"==", "!=", "<", ">", "<=", ">="};

// Element kinds of a typed array literal, tested in this order.
struct ElementName {
    uint16_t bit;
    const char* name;
};
// The order decides the name when a mask has several bits: 0x18 holds both 0x10 and 0x8 and gives
// "string", because 0x10 is tested first.
const ElementName ELEMENT_NAMES[] = {{0x100, "block"}, {0x80, "bool"},   {0x40, "array"},
                                     {0x20, "object"}, {0x10, "string"}, {0x8, "int"},
                                     {0x4, "float"},   {0x2, "char"}};

const char* CompareName(int op) { return op >= 0 && op <= 5 ? COMPARE_NAMES[op] : "?"; }

const char* ElementKindName(uint16_t mask) {
    for (const ElementName& e : ELEMENT_NAMES) {
        if (mask & e.bit) return e.name;
    }
    return "?";
}

// The display form for the kinds a constant pool holds, written into any
// stream: the same texts PrintValue writes for them.
void PrintPlainValue(FILE* out, Value v) {
    if (v == VALUE_NONE) return;
    if (IsInt(v)) {
        // A small int carries its number in the value word itself; any other int keeps it in its
        // cell.
        long long n = IsSmallInt(v) ? SmallIntValue(v) : AsCell(v)->payloadA.i;
        std::fprintf(out, "%lld", n);
    } else if (IsBool(v)) {
        // A tagged bool has its truth above the two low tag bits, hence the shift; an untagged one
        // is read from its cell.
        bool b = IsTagged(v) ? (v >> 2) != 0 : AsCell(v)->payloadA.i != 0;
        std::fputs(b ? "true" : "false", out);
    } else if (IsChar(v)) {
        // Room for the four bytes of the longest UTF-8 sequence and a terminator.
        char text[5];
        std::fputs(EncodeUtf8(GetCharCode(v), text) > 0 ? text : "?", out);
    } else if (IsNil(v)) {
        std::fputs("nil", out);
    } else if (IsFloat(v)) {
        // Fifteen digits hide binary rounding noise: the sum of 0.1 and 0.2 prints as 0.3.
        std::fprintf(out, "%.15g", AsCell(v)->payloadA.f);
    } else if (IsString(v)) {
        // Written by length, not as a C string, so zero bytes inside the text do not end it.
        std::fwrite(StringBytes(AsCell(v)), 1, StringLength(AsCell(v)), out);
    } else if (const FunctionRecord* f = GetFunctionRecord(v)) {
        std::fprintf(out, "<fn(%d) Flags:%X Hash:%llX>", int(f->arity), f->flags,
                     static_cast<unsigned long long>(ComputeKeyHash(v)));
    } else {
        // Reads the type from the cell, so a tagged value must have been handled by a branch
        // above.
        std::fprintf(out, "[Unknown %d]", int(AsCell(v)->type));
    }
}

void PrintConstant(FILE* out, Value v) {
    if (out == stdout) {
        PrintValue(v);
    } else if (g_disasmValuePrinter != nullptr) {
        g_disasmValuePrinter(out, v);
    } else {
        PrintPlainValue(out, v);
    }
}

// The context of one instruction line. p equals chunk->code + ip, and the whole instruction must
// lie inside the code before a Line is made, since U8, U16 and the helpers built on them read
// without checking.
struct Line {
    const Chunk* chunk;
    const uint8_t* p;  // the instruction's first byte
    int ip;
    FILE* out;
    const DisasmOptions* options;
};

// Offsets count from the opcode byte, so the first operand byte is at 1.
uint8_t U8(const Line& l, int at) { return l.p[at]; }
uint16_t U16(const Line& l, int at) { return ReadU16(l.p + at); }

void Head(const Line& l) {
    const OpcodeInfo& info = OPCODE_INFO[l.p[0]];
    char name[NAME_BUFFER_SIZE];
    // The prefix is joined to the name first so that the column padding below covers both and the
    // operands line up.
    std::snprintf(name, sizeof name, "%s%s", (info.flags & OPF_OP_PREFIX) ? "OP_" : "", info.name);
    std::fprintf(l.out, "[%04d] %-22s", l.ip, name);
}

// The result points into the constant's own string and is borrowed; an index outside the pool or a
// constant that is no string gives "?".
const char* Key(const Line& l, uint16_t index) {
    if (index >= l.chunk->constantCount || l.chunk->constants == nullptr) return "?";
    Value c = l.chunk->constants[index];
    return IsString(c) ? StringBytes(AsCell(c)) : "?";
}

// The constant's display form when annotations are on and it is in the pool.
void Annotation(const Line& l, uint16_t index) {
    if (l.options->annotate && index < l.chunk->constantCount && l.chunk->constants != nullptr) {
        PrintConstant(l.out, l.chunk->constants[index]);
    }
}

// The chunks nested in a listed constant: a function's body, a class's methods.
void Descend(const Line& l, uint16_t index, bool function) {
    if (!l.options->descend || index >= l.chunk->constantCount || l.chunk->constants == nullptr)
        return;
    Value c = l.chunk->constants[index];
    // A copy, so that the deeper indent applies to the nested listing and the outer one continues
    // at its own level.
    DisasmOptions inner = *l.options;
    inner.indent++;
    if (function) {
        Chunk* body = ChunkOfFunction(c);
        if (body == nullptr) return;
        std::fputs("    └── inner function:\n", l.out);
        DisassembleChunk(body, int(body->length), l.out, &inner);
        std::fputc('\n', l.out);
        return;
    }
    if (!IsClass(c)) return;
    int count = ClassMemberCount(c);
    for (int m = 0; m < count; m++) {
        Value name = VALUE_NONE;
        Chunk* body = ChunkOfClassMember(c, m, false, &name);
        // Members without a chunk have no code to list.
        if (body == nullptr) continue;
        std::fprintf(l.out, "    └── method [%s]:\n",
                     IsString(name) ? StringBytes(AsCell(name)) : "?");
        DisassembleChunk(body, int(body->length), l.out, &inner);
    }
    std::fputc('\n', l.out);
}

// The operand's bytes as a number, unsigned.
uint32_t Number(const Line& l, const Operand& o) {
    // Widths other than 1, 2 and 4 give 0, so wider operands need their own printing, as PrintHost
    // does for host calls.
    switch (OperandWidth(o.kind)) {
        case 1:
            return U8(l, o.at);
        case 2:
            return U16(l, o.at);
        case 4:
            return ReadU32(l.p + o.at);
        default:
            return 0;
    }
}

// The operand as a signed number: the immediates sign-extended from their width.
int32_t SignedNumber(const Line& l, const Operand& o) {
    // Only these two kinds are sign-extended: the byte 0xFF gives -1 as OPK_I8, while Number gives
    // 255 for it.
    switch (o.kind) {
        case OPK_I8:
            return int8_t(U8(l, o.at));
        case OPK_I16:
            return int16_t(U16(l, o.at));
        default:
            return int32_t(Number(l, o));
    }
}

void PrintHost(const Line& l, const Operand& o) {
    // The linked flag decides how the same operand bytes are read: an address after linking, two
    // 32-bit hashes before. The flag and the bytes must therefore change together.
    if (l.chunk->linked) {
        const void* address;
        // Copied with memcpy because an operand can sit at any offset and need not be aligned for
        // a pointer.
        std::memcpy(&address, l.p + o.at, sizeof address);
        std::fprintf(l.out, "-> %s", HostFunctionNameByAddress(address));
        return;
    }
    uint32_t moduleHash = ReadU32(l.p + o.at);
    uint32_t functionHash = ReadU32(l.p + o.at + 4);
    std::fprintf(l.out, "mod:%08x fn:%08x -> %s", moduleHash, functionHash,
                 HostFunctionNameByHash(moduleHash, functionHash));
}

// The %s form of an operand.
void PrintText(const Line& l, const Operand& o) {
    FILE* out = l.out;
    switch (o.kind) {
        case OPK_OPERATOR:
            std::fputs(ArithOpName(U8(l, o.at)), out);
            return;
        case OPK_COMPARISON:
            std::fputs(CompareName(U8(l, o.at)), out);
            return;
        case OPK_MEMBER:
        case OPK_BUILTIN_FN:
            // The module index is the byte just before the member index, so a table row using
            // these kinds must keep the two side by side.
            std::fputs(BuiltinMemberName(U8(l, o.at - 1), U8(l, o.at)), out);
            return;
        case OPK_CODE_POINT: {
            char text[5];
            std::fputs(EncodeUtf8(ReadU32(l.p + o.at), text) > 0 ? text : "?", out);
            return;
        }
        case OPK_ELEMENT_MASK:
            std::fputs(ElementKindName(U16(l, o.at)), out);
            return;
        case OPK_HOST:
            PrintHost(l, o);
            return;
        case OPK_OPCODE:
            std::fputs(OpcodeName(U8(l, o.at)), out);
            return;
        // Every kind not named above is taken as a two-byte constant index and shown by its
        // string.
        default:
            std::fputs(Key(l, U16(l, o.at)), out);
            return;
    }
}

// A name constant in quotes, its index when it is no string.
void PrintQuoted(const Line& l, const Operand& o) {
    uint16_t index = U16(l, o.at);
    bool isString = index < l.chunk->constantCount && l.chunk->constants != nullptr &&
                    IsString(l.chunk->constants[index]);
    if (isString) {
        std::fprintf(l.out, "\"%s\"", StringBytes(AsCell(l.chunk->constants[index])));
    } else {
        std::fprintf(l.out, "[const %u]", unsigned(index));
    }
}

// Distances count from the end of the instruction, not its start. For a three-byte instruction at
// 40 with distance 13, next is 43: OPK_LOOP gives 30, the forward kinds 56. JumpTargets in the
// fuse pass follows the same rule, so both must change together.
int JumpTarget(const Line& l, const Operand& o) {
    int next = l.ip + OPCODE_INFO[l.p[0]].length;
    int offset = U16(l, o.at);
    return o.kind == OPK_LOOP ? next - offset : next + offset;
}

// One operand's listing text with its conversions filled in (see Operand).
void PrintOperand(const Line& l, const Operand& o) {
    if (o.kind == OPK_ANNOTATION) return Annotation(l, U16(l, o.at));
    // An empty mask drops the operand's whole text, its literal characters included.
    if (o.kind == OPK_ELEMENT_MASK && U16(l, o.at) == 0) return;
    const char* t = o.text;
    while (*t != '\0') {
        // Literal text up to the next percent sign is copied as it stands, then one conversion is
        // handled.
        size_t plain = std::strcspn(t, "%");
        std::fwrite(t, 1, plain, l.out);
        t += plain;
        if (*t == '\0') break;
        switch (t[1]) {
            case 'u':
                std::fprintf(l.out, "%u", Number(l, o));
                break;
            case 'd':
                std::fprintf(l.out, "%d", SignedNumber(l, o));
                break;
            case 'X':
                std::fprintf(l.out, "%X", Number(l, o));
                break;
            case 's':
                PrintText(l, o);
                break;
            case 'q':
                PrintQuoted(l, o);
                break;
            case 't':
                // Four digits, as in the offset that opens each line, so a target can be searched
                // for in the listing.
                std::fprintf(l.out, "%04d", JumpTarget(l, o));
                break;
        }
        // Steps over the percent sign and its letter. A letter without a case prints nothing, and
        // a format text must not end in a lone percent sign, or this would pass its terminator.
        t += 2;
    }
}

// The lines after the first of the variable-length forms.
void PrintRepeatedPart(const Line& l) {
    if (l.p[0] == OP_JUMP_TABLE) {
        // The lowest case value is at byte 1, the case count at 9, and two-byte absolute targets
        // start at 10, with the default after the last case. With min -1 and n 3, the cases -1, 0
        // and 1 are read at 10, 12 and 14 and the default at 16.
        int32_t min = ReadI32(l.p + 1);
        unsigned n = U8(l, 9);
        for (unsigned k = 0; k < n; k++) {
            std::fprintf(l.out, "        case %d: IP=%u\n", int(int64_t(min) + k),
                         unsigned(U16(l, 10 + 2 * k)));
        }
        std::fprintf(l.out, "        default: IP=%u\n", unsigned(U16(l, 10 + 2 * n)));
    } else if (l.p[0] == OP_FN_CAPTURE) {
        unsigned n = U8(l, 3);
        for (unsigned k = 0; k < n; k++) {
            // Entries start at byte 4 and take three bytes each, a two-byte name constant and a
            // slot, so entry 2 starts at 10.
            const uint8_t* r = l.p + 4 + 3 * k;
            std::fprintf(l.out, "       [%u] name_const=%u slot=%u\n", k, unsigned(ReadU16(r)),
                         unsigned(r[2]));
        }
    }
}

// The instruction's line from its operand format, then the lines of its
// repeated part and the chunks nested in the constants it shows.
void PrintLine(const Line& l) {
    const OperandFormat& format = OPCODE_OPERANDS[l.p[0]];
    Head(l);
    for (int k = 0; k < format.count; k++) PrintOperand(l, format.operands[k]);
    std::fputc('\n', l.out);
    PrintRepeatedPart(l);
    // Runs after the line is complete, so nested listings do not break into it. An annotation
    // shares its byte position with the operand it explains; that operand's kind tells whether to
    // look for a class or a function. An instruction without an annotation operand lists nothing
    // nested.
    for (int k = 0; k < format.count; k++) {
        const Operand& o = format.operands[k];
        if (o.kind != OPK_ANNOTATION) continue;
        for (int j = 0; j < format.count; j++) {
            const Operand& shown = format.operands[j];
            if (shown.at != o.at) continue;
            if (shown.kind == OPK_CONSTANT) Descend(l, U16(l, o.at), false);
            if (shown.kind == OPK_FUNCTION) Descend(l, U16(l, o.at), true);
        }
    }
}

void PrintIndent(FILE* out, int indent) {
    for (int i = 0; i < indent; i++) std::fputs("    ", out);
}

}  // namespace

const char* ArithOpName(int op) { return op >= 0 && op <= 11 ? ARITH_OP_NAMES[op] : "?"; }

int DisassembleInstruction(const Chunk* chunk, int ip, FILE* stream, const DisasmOptions* options) {
    if (options == nullptr) options = &DISASM_DEFAULTS;
    if (chunk == nullptr) {
        if (stream) {
            std::fprintf(stream, "[%04d] <bad-ip> (chunk %p, code %p, len %u)\n", ip, nullptr,
                         nullptr, 0u);
        }
        return ip + 1;
    }
    // The sign is tested before the conversion to unsigned.
    if (ip < 0 || chunk->code == nullptr || uint32_t(ip) >= chunk->length) {
        if (stream) {
            std::fprintf(stream, "[%04d] <bad-ip> (chunk %p, code %p, len %u)\n", ip,
                         static_cast<const void*>(chunk), static_cast<const void*>(chunk->code),
                         chunk->length);
        }
        return int(chunk->length);
    }
    uint32_t n = InstructionLength(chunk->code, chunk->length, uint32_t(ip));
    // Length 0 means the bytes could not be decoded. The sum is made in 64 bits so that it cannot
    // wrap, and an instruction reaching past the end is refused here, before PrintLine reads its
    // operands.
    if (n == 0 || uint64_t(ip) + n > chunk->length) {
        if (stream) {
            PrintIndent(stream, options->indent);
            std::fprintf(stream, "[%04d] <truncated or unknown opcode 0x%02X>\n", ip,
                         unsigned(chunk->code[ip]));
        }
        // Giving the code length ends a caller's loop, as there is no known start for a next
        // instruction.
        return int(chunk->length);
    }
    if (stream) {
        PrintIndent(stream, options->indent);
        PrintLine({chunk, chunk->code + ip, ip, stream, options});
    }
    return ip + int(n);
}

void DisassembleChunk(const Chunk* chunk, int limit, FILE* stream, const DisasmOptions* options) {
    if (chunk == nullptr) return;
    // The limit is compared with instruction starts only: with limit 4, an instruction covering
    // bytes 3 to 5 is still printed whole.
    int end = (limit < 0 || uint32_t(limit) > chunk->length) ? int(chunk->length) : limit;
    int offset = 0;
    while (offset < end) {
        int next = DisassembleInstruction(chunk, offset, stream, options);
        // Stops when no progress was made, which would otherwise repeat forever.
        if (next <= offset) break;
        offset = next;
    }
}

void DisassembleAround(const Chunk* chunk, int ip, int n) {
    if (chunk == nullptr || chunk->code == nullptr || chunk->length == 0 || n <= 0) return;
    // At least 1, since it is used as a divisor below, and at most 64, the ring's size. n 10 gives
    // 5, and 128 or more gives 64.
    int before = n == 1 ? 1 : (n < 128 ? n / 2 : AROUND_MAX_BEFORE);
    int length = int(chunk->length);
    if (ip < 0) ip = 0;
    if (ip > length) ip = length;
    // The last `before` instruction starts before ip, oldest first.
    int ring[AROUND_MAX_BEFORE];
    int seen = 0;
    int start = 0;
    int offset = 0;
    bool decodable = true;
    // Instructions differ in length and cannot be decoded backwards, so the walk starts at offset
    // 0 and the ring keeps the latest starts, overwriting the oldest.
    while (offset < ip) {
        ring[seen % before] = offset;
        seen++;
        uint32_t size = InstructionLength(chunk->code, chunk->length, uint32_t(offset));
        if (size == 0) {
            decodable = false;
            break;
        }
        offset += int(size);
    }
    if (!decodable) {
        // With no reliable boundaries before ip, the window opens at ip without earlier context.
        start = ip;
    } else if (seen >= before) {
        // Once the ring is full, the next slot to be overwritten holds the oldest start. With
        // before 3 and starts 0, 2, 5, 7, 10, seen is 5 and slot 2 holds 5, the first of the last
        // three. With fewer starts than that, the listing begins at 0.
        start = ring[seen % before];
    }
    if (start >= length) return;
    int endedAfter = 0;
    offset = start;
    for (;;) {
        // An ip in the middle of an instruction matches no start, so no line gets the mark.
        std::fputs(offset == ip ? ">> " : "   ", stdout);
        int next = DisassembleInstruction(chunk, offset, stdout, &DISASM_DEFAULTS);
        // The instruction at ip counts as the first of these, so n 10 prints up to five lines
        // before it, its own and four after. n 1 prints one before it and its own.
        if (next > ip) endedAfter++;
        if (next <= offset || next >= length || endedAfter >= before) break;
        offset = next;
    }
}

const char* BuiltinMemberName(int module, int member) {
    static char buffer[NAME_BUFFER_SIZE];
    // Negative numbers are refused before the unsigned comparison with the module count.
    if (module < 0 || member < 0 || uint32_t(module) >= g_builtinModuleCount) return "???";
    const BuiltinModule* m = g_builtinModules[module];
    if (m == nullptr || uint64_t(member) >= m->memberCount) return "???";
    std::snprintf(buffer, sizeof buffer, "%s.%s", m->name, m->memberNames[member]);
    return buffer;
}

const char* HostFunctionNameByAddress(const void* address) {
    static char buffer[NAME_BUFFER_SIZE];
    if (address == nullptr) return "???";
    for (const HostModule* m = GetHostModuleList(); m != nullptr; m = m->next) {
        for (int i = 0; i < m->functionCount; i++) {
            // The address is that of an entry in a module's function table, not of the function's
            // code, so the search compares entry addresses.
            if (static_cast<const void*>(&m->functions[i]) != address) continue;
            std::snprintf(buffer, sizeof buffer, "%s.%s", m->name, m->functionNames[i]);
            return buffer;
        }
    }
    return "???";
}

const char* HostFunctionNameByHash(uint32_t moduleHash, uint32_t functionHash) {
    static char buffer[NAME_BUFFER_SIZE];
    const HostModule* m = FindHostModuleByHash(moduleHash);
    if (m == nullptr) return "???";
    const char* name = "???";
    for (int i = 0; i < m->functionCount; i++) {
        if (m->functionHashes[i] == functionHash) {
            name = m->functionNames[i];
            break;
        }
    }
    std::snprintf(buffer, sizeof buffer, "%s.%s", m->name, name);
    return buffer;
}

}  // namespace pelkor
