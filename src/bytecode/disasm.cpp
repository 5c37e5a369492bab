// The disassembler: instruction lines with decoded operands, whole listings with
// nested chunks, the window around an offset, and the name helpers for builtin
// and host functions.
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

DisasmValuePrinter g_disasmValuePrinter = nullptr;

namespace {

constexpr int NAME_BUFFER_SIZE = 128;
constexpr int AROUND_MAX_BEFORE = 64;

const char* const ARITH_OP_NAMES[] = {"ADD", "SUB", "MUL", "DIV", "MOD", "POW",
                                      "AND", "OR",  "XOR", "SHL", "SHR", "USHR"};
const char* const COMPARE_NAMES[] = {"==", "!=", "<", ">", "<=", ">="};

// Element kinds of a typed array literal, tested in this order.
struct ElementName {
    uint16_t bit;
    const char* name;
};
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

// The printed name: a few opcodes keep their historic "OP_" names in listings.
const char* ListedName(uint8_t op) {
    switch (op) {
        case OP_TRY_BEGIN:
            return "OP_TRY_BEGIN";
        case OP_TRY_LEAVE:
            return "OP_TRY_LEAVE";
        case OP_FOREACH:
            return "OP_FOREACH";
        case OP_ITER_BEGIN:
            return "OP_ITER_BEGIN";
        case OP_ITER_NEXT:
            return "OP_ITER_NEXT";
        case OP_NEW:
            return "OP_NEW";
        default:
            return OPCODE_INFO[op].name;
    }
}

// The display form for the kinds a constant pool holds, written into any
// stream: the same texts PrintValue writes for them.
void PrintPlainValue(FILE* out, Value v) {
    if (v == VALUE_NONE) return;
    if (IsInt(v)) {
        long long n = IsSmallInt(v) ? SmallIntValue(v) : AsCell(v)->payloadA.i;
        std::fprintf(out, "%lld", n);
    } else if (IsBool(v)) {
        bool b = IsTagged(v) ? (v >> 2) != 0 : AsCell(v)->payloadA.i != 0;
        std::fputs(b ? "true" : "false", out);
    } else if (IsChar(v)) {
        char text[5];
        std::fputs(EncodeUtf8(GetCharCode(v), text) > 0 ? text : "?", out);
    } else if (IsNil(v)) {
        std::fputs("nil", out);
    } else if (IsFloat(v)) {
        std::fprintf(out, "%.15g", AsCell(v)->payloadA.f);
    } else if (IsString(v)) {
        std::fwrite(StringBytes(AsCell(v)), 1, StringLength(AsCell(v)), out);
    } else if (const FunctionRecord* f = GetFunctionRecord(v)) {
        std::fprintf(out, "<fn(%d) Flags:%X Hash:%llX>", int(f->arity), f->flags,
                     static_cast<unsigned long long>(ComputeKeyHash(v)));
    } else {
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

struct Line {
    const Chunk* chunk;
    const uint8_t* p;  // the instruction's first byte
    int ip;
    FILE* out;
    const DisasmOptions* options;
};

uint8_t U8(const Line& l, int at) { return l.p[at]; }
int8_t I8(const Line& l, int at) { return int8_t(l.p[at]); }
uint16_t U16(const Line& l, int at) { return ReadU16(l.p + at); }

void Head(const Line& l) { std::fprintf(l.out, "[%04d] %-22s", l.ip, ListedName(l.p[0])); }

const char* Key(const Line& l, uint16_t index) {
    if (index >= l.chunk->constantCount || l.chunk->constants == nullptr) return "?";
    Value c = l.chunk->constants[index];
    return IsString(c) ? StringBytes(AsCell(c)) : "?";
}

// The constant annotation without the line feed.
void Annotation(const Line& l, uint16_t index) {
    if (l.options->annotate && index < l.chunk->constantCount && l.chunk->constants != nullptr) {
        PrintConstant(l.out, l.chunk->constants[index]);
    }
}

void AnnotationLine(const Line& l, uint16_t index) {
    Annotation(l, index);
    std::fputc('\n', l.out);
}

void Descend(const Line& l, uint16_t index) {
    if (!l.options->descend || index >= l.chunk->constantCount || l.chunk->constants == nullptr)
        return;
    Value c = l.chunk->constants[index];
    DisasmOptions inner = *l.options;
    inner.indent++;
    if (l.p[0] == OP_FN) {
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
        if (body == nullptr) continue;
        std::fprintf(l.out, "    └── method [%s]:\n",
                     IsString(name) ? StringBytes(AsCell(name)) : "?");
        DisassembleChunk(body, int(body->length), l.out, &inner);
    }
    std::fputc('\n', l.out);
}

void PrintJumpTable(const Line& l) {
    int32_t min = ReadI32(l.p + 1);
    int32_t max = ReadI32(l.p + 5);
    unsigned n = U8(l, 9);
    Head(l);
    std::fprintf(l.out, " min:%d max:%d size:%u\n", min, max, n);
    for (unsigned k = 0; k < n; k++) {
        std::fprintf(l.out, "        case %d: IP=%u\n", int(int64_t(min) + k),
                     unsigned(U16(l, 10 + 2 * k)));
    }
    std::fprintf(l.out, "        default: IP=%u\n", unsigned(U16(l, 10 + 2 * n)));
}

void PrintCapture(const Line& l) {
    unsigned n = U8(l, 3);
    Head(l);
    std::fprintf(l.out, " fn=%u captures=%u\n", unsigned(U16(l, 1)), n);
    for (unsigned k = 0; k < n; k++) {
        const uint8_t* r = l.p + 4 + 3 * k;
        std::fprintf(l.out, "       [%u] name_const=%u slot=%u\n", k, unsigned(ReadU16(r)),
                     unsigned(r[2]));
    }
}

void PrintHostCall(const Line& l) {
    Head(l);
    if (l.chunk->linked) {
        const void* address;
        std::memcpy(&address, l.p + 1, sizeof address);
        std::fprintf(l.out, " -> %s\n", HostFunctionNameByAddress(address));
        return;
    }
    uint32_t moduleHash = ReadU32(l.p + 1);
    uint32_t functionHash = ReadU32(l.p + 5);
    std::fprintf(l.out, " mod:%08x fn:%08x -> %s\n", moduleHash, functionHash,
                 HostFunctionNameByHash(moduleHash, functionHash));
}

void PrintExport(const Line& l) {
    uint16_t exported = U16(l, 1);
    uint16_t local = U16(l, 3);
    Head(l);
    std::fprintf(l.out, " name=[%u] ", unsigned(local));
    Annotation(l, local);
    std::fprintf(l.out, " as alias=[%u] type=0x%X ", unsigned(exported), ReadU32(l.p + 5));
    AnnotationLine(l, exported);
}

void PrintNameMarker(const Line& l) {
    uint16_t index = U16(l, 1);
    Head(l);
    std::fputc(' ', l.out);
    bool isString = index < l.chunk->constantCount && l.chunk->constants != nullptr &&
                    IsString(l.chunk->constants[index]);
    if (isString) {
        std::fprintf(l.out, "\"%s\"\n", StringBytes(AsCell(l.chunk->constants[index])));
    } else {
        std::fprintf(l.out, "[const %u]\n", unsigned(index));
    }
}

void PrintImmChar(const Line& l) {
    char text[5];
    Head(l);
    std::fprintf(l.out, " %s\n", EncodeUtf8(ReadU32(l.p + 1), text) > 0 ? text : "?");
}

void PrintJump(const Line& l) {
    uint16_t offset = U16(l, 1);
    int next = l.ip + 3;
    int target = l.p[0] == OP_LOOP ? next - offset : next + offset;
    Head(l);
    std::fprintf(l.out, " offset=%u target=[%04d]\n", unsigned(offset), target);
}

void PrintCompareJump(const Line& l) {
    uint8_t op = l.p[0];
    Head(l);
    if (op == OP_CMP_JUMP_LL) {
        uint16_t offset = U16(l, 4);
        std::fprintf(l.out, " slot_a=%u %s slot_b=%u offset=%u target=[%04d]\n", U8(l, 1),
                     CompareName(U8(l, 3)), U8(l, 2), unsigned(offset), l.ip + 6 + offset);
    } else if (op == OP_CMP_JUMP_LC) {
        uint16_t offset = U16(l, 4);
        std::fprintf(l.out, " slot=%u %s %d offset=%u target=[%04d]\n", U8(l, 1),
                     CompareName(U8(l, 2)), int(I8(l, 3)), unsigned(offset), l.ip + 6 + offset);
    } else {
        uint16_t offset = U16(l, 7);
        std::fprintf(l.out, " slot=%u %s %d offset=%u target=[%04d]\n", U8(l, 1),
                     CompareName(U8(l, 2)), ReadI32(l.p + 3), unsigned(offset), l.ip + 9 + offset);
    }
}

// Lines of the instructions with a constant-annotated operand; false for others.
bool PrintAnnotated(const Line& l) {
    switch (l.p[0]) {
        case OP_CONSTANT:
        case OP_DEFINE_GLOBAL:
        case OP_GET_GLOBAL:
        case OP_SET_GLOBAL:
        case OP_GET_PROPERTY:
        case OP_SET_PROPERTY:
        case OP_FN:
            Head(l);
            std::fprintf(l.out, " [const %u] ", unsigned(U16(l, 1)));
            AnnotationLine(l, U16(l, 1));
            if (l.p[0] == OP_CONSTANT || l.p[0] == OP_FN) Descend(l, U16(l, 1));
            return true;
        case OP_THIS_INVOKE:
        case OP_TAIL_THIS_INVOKE:
            Head(l);
            std::fprintf(l.out, " [const %u] argc=%u ", unsigned(U16(l, 1)), U8(l, 3));
            AnnotationLine(l, U16(l, 1));
            return true;
        case OP_INVOKE_INSTANCE:
            Head(l);
            std::fprintf(l.out, " [const %u] argc=%u slot=%u ", unsigned(U16(l, 1)), U8(l, 3),
                         unsigned(U16(l, 4)));
            AnnotationLine(l, U16(l, 1));
            return true;
        case OP_INVOKE_MEMBER:
            Head(l);
            std::fprintf(l.out, " [const %u] argc=%u mode=%u guard=%u slot=%u ",
                         unsigned(U16(l, 1)), U8(l, 3), U8(l, 4), ReadU32(l.p + 5),
                         unsigned(U16(l, 9)));
            AnnotationLine(l, U16(l, 1));
            return true;
        default:
            return false;
    }
}

// Lines of the local-slot and element instructions; false for others.
bool PrintSlots(const Line& l) {
    FILE* o = l.out;
    switch (l.p[0]) {
        case OP_GET_LOCAL:
        case OP_SET_LOCAL:
        case OP_INC_LOCAL:
        case OP_DEC_LOCAL:
        case OP_GET_ARR_LI:
        case OP_GET_INDEX_LOCAL:
        case OP_SET_INDEX_LOCAL:
        case OP_RETURN_L:
        case OP_GET_BLK_LI:
        case OP_NIL_LOCAL:
            Head(l), std::fprintf(o, " slot=%u\n", U8(l, 1));
            return true;
        case OP_ARITH_LC:
            Head(l), std::fprintf(o, " dst=%u op=%s imm=%d\n", U8(l, 1), ArithOpName(U8(l, 2)),
                                  int(I8(l, 3)));
            return true;
        case OP_ARITH_LL:
            Head(l), std::fprintf(o, " dst=%u op=%s src=%u\n", U8(l, 1), ArithOpName(U8(l, 2)),
                                  U8(l, 3));
            return true;
        case OP_ARITH_L:
            Head(l), std::fprintf(o, " dst=%u op=%s\n", U8(l, 1), ArithOpName(U8(l, 2)));
            return true;
        case OP_ARITH_IMM8:
            Head(l), std::fprintf(o, " op=%s imm=%d\n", ArithOpName(U8(l, 1)), int(I8(l, 2)));
            return true;
        case OP_ARITH_L_IMM8:
            Head(l), std::fprintf(o, " slot=%u op=%s imm=%d\n", U8(l, 1), ArithOpName(U8(l, 2)),
                                  int(I8(l, 3)));
            return true;
        case OP_ARITH_LL_PUSH:
            Head(l),
                std::fprintf(o, " a=%u op=%s b=%u\n", U8(l, 1), ArithOpName(U8(l, 2)), U8(l, 3));
            return true;
        case OP_GET_ARR_LC:
        case OP_GET_ARR_LL:
        case OP_SET_ARR_LC:
        case OP_SET_ARR_LL:
            Head(l), std::fprintf(o, " arr=%u idx=%u\n", U8(l, 1), U8(l, 2));
            return true;
        case OP_SET_ARR_LLC:
        case OP_SET_ARR_LLL:
            Head(l), std::fprintf(o, " arr=%u idx=%u src=%u\n", U8(l, 1), U8(l, 2), U8(l, 3));
            return true;
        case OP_GET_BLK_LC:
        case OP_GET_BLK_LL:
        case OP_SET_BLK_LC:
        case OP_SET_BLK_LL:
            Head(l), std::fprintf(o, " blk=%u idx=%u\n", U8(l, 1), U8(l, 2));
            return true;
        case OP_SET_BLK_LLC:
        case OP_SET_BLK_LLL:
            Head(l), std::fprintf(o, " blk=%u idx=%u src=%u\n", U8(l, 1), U8(l, 2), U8(l, 3));
            return true;
        case OP_LOCAL_ARR_LC:
        case OP_LOCAL_ARR_LL:
            Head(l), std::fprintf(o, " dst=%u arr=%u idx=%u\n", U8(l, 1), U8(l, 2), U8(l, 3));
            return true;
        case OP_LOCAL_BLK_LC:
        case OP_LOCAL_BLK_LL:
            Head(l), std::fprintf(o, " dst=%u blk=%u idx=%u\n", U8(l, 1), U8(l, 2), U8(l, 3));
            return true;
        case OP_ARITH_FMA_LLL:
            Head(l),
                std::fprintf(o, " L%u = L%u * L%u + L%u\n", U8(l, 1), U8(l, 2), U8(l, 3), U8(l, 4));
            return true;
        default:
            return false;
    }
}

// Element operator-assignments on arrays and blocks.
bool PrintElementArith(const Line& l) {
    const char* container;
    const char* literal;
    bool local;  // the last operand is a source slot rather than an immediate
    switch (l.p[0]) {
        case OP_ARITH_ELC:
            container = "arr", literal = "", local = false;
            break;
        case OP_ARITH_ELL:
            container = "arr", literal = "", local = true;
            break;
        case OP_ARITH_EIC:
            container = "arr", literal = "(lit)", local = false;
            break;
        case OP_ARITH_EIL:
            container = "arr", literal = "(lit)", local = true;
            break;
        case OP_ARITH_BLK_LC:
            container = "blk", literal = "", local = false;
            break;
        case OP_ARITH_BLK_LL:
            container = "blk", literal = "", local = true;
            break;
        case OP_ARITH_BLK_IC:
            container = "blk", literal = "(lit)", local = false;
            break;
        case OP_ARITH_BLK_IL:
            container = "blk", literal = "(lit)", local = true;
            break;
        default:
            return false;
    }
    Head(l);
    std::fprintf(l.out, " %s=%u idx=%u%s op=%s ", container, U8(l, 1), U8(l, 2), literal,
                 ArithOpName(U8(l, 3)));
    if (local) {
        std::fprintf(l.out, "src=%u\n", U8(l, 4));
    } else {
        std::fprintf(l.out, "imm=%d\n", int(I8(l, 4)));
    }
    return true;
}

// Property, this-field and object-member instructions.
bool PrintMembers(const Line& l) {
    FILE* o = l.out;
    switch (l.p[0]) {
        case OP_SET_OBJ_L:
        case OP_GET_LOCAL_PROP:
            Head(l), std::fprintf(o, " obj=%u key=%s\n", U8(l, 1), Key(l, U16(l, 2)));
            return true;
        case OP_SET_OBJ_LL:
            Head(l),
                std::fprintf(o, " obj=%u key=%s src=%u\n", U8(l, 1), Key(l, U16(l, 2)), U8(l, 4));
            return true;
        case OP_OBJ_ARITH_L:
            Head(l), std::fprintf(o, " obj=%u key=%s op=%s src=%u\n", U8(l, 1), Key(l, U16(l, 2)),
                                  ArithOpName(U8(l, 4)), U8(l, 5));
            return true;
        case OP_GET_THIS_PROP:
        case OP_SET_THIS_PROP:
            Head(l), std::fprintf(o, " this.%s\n", Key(l, U16(l, 1)));
            return true;
        case OP_THIS_ARITH_L:
            Head(l), std::fprintf(o, " this.%s op=%s src=%u\n", Key(l, U16(l, 1)),
                                  ArithOpName(U8(l, 3)), U8(l, 4));
            return true;
        case OP_THIS_ARITH_C:
            Head(l), std::fprintf(o, " this.%s op=%s imm=%d\n", Key(l, U16(l, 1)),
                                  ArithOpName(U8(l, 3)), int(I8(l, 4)));
            return true;
        case OP_GET_THIS_SLOT:
        case OP_SET_THIS_SLOT:
        case OP_GET_THIS_CONST:
            Head(l), std::fprintf(o, " idx=%u\n", unsigned(U16(l, 1)));
            return true;
        case OP_THIS_ARITH_SLOT_L:
            Head(l), std::fprintf(o, " slot=%u op=%s src=%u\n", unsigned(U16(l, 1)),
                                  ArithOpName(U8(l, 3)), U8(l, 4));
            return true;
        case OP_THIS_ARITH_SLOT_C:
            Head(l), std::fprintf(o, " slot=%u op=%s imm=%d\n", unsigned(U16(l, 1)),
                                  ArithOpName(U8(l, 3)), int(I8(l, 4)));
            return true;
        case OP_GET_THIS_ARR_L:
            Head(l), std::fprintf(o, " this.%s[local %u]\n", Key(l, U16(l, 1)), U8(l, 3));
            return true;
        case OP_GET_THIS_ARR_SLOT_L:
            Head(l), std::fprintf(o, " slot=%u [local %u]\n", unsigned(U16(l, 1)), U8(l, 3));
            return true;
        case OP_SET_THIS_ARR_L:
            Head(l), std::fprintf(o, " this.%s[local %u] = TOS\n", Key(l, U16(l, 1)), U8(l, 3));
            return true;
        case OP_SET_THIS_ARR_SLOT_L:
            Head(l), std::fprintf(o, " slot=%u [local %u] = TOS\n", unsigned(U16(l, 1)), U8(l, 3));
            return true;
        case OP_SET_THIS_ARR_LL:
            Head(l), std::fprintf(o, " this.%s[local %u] = local %u\n", Key(l, U16(l, 1)), U8(l, 3),
                                  U8(l, 4));
            return true;
        case OP_SET_THIS_ARR_SLOT_LL:
            Head(l), std::fprintf(o, " slot=%u [local %u] = local %u\n", unsigned(U16(l, 1)),
                                  U8(l, 3), U8(l, 4));
            return true;
        default:
            return false;
    }
}

// Calls, loops, try regions and the remaining operand forms.
bool PrintControl(const Line& l) {
    FILE* o = l.out;
    switch (l.p[0]) {
        case OP_CALL:
        case OP_CALL_TYPED:
        case OP_CALL_SELF:
        case OP_TAIL_SELF:
        case OP_TAIL_CALL:
        case OP_CALL_WITH_THIS:
        case OP_NEW:
            Head(l), std::fprintf(o, " argc=%u\n", U8(l, 1));
            return true;
        case OP_THIS_INVOKE_SLOT:
        case OP_TAIL_THIS_INVOKE_SLOT:
        case OP_SUPER_INVOKE_SLOT:
            Head(l), std::fprintf(o, " member=%u argc=%u\n", unsigned(U16(l, 1)), U8(l, 3));
            return true;
        case OP_SUPER_INVOKE:
            Head(l), std::fprintf(o, " super.%s argc=%u\n", Key(l, U16(l, 1)), U8(l, 3));
            return true;
        case OP_CALL_GLOBAL:
            Head(l), std::fprintf(o, " %s(argc=%u)\n", Key(l, U16(l, 1)), U8(l, 3));
            return true;
        case OP_INVOKE_GLOBAL_CACHED:
            Head(l), std::fprintf(o, " %s.%s argc=%u mode=%u guard=%u slot=%u\n", Key(l, U16(l, 1)),
                                  Key(l, U16(l, 3)), U8(l, 5), U8(l, 6), ReadU32(l.p + 7),
                                  unsigned(U16(l, 11)));
            return true;
        case OP_CONCAT_N:
            Head(l), std::fprintf(o, " n=%u\n", U8(l, 1));
            return true;
        case OP_PUSH_BUILTIN:
        case OP_CALL0_BUILTIN:
        case OP_CALL1_BUILTIN:
        case OP_CALL2_BUILTIN:
        case OP_CALL3_BUILTIN:
        case OP_CALL4_BUILTIN:
        case OP_CALL5_BUILTIN:
            Head(l), std::fprintf(o, " mod:%d fn:%d -> %s\n", int(U8(l, 1)), int(U8(l, 2)),
                                  BuiltinMemberName(U8(l, 1), U8(l, 2)));
            return true;
        case OP_TRY_BEGIN:
            Head(l), std::fprintf(o, " catch=%u catch-slot=%u finally=%u\n", unsigned(U16(l, 1)),
                                  U8(l, 3), unsigned(U16(l, 4)));
            return true;
        case OP_TRY_LEAVE:
            Head(l), std::fprintf(o, " kind=%u levels=%u target=%u\n", U8(l, 1), U8(l, 2),
                                  unsigned(U16(l, 3)));
            return true;
        case OP_FOREACH:
            Head(l), std::fprintf(o, " slot1=%u slot2=%u iterable=%u index=%u end=%u\n", U8(l, 1),
                                  U8(l, 2), U8(l, 3), U8(l, 4), unsigned(U16(l, 5)));
            return true;
        case OP_ITER_BEGIN:
            Head(l), std::fprintf(o, " slot=%u end-slot=%u exit=%u\n", U8(l, 1), U8(l, 2),
                                  unsigned(U16(l, 3)));
            return true;
        case OP_ITER_NEXT:
            Head(l), std::fprintf(o, " slot=%u end-slot=%u body=%u\n", U8(l, 1), U8(l, 2),
                                  unsigned(U16(l, 3)));
            return true;
        case OP_BUILD_OBJECT:
            Head(l), std::fprintf(o, " count=%u\n", unsigned(U16(l, 1)));
            return true;
        case OP_BUILD_ARRAY: {
            uint16_t mask = U16(l, 3);
            Head(l);
            if (mask == 0) {
                std::fprintf(o, " count=%u\n", unsigned(U16(l, 1)));
            } else {
                std::fprintf(o, " count=%u  elem=%s\n", unsigned(U16(l, 1)), ElementKindName(mask));
            }
            return true;
        }
        case OP_IMM8:
            Head(l), std::fprintf(o, " %d\n", int(I8(l, 1)));
            return true;
        case OP_IMM16:
            Head(l), std::fprintf(o, " %d\n", int(int16_t(U16(l, 1))));
            return true;
        case OP_IMM32:
            Head(l), std::fprintf(o, " %d\n", ReadI32(l.p + 1));
            return true;
        case OP_LINE:
            Head(l), std::fprintf(o, " line=%u\n", unsigned(U16(l, 1)));
            return true;
        case OP_BREAKPOINT:
            Head(l), std::fprintf(o, " code=%u\n", unsigned(U16(l, 1)));
            return true;
        default:
            return false;
    }
}

void PrintLine(const Line& l) {
    switch (l.p[0]) {
        case OP_JUMP_TABLE:
            return PrintJumpTable(l);
        case OP_FN_CAPTURE:
            return PrintCapture(l);
        case OP_EXPORT:
            return PrintExport(l);
        case OP_FUNCNAME:
        case OP_FILENAME:
            return PrintNameMarker(l);
        case OP_IMM_CHAR:
            return PrintImmChar(l);
        case OP_JUMP_IF_FALSE:
        case OP_JUMP_IF_TRUE:
        case OP_JUMP:
        case OP_LOOP:
            return PrintJump(l);
        case OP_CMP_JUMP_LL:
        case OP_CMP_JUMP_LC:
        case OP_CMP_JUMP_LC32:
            return PrintCompareJump(l);
        default:
            break;
    }
    if (OPCODE_INFO[l.p[0]].flags & OPF_HOST) return PrintHostCall(l);
    if (PrintAnnotated(l) || PrintSlots(l) || PrintElementArith(l) || PrintMembers(l) ||
        PrintControl(l)) {
        return;
    }
    Head(l);
    std::fputc('\n', l.out);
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
    if (ip < 0 || chunk->code == nullptr || uint32_t(ip) >= chunk->length) {
        if (stream) {
            std::fprintf(stream, "[%04d] <bad-ip> (chunk %p, code %p, len %u)\n", ip,
                         static_cast<const void*>(chunk), static_cast<const void*>(chunk->code),
                         chunk->length);
        }
        return int(chunk->length);
    }
    uint32_t n = InstructionLength(chunk->code, chunk->length, uint32_t(ip));
    if (n == 0 || uint64_t(ip) + n > chunk->length) {
        if (stream) {
            PrintIndent(stream, options->indent);
            std::fprintf(stream, "[%04d] <truncated or unknown opcode 0x%02X>\n", ip,
                         unsigned(chunk->code[ip]));
        }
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
    int end = (limit < 0 || uint32_t(limit) > chunk->length) ? int(chunk->length) : limit;
    int offset = 0;
    while (offset < end) {
        int next = DisassembleInstruction(chunk, offset, stream, options);
        if (next <= offset) break;
        offset = next;
    }
}

void DisassembleAround(const Chunk* chunk, int ip, int n) {
    if (chunk == nullptr || chunk->code == nullptr || chunk->length == 0 || n <= 0) return;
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
        start = ip;
    } else if (seen >= before) {
        start = ring[seen % before];
    }
    if (start >= length) return;
    int endedAfter = 0;
    offset = start;
    for (;;) {
        std::fputs(offset == ip ? ">> " : "   ", stdout);
        int next = DisassembleInstruction(chunk, offset, stdout, &DISASM_DEFAULTS);
        if (next > ip) endedAfter++;
        if (next <= offset || next >= length || endedAfter >= before) break;
        offset = next;
    }
}

const char* BuiltinMemberName(int module, int member) {
    static char buffer[NAME_BUFFER_SIZE];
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
