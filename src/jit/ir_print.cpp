// The listing of an IR stream, as the debugger's "dis ir" shows it.  The
// printer decodes every operation by hand and checks its own reading against
// JIT_OP_TABLE after each instruction, so a table and a listing that disagree
// show up in the listing itself.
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

// Argument registers of a call form, "r%u" joined by ", ".
void PrintArgRegs(IrReader& r, unsigned n, FILE* out) {
    for (unsigned i = 0; i < n; i++) std::fprintf(out, i ? ", r%u" : "r%u", r.U8());
}

// The builtin and host call forms: kinds come before the registers.
void PrintKindedCall(IrReader& r, uint8_t op, FILE* out) {
    const unsigned dst = r.U8(), n = r.U8(), ret = r.U8();
    uint8_t kinds[256];
    for (unsigned i = 0; i < n; i++) kinds[i] = r.U8();
    std::fprintf(out, " r%u = %s(", dst, op == JIT_CALL_GENERIC ? "builtin" : "host");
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

// Operands of one instruction, after its line head.
void PrintOperands(IrReader& r, uint8_t op, FILE* out) {
    unsigned a, b, c, d, e, f;
    switch (op) {
        case JIT_NOP:
        case JIT_RET_NIL:
        case JIT_QUANTUM:
            std::fputs("\n", out);
            return;
        case JIT_IMM8:
            a = r.U8();
            std::fprintf(out, " r%u, %d\n", a, int(int8_t(r.U8())));
            return;
        case JIT_IMM:
            a = r.U8();
            std::fprintf(out, " r%u, %lld\n", a, (long long)r.U64());
            return;
        case JIT_FIMM: {
            a = r.U8();
            const uint64_t bits = r.U64();
            double v;
            std::memcpy(&v, &bits, sizeof v);
            std::fprintf(out, " r%u, %g\n", a, v);
            return;
        }
        case JIT_MOV:
        case JIT_FMOV:
        case JIT_NEG_I:
        case JIT_NEG_F:
        case JIT_I2F:
        case JIT_F2I:
        case JIT_LEN:
        case JIT_BOUNDS_CHECK:
            a = r.U8(), b = r.U8();
            std::fprintf(out, " r%u, r%u\n", a, b);
            return;
        case JIT_BOUNDS_CHECKC:
            a = r.U8(), b = r.U8();
            std::fprintf(out, " r%u, #%u\n", a, b);
            return;
        case JIT_ARITH_II:
        case JIT_ARITH_FF: {
            a = r.U8();
            const int sub = int8_t(r.U8());
            b = r.U8(), c = r.U8();
            std::fprintf(out, " r%u, %s, r%u, r%u\n", a, SubName(JitArithOpName(sub)), b, c);
            return;
        }
        case JIT_ARITH_IMM8: {
            a = r.U8();
            const int sub = int8_t(r.U8());
            b = r.U8();
            const int k = int8_t(r.U8());
            std::fprintf(out, " r%u, %s, r%u, %d\n", a, SubName(JitArithOpName(sub)), b, k);
            return;
        }
        case JIT_MULHI:
            a = r.U8(), b = r.U8(), c = r.U8();
            std::fprintf(out, " r%u, mulhi(r%u, r%u)\n", a, b, c);
            return;
        case JIT_FMA:
        case JIT_FFMA:
            a = r.U8(), b = r.U8(), c = r.U8(), d = r.U8();
            std::fprintf(out, " r%u, r%u*r%u+r%u\n", a, b, c, d);
            return;
        case JIT_CMP_JUMP:
        case JIT_FCMP_JUMP:
        case JIT_CMP_LOOP: {
            a = r.U8(), b = r.U8();
            const int sub = int8_t(r.U8());
            const unsigned dist = r.U16();
            const bool back = op == JIT_CMP_LOOP;
            const unsigned target = back ? r.pos - dist : r.pos + dist;
            std::fprintf(out, back ? " r%u, r%u, %s, -%u  -%04x\n" : " r%u, r%u, %s, +%u  -%04x\n",
                         a, b, SubName(JitCmpOpName(sub)), dist, target);
            return;
        }
        case JIT_JUMP:
        case JIT_LOOP: {
            const unsigned dist = r.U16();
            if (op == JIT_JUMP)
                std::fprintf(out, " +%u  -%04x\n", dist, r.pos + dist);
            else
                std::fprintf(out, " -%u  -%04x\n", dist, r.pos - dist);
            return;
        }
        case JIT_LOAD_ARR:
        case JIT_LOAD_IARR:
        case JIT_LOAD_STR:
            a = r.U8(), b = r.U8(), c = r.U8();
            std::fprintf(out, " r%u, r%u[r%u]\n", a, b, c);
            return;
        case JIT_LOAD_ARRC:
        case JIT_LOAD_IARRC:
        case JIT_LOAD_STRC:
            a = r.U8(), b = r.U8(), c = r.U8();
            std::fprintf(out, " r%u, r%u[#%u]\n", a, b, c);
            return;
        case JIT_STORE_ARR:
        case JIT_STORE_CARR:
        case JIT_STORE_BARR:
        case JIT_STORE_STR:
            a = r.U8(), b = r.U8(), c = r.U8();
            std::fprintf(out, " r%u[r%u] = r%u\n", a, b, c);
            return;
        case JIT_STORE_ARRC:
        case JIT_STORE_CARRC:
        case JIT_STORE_BARRC:
        case JIT_STORE_STRC:
            a = r.U8(), b = r.U8(), c = r.U8();
            std::fprintf(out, " r%u[#%u] = r%u\n", a, b, c);
            return;
        case JIT_LOAD_FARR:
        case JIT_LOAD_FARRC:
            a = r.U8(), b = r.U8(), c = r.U8();
            std::fprintf(out, op == JIT_LOAD_FARR ? " fr%u, r%u[r%u]\n" : " fr%u, r%u[#%u]\n", a, b,
                         c);
            return;
        case JIT_STORE_FARR:
        case JIT_STORE_FARRC:
            a = r.U8(), b = r.U8(), c = r.U8();
            std::fprintf(out, op == JIT_STORE_FARR ? " r%u[r%u] = fr%u\n" : " r%u[#%u] = fr%u\n", a,
                         b, c);
            return;
        case JIT_RET:
            std::fprintf(out, " r%u\n", r.U8());
            return;
        case JIT_CALL_BUILTIN:
        case JIT_CALL_BUILTIN_I:
            a = r.U8(), b = r.U8(), c = r.U8();
            std::fprintf(out, " r%u, r%u, #%u\n", a, b, c);
            return;
        case JIT_CALL_BUILTIN2:
            a = r.U8(), b = r.U8(), c = r.U8(), d = r.U8();
            std::fprintf(out, " r%u, r%u, r%u, #%u\n", a, b, c, d);
            return;
        case JIT_HELPER2:
            a = r.U8(), b = r.U8(), c = r.U8(), d = r.U8();
            std::fprintf(out, " r%u = hlp#%u(r%u, r%u)\n", a, d, b, c);
            return;
        case JIT_HELPER3:
            a = r.U8(), b = r.U8(), c = r.U8(), d = r.U8(), e = r.U8();
            std::fprintf(out, " r%u = hlp#%u(r%u, r%u, r%u)\n", a, e, b, c, d);
            return;
        case JIT_HELPER4:
            a = r.U8(), b = r.U8(), c = r.U8(), d = r.U8(), e = r.U8(), f = r.U8();
            std::fprintf(out, " r%u = hlp#%u(r%u, r%u, r%u, r%u)\n", a, f, b, c, d, e);
            return;
        case JIT_MEM_READF:
            a = r.U8(), b = r.U8(), c = r.U8(), d = r.U8();
            std::fprintf(out, " f%u = readf(r%u, r%u, w%u)\n", a, b, c, d);
            return;
        case JIT_MEM_WRITEF:
            a = r.U8(), b = r.U8(), c = r.U8(), d = r.U8(), e = r.U8();
            std::fprintf(out, " r%u = writef(r%u, r%u, f%u, w%u)\n", a, b, c, d, e);
            return;
        case JIT_LOAD_THIS_I:
        case JIT_LOAD_THIS_F:
        case JIT_LOAD_THIS_OBJ:
            a = r.U8();
            std::fprintf(out, " %c%u, this.<%016llx>\n", op == JIT_LOAD_THIS_F ? 'f' : 'r', a,
                         (unsigned long long)r.U64());
            return;
        case JIT_STORE_THIS: {
            a = r.U8(), b = r.U8();
            const unsigned long long h = r.U64();
            std::fprintf(out, " this.<%016llx> = tag%u(r%u)\n", h, b, a);
            return;
        }
        case JIT_STORE_THIS_F:
        case JIT_STORE_THIS_BOX: {
            a = r.U8();
            const unsigned long long h = r.U64();
            std::fprintf(out, " this.<%016llx> = %c%u\n", h, op == JIT_STORE_THIS_F ? 'f' : 'r', a);
            return;
        }
        case JIT_LOAD_OBJ_I:
        case JIT_LOAD_OBJ_F:
        case JIT_LOAD_OBJ_OBJ: {
            a = r.U8(), b = r.U8();
            const unsigned long long cls = r.U64(), field = r.U64();
            std::fprintf(out, " %c%u, r%u.<class %016llx>.<%016llx>\n",
                         op == JIT_LOAD_OBJ_F ? 'f' : 'r', a, b, cls, field);
            return;
        }
        case JIT_STORE_OBJ: {
            a = r.U8(), b = r.U8(), c = r.U8();
            const unsigned long long cls = r.U64(), field = r.U64();
            std::fprintf(out, " r%u.<class %016llx>.<%016llx> = tag%u(r%u)\n", a, cls, field, c, b);
            return;
        }
        case JIT_STORE_OBJ_F:
        case JIT_STORE_OBJ_BOX: {
            a = r.U8(), b = r.U8();
            const unsigned long long cls = r.U64(), field = r.U64();
            std::fprintf(out, " r%u.<class %016llx>.<%016llx> = %c%u\n", a, cls, field,
                         op == JIT_STORE_OBJ_F ? 'f' : 'r', b);
            return;
        }
        case JIT_NEW:
            a = r.U8();
            std::fprintf(out, " r%u = new <class %016llx>\n", a, (unsigned long long)r.U64());
            return;
        case JIT_CALL:
        case JIT_THISCALL: {
            a = r.U8(), b = r.U8();
            std::fprintf(out, " r%u = %s(", a, op == JIT_CALL ? "call" : "this.call");
            PrintArgRegs(r, b, out);
            const unsigned long long h = r.U64();
            const unsigned tail = r.U8();
            std::fprintf(out, ") hash=0x%016llx%s\n", h, tail ? " [tail]" : "");
            return;
        }
        case JIT_CALL_GENERIC:
        case JIT_CALL_HOST:
            PrintKindedCall(r, op, out);
            return;
        case JIT_SCALL:
        case JIT_SUPERCALL: {
            a = r.U8(), b = r.U8();
            std::fprintf(out, " r%u = %s(", a, op == JIT_SCALL ? "static.call" : "super.call");
            PrintArgRegs(r, b, out);
            const unsigned hashBytes = op == JIT_SCALL ? 16 : 8;
            for (unsigned i = 0; i < hashBytes; i++) r.U8();
            std::fprintf(out, ") +%u hash bytes\n", hashBytes);
            return;
        }
        case JIT_OBJCALL:
            a = r.U8(), b = r.U8(), c = r.U8();
            std::fprintf(out, " r%u = r%u.method(", a, b);
            PrintArgRegs(r, c, out);
            for (int i = 0; i < 16; i++) r.U8();
            std::fputs(") +16 hash bytes\n", out);
            return;
        case JIT_BLOCK_LD:
            a = r.U8(), b = r.U8(), c = r.U8(), d = r.U8();
            std::fprintf(out, " r%u = block r%u[r%u]  width=%u\n", a, b, c, d);
            return;
        case JIT_BLOCK_ST:
            a = r.U8(), b = r.U8(), c = r.U8(), d = r.U8();
            std::fprintf(out, " block r%u[r%u] = r%u  width=%u\n", a, b, c, d);
            return;
        case JIT_BLK_HOIST:
            a = r.U8(), b = r.U8(), c = r.U8(), d = r.U8();
            std::fprintf(out, " hoist blk r%u -> ptr r%u, len r%u  width=%u\n", c, a, b, d);
            return;
        case JIT_BLOCK_LDH:
            a = r.U8(), b = r.U8(), c = r.U8(), d = r.U8(), e = r.U8(), f = r.U8();
            std::fprintf(out, " r%u = block r%u[r%u]  ptr=r%u len=r%u width=%u\n", a, b, e, c, d,
                         f);
            return;
        case JIT_BLOCK_STH:
            a = r.U8(), b = r.U8(), c = r.U8(), d = r.U8(), e = r.U8(), f = r.U8();
            std::fprintf(out, " block r%u[r%u] = r%u  ptr=r%u len=r%u width=%u\n", a, d, e, b, c,
                         f);
            return;
        case JIT_CONST:
            a = r.U8();
            std::fprintf(out, " r%u = const[%u]  (chunk pool Object*)\n", a, unsigned(r.U16()));
            return;
        default:
            std::fputs("\n", out);
            return;
    }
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
