// The opcode table as data, the opcode names and the instruction-length and
// stack-effect functions that every bytecode walker uses.  The operand formats
// are checked here, when this file compiles, against the lengths of their rows.
#include "bytecode/opcodes.h"

#include <cstdio>

namespace pelkor {

namespace {

// The operand constructors of the table's OPERANDS column, one per kind.
constexpr Operand Make(OperandKind kind, int at, const char* text) {
    // The cast keeps an offset modulo 256. Row lengths are uint8_t too, so an offset that fits its
    // row is not cut.
    return {kind, uint8_t(at), text};
}
constexpr Operand Slot(int at, const char* text) { return Make(OPK_SLOT, at, text); }
constexpr Operand OptionalSlot(int at, const char* text) {
    return Make(OPK_OPTIONAL_SLOT, at, text);
}
constexpr Operand Index(int at, const char* text) { return Make(OPK_INDEX, at, text); }
constexpr Operand U8(int at, const char* text) { return Make(OPK_U8, at, text); }
constexpr Operand Argc(int at, const char* text) { return Make(OPK_ARGC, at, text); }
constexpr Operand Pieces(int at, const char* text) { return Make(OPK_PIECES, at, text); }
constexpr Operand Operator(int at, const char* text) { return Make(OPK_OPERATOR, at, text); }
constexpr Operand Comparison(int at, const char* text) { return Make(OPK_COMPARISON, at, text); }
constexpr Operand I8(int at, const char* text) { return Make(OPK_I8, at, text); }
constexpr Operand Module(int at, const char* text) { return Make(OPK_MODULE, at, text); }
constexpr Operand Member(int at, const char* text) { return Make(OPK_MEMBER, at, text); }
constexpr Operand BuiltinFn(int at, const char* text) { return Make(OPK_BUILTIN_FN, at, text); }
constexpr Operand KeptOp(int at, const char* text) { return Make(OPK_OPCODE, at, text); }
constexpr Operand I16(int at, const char* text) { return Make(OPK_I16, at, text); }
constexpr Operand U16(int at, const char* text) { return Make(OPK_U16, at, text); }
constexpr Operand Count(int at, const char* text) { return Make(OPK_COUNT, at, text); }
constexpr Operand Pairs(int at, const char* text) { return Make(OPK_PAIRS, at, text); }
constexpr Operand ElementMask(int at, const char* text) { return Make(OPK_ELEMENT_MASK, at, text); }
constexpr Operand Const(int at, const char* text) { return Make(OPK_CONSTANT, at, text); }
constexpr Operand Name(int at, const char* text) { return Make(OPK_NAME, at, text); }
constexpr Operand Function(int at, const char* text) { return Make(OPK_FUNCTION, at, text); }
constexpr Operand Jump(int at, const char* text) { return Make(OPK_JUMP, at, text); }
constexpr Operand Loop(int at, const char* text) { return Make(OPK_LOOP, at, text); }
constexpr Operand Branch(int at, const char* text) { return Make(OPK_BRANCH, at, text); }
constexpr Operand Target(int at, const char* text) { return Make(OPK_TARGET, at, text); }
constexpr Operand I32(int at, const char* text) { return Make(OPK_I32, at, text); }
constexpr Operand U32(int at, const char* text) { return Make(OPK_U32, at, text); }
constexpr Operand CodePoint(int at, const char* text) { return Make(OPK_CODE_POINT, at, text); }
constexpr Operand TypeWord(int at, const char* text) { return Make(OPK_TYPE_WORD, at, text); }
constexpr Operand Host(int at, const char* text) { return Make(OPK_HOST, at, text); }
// The text is empty because TextFits refuses any other for this kind; at is the offset of the
// constant operand whose value is shown.
constexpr Operand Annotation(int at) { return Make(OPK_ANNOTATION, at, ""); }

template <typename... Operands>
constexpr OperandFormat Format(Operands... operands) {
    // The count comes from the number of arguments, so it cannot differ from the entries given.
    // More than MAX_OPERANDS arguments do not compile.
    return {uint8_t(sizeof...(operands)), {operands...}};
}

constexpr bool IsCount(OperandKind kind) {
    return kind == OPK_ARGC || kind == OPK_PIECES || kind == OPK_COUNT || kind == OPK_PAIRS;
}

// Gives the first match, or nullptr when there is none. For counts the first is the only one,
// since FormatIsSound allows at most one.
constexpr const Operand* FindOperand(const OperandFormat& f, bool (*match)(OperandKind)) {
    for (int k = 0; k < f.count; k++) {
        if (match(f.operands[k].kind)) return &f.operands[k];
    }
    return nullptr;
}

// 0 can stand for "no count" because offset 0 is the opcode byte.
constexpr uint8_t CountAt(const OperandFormat& f) {
    const Operand* count = FindOperand(f, IsCount);
    return count ? count->at : 0;
}

// OPK_U8 is a filler for rows without a count; InstructionPops tests countAt before it looks at
// the kind.
constexpr OperandKind CountKind(const OperandFormat& f) {
    const Operand* count = FindOperand(f, IsCount);
    return count ? count->kind : OPK_U8;
}

constexpr uint8_t HostFlag(const OperandFormat& f) {
    return FindOperand(f, [](OperandKind kind) { return kind == OPK_HOST; }) ? OPF_HOST : 0;
}

}  // namespace

// Each row brings its operands in parentheses, so "Format operands" expands to a call, with no
// arguments for "()". This array must come before OPCODE_INFO, whose entries are computed from it.
constexpr OperandFormat OPCODE_OPERANDS[OPCODE_COUNT] = {
#define PELKOR_OPCODE_OPERANDS(name, length, lenAt, lenEach, pops, pushes, flags, effect, \
                               operands)                                                  \
    Format operands,
    PELKOR_OPCODES(PELKOR_OPCODE_OPERANDS)
#undef PELKOR_OPCODE_OPERANDS
};

// The initialisers are matched to OpcodeInfo by position and must follow its field order, not the
// column order of the rows.
constexpr OpcodeInfo OPCODE_INFO[OPCODE_COUNT] = {
#define PELKOR_OPCODE_INFO(name, length, lenAt, lenEach, pops, pushes, flags, effect, operands) \
    {#name,                                                                                     \
     effect,                                                                                    \
     length,                                                                                    \
     lenAt,                                                                                     \
     lenEach,                                                                                   \
     pops,                                                                                      \
     pushes,                                                                                    \
     CountAt(OPCODE_OPERANDS[OP_##name]),                                                       \
     CountKind(OPCODE_OPERANDS[OP_##name]),                                                     \
     uint8_t((flags) | HostFlag(OPCODE_OPERANDS[OP_##name]))},
    PELKOR_OPCODES(PELKOR_OPCODE_INFO)
#undef PELKOR_OPCODE_INFO
};

namespace {

// --- the formats, checked against their rows while this file compiles ---

constexpr bool HasOperandAt(const OperandFormat& f, OperandKind kind, int at) {
    for (int k = 0; k < f.count; k++) {
        if (f.operands[k].kind == kind && f.operands[k].at == at) return true;
    }
    return false;
}

constexpr bool NamesConstantAt(const OperandFormat& f, int at) {
    return HasOperandAt(f, OPK_CONSTANT, at) || HasOperandAt(f, OPK_NAME, at) ||
           HasOperandAt(f, OPK_FUNCTION, at);
}

// A kind listed here may be shown by %s. Those whose number is also of use are named again in
// TextFits.
constexpr bool HasText(OperandKind kind) {
    switch (kind) {
        case OPK_CONSTANT:
        case OPK_NAME:
        case OPK_FUNCTION:
        case OPK_OPERATOR:
        case OPK_COMPARISON:
        case OPK_MEMBER:
        case OPK_BUILTIN_FN:
        case OPK_CODE_POINT:
        case OPK_ELEMENT_MASK:
        case OPK_HOST:
        case OPK_OPCODE:  // the kept instruction's name
            return true;
        default:
            return false;
    }
}

// OPK_TARGET stays out: it is an absolute offset and is listed by %u, not by %t.
constexpr bool IsRelativeJump(OperandKind kind) {
    return kind == OPK_JUMP || kind == OPK_LOOP || kind == OPK_BRANCH;
}

// Every conversion of the text is one the operand's kind has.
constexpr bool TextFits(const Operand& o) {
    if (o.text == nullptr) return false;
    if (o.kind == OPK_ANNOTATION) return o.text[0] == '\0';
    for (const char* t = o.text; *t != '\0'; t++) {
        if (*t != '%') continue;
        // A '%' at the end of the text steps onto the terminator, which matches no case, so the
        // function returns false before the loop could run past the end.
        t++;
        bool fits = false;
        switch (*t) {
            case 'u':
            case 'd':
            case 'X':
                fits = !HasText(o.kind) || o.kind == OPK_CONSTANT || o.kind == OPK_NAME ||
                       o.kind == OPK_FUNCTION || o.kind == OPK_MEMBER || o.kind == OPK_BUILTIN_FN;
                break;
            case 's':
                fits = HasText(o.kind);
                break;
            case 'q':
                fits = o.kind == OPK_NAME;
                break;
            case 't':
                fits = IsRelativeJump(o.kind);
                break;
            default:
                break;
        }
        if (!fits) return false;
    }
    return true;
}

// The operands cover every byte after the opcode exactly once (for the variable
// forms up to the repeat count, which is a plain u8), each text fits its kind,
// annotations show a constant operand, builtin members follow their module and
// at most one operand counts stack values.
constexpr bool FormatIsSound(const OpcodeInfo& info, const OperandFormat& f) {
    // One past the last byte the operands must cover. JUMP_TABLE has its count at 9, so end is 10
    // and the targets behind it are left to the walkers; a fixed row ends at its length.
    int end = info.lenAt != 0 ? info.lenAt + 1 : info.length;
    bool covered[256] = {};
    int counts = 0;
    for (int k = 0; k < f.count; k++) {
        const Operand& o = f.operands[k];
        int width = OperandWidth(o.kind);
        if (!TextFits(o)) return false;
        // An annotation covers no bytes, so it skips the coverage test, but it must point at a
        // constant operand of the same row.
        if (width == 0) {
            if (!NamesConstantAt(f, o.at)) return false;
            continue;
        }
        // Offset 0 is the opcode. The upper bound also keeps the index into covered within the
        // array.
        if (o.at < 1 || o.at + width > end) return false;
        for (int b = o.at; b < o.at + width; b++) {
            if (covered[b]) return false;
            covered[b] = true;
        }
        if ((o.kind == OPK_MEMBER || o.kind == OPK_BUILTIN_FN) &&
            !HasOperandAt(f, OPK_MODULE, o.at - 1)) {
            return false;
        }
        if (IsCount(o.kind)) counts++;
    }
    // The loop above refused overlaps and overruns; this one finds gaps, so together each byte
    // belongs to exactly one operand.
    for (int b = 1; b < end; b++) {
        if (!covered[b]) return false;
    }
    if (info.lenAt != 0 && !HasOperandAt(f, OPK_U8, info.lenAt)) return false;
    return counts <= 1;
}

// The first opcode whose format does not fit its row; OPCODE_COUNT when all do.
constexpr int FirstUnsoundFormat() {
    // Returning the opcode rather than a bool lets a maintainer evaluate the function to find the
    // row that breaks the assert below.
    for (int op = 0; op < OPCODE_COUNT; op++) {
        if (!FormatIsSound(OPCODE_INFO[op], OPCODE_OPERANDS[op])) return op;
    }
    return OPCODE_COUNT;
}

static_assert(FirstUnsoundFormat() == OPCODE_COUNT, "an operand format does not fit its row");

}  // namespace

const char* OpcodeName(int opcode) {
    // The parameter is an int, so a negative number must be refused here as well as one past the
    // table.
    if (opcode >= 0 && opcode < OPCODE_COUNT) return OPCODE_INFO[opcode].name;
    std::printf("unknown %d\n", opcode);
    return "UNKNOWN_OP";
}

uint32_t InstructionLength(const uint8_t* code, uint32_t length, uint32_t ip) {
    // 0 means "cannot be decoded". A walker must stop on it, as LinkOwnCode does, or it would stay
    // at the same ip for ever.
    if (code == nullptr || ip >= length) return 0;
    uint8_t op = code[ip];
    if (op >= OPCODE_COUNT) return 0;
    const OpcodeInfo& info = OPCODE_INFO[op];
    if (info.lenAt == 0) return info.length;
    // The count byte is read only once it is known to lie inside the code.
    if (uint64_t(ip) + info.lenAt >= length) return 0;
    // A JUMP_TABLE with 3 cases gives 12 + 2 * 3 = 18. The result may reach past the end of the
    // code, so the caller compares ip plus size with the length.
    return info.length + uint32_t(info.lenEach) * code[ip + info.lenAt];
}

// Adds the row's fixed pops to the count operand, whose kind decides its width and weight. The
// opcode byte is used as an index unchecked, so it must be below OPCODE_COUNT.
int InstructionPops(const uint8_t* code, uint32_t ip) {
    const OpcodeInfo& info = OPCODE_INFO[code[ip]];
    if (info.countAt == 0) return info.pops;
    const uint8_t* count = code + ip + info.countAt;
    switch (info.countKind) {
        case OPK_COUNT:
            return info.pops + ReadU16(count);
        case OPK_PAIRS:
            // Each pair is a key and a value: BUILD_OBJECT with 3 pairs pops 6.
            return info.pops + 2 * ReadU16(count);
        default:
            // OPK_ARGC and OPK_PIECES are single bytes: CALL with argc=2 pops 1 + 2 = 3.
            return info.pops + count[0];
    }
}

int InstructionStackEffect(const uint8_t* code, uint32_t ip) {
    // BUILD_OBJECT with 3 pairs gives 1 - 6 = -5. The net value hides how many values are needed,
    // so an underflow check has to use InstructionPops.
    return OPCODE_INFO[code[ip]].pushes - InstructionPops(code, ip);
}

}  // namespace pelkor
