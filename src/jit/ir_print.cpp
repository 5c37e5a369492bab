// The listing of an IR stream, as the debugger's "dis ir" shows it.  Each
// operation's row gives the operands to read and the text to show them in;
// the call forms, whose length their count byte decides, are read by hand.
// After each instruction the printer checks how far it read against
// JitIrInstructionLength, so a reading that drifts from the table shows up in
// the listing itself.
#include <cstring>

#include "jit/ir.h"

namespace pelkor {

namespace {

// Reads operand bytes; bytes past the end read as 0, so a cut stream lists
// without reading outside it.
struct IrReader {
    const uint8_t* ir;
    uint32_t length;
    uint32_t pos;

    uint8_t U8() {
        const uint8_t b = pos < length ? ir[pos] : 0;
        pos++;
        return b;
    }
    uint16_t U16() {
        const uint16_t lo = U8();
        return uint16_t(lo | (U8() << 8));
    }
    uint32_t U32() {
        uint32_t v = 0;
        for (int i = 0; i < 4; i++) v |= uint32_t(U8()) << (8 * i);
        return v;
    }
    uint64_t U64() {
        const uint64_t lo = U32();
        return lo | uint64_t(U32()) << 32;
    }
};

const char* SubName(const char* name) { return name ? name : "?"; }

// The listing text of each operation, from its row.
constexpr const char* kListing[JIT_OP_COUNT] = {
#define PELKOR_JIT_OP_LISTING(name, a, b, c, d, e, f, flag, roles, listing) listing,
    PELKOR_JIT_OPS(PELKOR_JIT_OP_LISTING)
#undef PELKOR_JIT_OP_LISTING
};

// Argument registers of a call form, "r%u" joined by ", ".
void PrintArgRegs(IrReader& r, unsigned n, FILE* out) {
    for (unsigned i = 0; i < n; i++) std::fprintf(out, i ? ", r%u" : "r%u", r.U8());
}

// The builtin and host call forms: kinds come before the registers.
void PrintKindedCall(IrReader& r, uint8_t op, FILE* out) {
    const unsigned dst = r.U8(), n = r.U8(), ret = r.U8();
    uint8_t kinds[256];
    for (unsigned i = 0; i < n; i++) kinds[i] = r.U8();
    std::fprintf(out, " r%u = %s(", dst, kListing[op]);
    for (unsigned i = 0; i < n; i++)
        std::fprintf(out, i ? ", r%u:k%u" : "r%u:k%u", r.U8(), kinds[i]);
    if (op == JIT_CALL_GENERIC) {
        const unsigned mod = r.U8(), fn = r.U8();
        std::fprintf(out, ") mod=%u fn=%u ret=%u\n", mod, fn, ret);
    } else {
        const unsigned mod = r.U32(), fn = r.U32();
        std::fprintf(out, ") mod=%08x fn=%08x ret=%u\n", mod, fn, ret);
    }
}

// The variable-length call forms, whose layout their count byte decides.
void PrintCall(IrReader& r, uint8_t op, FILE* out) {
    if (op == JIT_CALL_GENERIC || op == JIT_CALL_HOST) {
        PrintKindedCall(r, op, out);
        return;
    }
    const unsigned dst = r.U8();
    if (op == JIT_OBJCALL) {
        const unsigned receiver = r.U8();
        std::fprintf(out, " r%u = r%u.%s(", dst, receiver, kListing[op]);
    } else {
        std::fprintf(out, " r%u = %s(", dst, kListing[op]);
    }
    PrintArgRegs(r, r.U8(), out);
    if (op == JIT_CALL || op == JIT_THISCALL) {
        const unsigned long long h = r.U64();
        const unsigned tail = r.U8();
        std::fprintf(out, ") hash=0x%016llx%s\n", h, tail ? " [tail]" : "");
        return;
    }
    const unsigned hashBytes = op == JIT_SUPERCALL ? 8 : 16;
    for (unsigned i = 0; i < hashBytes; i++) r.U8();
    std::fprintf(out, ") +%u hash bytes\n", hashBytes);
}

// One {N} or {Nm} of a listing text: operand N of the instruction, whose
// operands (in stream order) are value[] of the given kinds, ending at end.
void PrintOperand(const uint64_t* value, const uint8_t* kinds, int n, char shape, uint32_t end,
                  FILE* out) {
    const uint64_t v = value[n];
    switch (shape) {
        case 'a':
            std::fputs(SubName(JitArithOpName(int8_t(v))), out);
            return;
        case 'c':
            std::fputs(SubName(JitCmpOpName(int8_t(v))), out);
            return;
        case 'x':
            std::fprintf(out, "%016llx", (unsigned long long)v);
            return;
        case 'g': {
            double d;
            std::memcpy(&d, &v, sizeof d);
            std::fprintf(out, "%g", d);
            return;
        }
        case '+':
            std::fprintf(out, "+%u  -%04x", unsigned(v), unsigned(end + v));
            return;
        case '-':
            std::fprintf(out, "-%u  -%04x", unsigned(v), unsigned(end - v));
            return;
        case 'w':
            std::fprintf(out, "%u", unsigned(v | value[n + 1] << 8));
            return;
        default:
            break;
    }
    if (kinds[n] == JOK_IMM8)
        std::fprintf(out, "%d", int(int8_t(v)));
    else if (kinds[n] == JOK_IMM64)
        std::fprintf(out, "%lld", (long long)v);
    else
        std::fprintf(out, "%u", unsigned(v));
}

// Operands of one instruction, after its line head: the row's kinds say what
// to read, its listing text how to show it.
void PrintOperands(IrReader& r, uint8_t op, FILE* out) {
    const uint8_t* kinds = JIT_OP_TABLE[op];
    if (kinds[JIT_OP_FLAG_BYTE] & JIT_OPF_VARIABLE) {
        PrintCall(r, op, out);
        return;
    }
    uint64_t value[6] = {};
    for (int k = 0; k < 6 && kinds[k] != JOK_NONE; k++) {
        const uint8_t size = JIT_OPERAND_SIZE[kinds[k] & 7];
        value[k] = size == 8 ? r.U64() : size == 2 ? r.U16() : r.U8();
    }
    for (const char* t = kListing[op]; *t; t++) {
        if (*t != '{') {
            std::fputc(*t, out);
            continue;
        }
        const int n = t[1] - '0';
        const char shape = t[2] == '}' ? 0 : t[2];
        PrintOperand(value, kinds, n, shape, r.pos, out);
        t += shape ? 3 : 2;
    }
    std::fputc('\n', out);
}

}  // namespace

void PrintJitIr(const uint8_t* ir, uint32_t length, uint32_t registerCount, FILE* out,
                const char* prefix) {
    if (!ir || length == 0 || !out) return;
    if (!prefix) prefix = "";
    std::fprintf(out, "%s── JIT IR  (regs=%u  ir_bytes=%u) ──\n", prefix, registerCount, length);
    IrReader r{ir, length, 0};
    while (r.pos < length) {
        const uint32_t at = r.pos;
        const uint8_t op = r.U8();
        const char* name = JitOpName(op);
        std::fprintf(out, "%s  %04x  %-14s", prefix, at, name ? name : "?");
        if (op > JIT_LAST_OP) {
            std::fprintf(out, " <unknown op %u>\n", op);
            return;
        }
        const uint32_t operandStart = r.pos;
        PrintOperands(r, op, out);
        const int32_t expected = JitIrInstructionLength(op, ir, operandStart, length);
        const uint32_t decoded = r.pos - operandStart;
        if (expected >= 0 && uint32_t(expected) != decoded) {
            std::fprintf(out,
                         "%s  !! disasm/JIT_OP_TABLE size mismatch on %s (decoded %u operand "
                         "bytes, table says %d)\n",
                         prefix, name, decoded, expected);
        }
    }
}

}  // namespace pelkor
