// The intermediate code of the native code compiler: a flat byte stream per
// function, one JitOp byte followed by its operands, with no header.  This
// header holds the operations with their operand kinds (one list, from which
// the enumeration, JIT_OP_TABLE and the names are made), the sub-operations,
// the argument and result kinds of the builtin call forms, and the three tools
// every reader uses: the instruction length, the listing and the validator.
#pragma once

#include <cstdint>
#include <cstdio>

namespace pelkor {

// How one operand is stored and what it names.
enum JitOperandKind : uint8_t {
    JOK_NONE = 0,   // ends a row of JIT_OP_TABLE
    JOK_REG = 1,    // integer or pointer register
    JOK_FREG = 2,   // float register
    JOK_U8 = 3,     // constant index, count, builtin or helper id, width, store tag
    JOK_SUBOP = 4,  // JitArithOp or JitCmpOp
    JOK_IMM8 = 5,   // signed 8-bit immediate
    JOK_IMM64 = 6,  // 64-bit immediate or name hash, little-endian
    JOK_JUMP = 7,   // 16-bit jump operand, little-endian
};

// Bytes of each operand kind in the stream.
constexpr uint8_t JIT_OPERAND_SIZE[8] = {0, 1, 1, 1, 1, 1, 8, 2};

// Flag byte of a JIT_OP_TABLE row.
enum JitOpFlags : uint8_t {
    JIT_OPF_CALLS = 0x01,         // calls into the runtime or a helper
    JIT_OPF_VARIABLE = 0x02,      // variable-length call form (kind bytes all 0)
    JIT_OPF_KEEPS_FIELDS = 0x04,  // calls nothing, releases nothing and writes no field or
                                  // element: a field's value held in a register stays good
                                  // across it, unless it overwrites that register
    JIT_OPF_DEFINES = 0x08,       // its first operand is written and not read: liveness ends
                                  // the old value there.  The other ops whose first role is
                                  // d are counted as reading it too, which keeps it live
                                  // longer but is safe
    JIT_OPF_STRAIGHT = 0x10,      // its code neither branches out, calls nor leaves the
                                  // function.  The arithmetic rows have no flag: that
                                  // depends on their sub-operation (division has an exit)
    JIT_OPF_ROW = 0x80,           // set on every row
};

// X(name, kind1..kind6, flag, roles, listing): the 79 operations in opcode
// order.  The kinds are the operands in stream order, JOK_NONE after the last.
// Roles has one letter per operand, in stream order: d a register the
// operation writes, u one it reads, o one it reads as the object whose elements
// or fields it reaches (a typed parameter there must be object-like), a one it
// reads whose class its other uses decide (the returned register), - an
// operand that is no register.  Listing is the text after the name in a
// listing line, as it stands except for {N}, operand N in stream order: a
// register, byte or width as an unsigned number, an immediate as a signed one.
// A letter after the number shows it otherwise: {Na} and {Nc} a sub-operation
// by its arithmetic or comparison name ("?" outside the range), {Nx} a 64-bit
// operand in 16 hex digits, {Ng} one as the double of its bits, {N+} and {N-}
// a jump forward or back as its distance and target ("+2  -0010"), {Nw} a byte
// and the next as one 16-bit number, low byte first.  The variable-length call
// forms have no kinds and no roles; their listing is the name of the callee.
// clang-format off
#define PELKOR_JIT_OPS(X) \
    X(NOP,            0, 0, 0, 0, 0, 0, 0x94, "",       "")                                                      \
    X(IMM8,           1, 5, 0, 0, 0, 0, 0x9C, "d-",     " r{0}, {1}")                                            \
    X(IMM,            1, 6, 0, 0, 0, 0, 0x9C, "d-",     " r{0}, {1}")                                            \
    X(FIMM,           2, 6, 0, 0, 0, 0, 0x9C, "d-",     " r{0}, {1g}")                                           \
    X(MOV,            1, 1, 0, 0, 0, 0, 0x9C, "du",     " r{0}, r{1}")                                           \
    X(FMOV,           2, 2, 0, 0, 0, 0, 0x9C, "du",     " r{0}, r{1}")                                           \
    X(ARITH_II,       1, 4, 1, 1, 0, 0, 0x8C, "d-uu",   " r{0}, {1a}, r{2}, r{3}")                               \
    X(ARITH_IMM8,     1, 4, 1, 5, 0, 0, 0x8C, "d-u-",   " r{0}, {1a}, r{2}, {3}")                                \
    X(MULHI,          1, 1, 1, 0, 0, 0, 0x8C, "duu",    " r{0}, mulhi(r{1}, r{2})")                              \
    X(FMA,            1, 1, 1, 1, 0, 0, 0x8C, "duuu",   " r{0}, r{1}*r{2}+r{3}")                                 \
    X(ARITH_FF,       2, 4, 2, 2, 0, 0, 0x8C, "d-uu",   " r{0}, {1a}, r{2}, r{3}")                               \
    X(FFMA,           2, 2, 2, 2, 0, 0, 0x9C, "duuu",   " r{0}, r{1}*r{2}+r{3}")                                 \
    X(NEG_I,          1, 1, 0, 0, 0, 0, 0x9C, "du",     " r{0}, r{1}")                                           \
    X(NEG_F,          2, 2, 0, 0, 0, 0, 0x9C, "du",     " r{0}, r{1}")                                           \
    X(I2F,            2, 1, 0, 0, 0, 0, 0x9C, "du",     " r{0}, r{1}")                                           \
    X(F2I,            1, 2, 0, 0, 0, 0, 0x8C, "du",     " r{0}, r{1}")                                           \
    X(CMP_JUMP,       1, 1, 4, 7, 0, 0, 0x84, "uu--",   " r{0}, r{1}, {2c}, {3+}")                               \
    X(FCMP_JUMP,      2, 2, 4, 7, 0, 0, 0x84, "uu--",   " r{0}, r{1}, {2c}, {3+}")                               \
    X(JUMP,           7, 0, 0, 0, 0, 0, 0x84, "-",      " {0+}")                                                 \
    X(LOOP,           7, 0, 0, 0, 0, 0, 0x80, "-",      " {0-}")                                                 \
    X(BOUNDS_CHECK,   1, 1, 0, 0, 0, 0, 0x84, "ou",     " r{0}, r{1}")                                           \
    X(BOUNDS_CHECKC,  1, 3, 0, 0, 0, 0, 0x84, "o-",     " r{0}, #{1}")                                           \
    X(LOAD_ARR,       1, 1, 1, 0, 0, 0, 0x80, "dou",    " r{0}, r{1}[r{2}]")                                     \
    X(LOAD_ARRC,      1, 1, 3, 0, 0, 0, 0x80, "do-",    " r{0}, r{1}[#{2}]")                                     \
    X(LOAD_IARR,      1, 1, 1, 0, 0, 0, 0x80, "dou",    " r{0}, r{1}[r{2}]")                                     \
    X(LOAD_IARRC,     1, 1, 3, 0, 0, 0, 0x80, "do-",    " r{0}, r{1}[#{2}]")                                     \
    X(STORE_ARR,      1, 1, 1, 0, 0, 0, 0x80, "ouu",    " r{0}[r{1}] = r{2}")                                    \
    X(STORE_ARRC,     1, 3, 1, 0, 0, 0, 0x80, "o-u",    " r{0}[#{1}] = r{2}")                                    \
    X(STORE_CARR,     1, 1, 1, 0, 0, 0, 0x80, "ouu",    " r{0}[r{1}] = r{2}")                                    \
    X(STORE_CARRC,    1, 3, 1, 0, 0, 0, 0x80, "o-u",    " r{0}[#{1}] = r{2}")                                    \
    X(STORE_BARR,     1, 1, 1, 0, 0, 0, 0x80, "ouu",    " r{0}[r{1}] = r{2}")                                    \
    X(STORE_BARRC,    1, 3, 1, 0, 0, 0, 0x80, "o-u",    " r{0}[#{1}] = r{2}")                                    \
    X(LOAD_STR,       1, 1, 1, 0, 0, 0, 0x80, "dou",    " r{0}, r{1}[r{2}]")                                     \
    X(LOAD_STRC,      1, 1, 3, 0, 0, 0, 0x80, "do-",    " r{0}, r{1}[#{2}]")                                     \
    X(STORE_STR,      1, 1, 1, 0, 0, 0, 0x80, "ouu",    " r{0}[r{1}] = r{2}")                                    \
    X(STORE_STRC,     1, 3, 1, 0, 0, 0, 0x80, "o-u",    " r{0}[#{1}] = r{2}")                                    \
    X(RET,            1, 0, 0, 0, 0, 0, 0x80, "a",      " r{0}")                                                 \
    X(RET_NIL,        0, 0, 0, 0, 0, 0, 0x80, "",       "")                                                      \
    X(QUANTUM,        0, 0, 0, 0, 0, 0, 0x80, "",       "")                                                      \
    X(CALL_BUILTIN,   2, 2, 3, 0, 0, 0, 0x81, "du-",    " r{0}, r{1}, #{2}")                                     \
    X(CALL_BUILTIN2,  2, 2, 2, 3, 0, 0, 0x81, "duu-",   " r{0}, r{1}, r{2}, #{3}")                               \
    X(CALL_BUILTIN_I, 1, 1, 3, 0, 0, 0, 0x81, "du-",    " r{0}, r{1}, #{2}")                                     \
    X(LOAD_FARR,      2, 1, 1, 0, 0, 0, 0x88, "dou",    " fr{0}, r{1}[r{2}]")                                    \
    X(LOAD_FARRC,     2, 1, 3, 0, 0, 0, 0x88, "do-",    " fr{0}, r{1}[#{2}]")                                    \
    X(STORE_FARR,     1, 1, 2, 0, 0, 0, 0x80, "ouu",    " r{0}[r{1}] = fr{2}")                                   \
    X(STORE_FARRC,    1, 3, 2, 0, 0, 0, 0x80, "o-u",    " r{0}[#{1}] = fr{2}")                                   \
    X(LEN,            1, 1, 0, 0, 0, 0, 0x80, "do",     " r{0}, r{1}")                                           \
    X(HELPER2,        1, 1, 1, 3, 0, 0, 0x81, "duu-",   " r{0} = hlp#{3}(r{1}, r{2})")                           \
    X(HELPER3,        1, 1, 1, 1, 3, 0, 0x81, "duuu-",  " r{0} = hlp#{4}(r{1}, r{2}, r{3})")                     \
    X(HELPER4,        1, 1, 1, 1, 1, 3, 0x81, "duuuu-", " r{0} = hlp#{5}(r{1}, r{2}, r{3}, r{4})")               \
    X(MEM_READF,      2, 1, 1, 1, 0, 0, 0x81, "duuu",   " f{0} = readf(r{1}, r{2}, w{3})")                       \
    X(MEM_WRITEF,     1, 1, 1, 2, 1, 0, 0x81, "duuuu",  " r{0} = writef(r{1}, r{2}, f{3}, w{4})")                \
    X(LOAD_THIS_I,    1, 6, 0, 0, 0, 0, 0x8C, "d-",     " r{0}, this.<{1x}>")                                    \
    X(LOAD_THIS_F,    2, 6, 0, 0, 0, 0, 0x8C, "d-",     " f{0}, this.<{1x}>")                                    \
    X(LOAD_THIS_OBJ,  1, 6, 0, 0, 0, 0, 0x88, "d-",     " r{0}, this.<{1x}>")                                    \
    X(STORE_THIS,     1, 3, 6, 0, 0, 0, 0x81, "u--",    " this.<{2x}> = tag{1}(r{0})")                           \
    X(STORE_THIS_F,   2, 6, 0, 0, 0, 0, 0x81, "u-",     " this.<{1x}> = f{0}")                                   \
    X(STORE_THIS_BOX, 1, 6, 0, 0, 0, 0, 0x81, "u-",     " this.<{1x}> = r{0}")                                   \
    X(LOAD_OBJ_I,     1, 1, 6, 6, 0, 0, 0x8C, "do--",   " r{0}, r{1}.<class {2x}>.<{3x}>")                       \
    X(LOAD_OBJ_F,     2, 1, 6, 6, 0, 0, 0x8C, "do--",   " f{0}, r{1}.<class {2x}>.<{3x}>")                       \
    X(LOAD_OBJ_OBJ,   1, 1, 6, 6, 0, 0, 0x88, "do--",   " r{0}, r{1}.<class {2x}>.<{3x}>")                       \
    X(STORE_OBJ,      1, 1, 3, 6, 6, 0, 0x81, "ou---",  " r{0}.<class {3x}>.<{4x}> = tag{2}(r{1})")              \
    X(STORE_OBJ_F,    1, 2, 6, 6, 0, 0, 0x81, "ou--",   " r{0}.<class {2x}>.<{3x}> = f{1}")                      \
    X(STORE_OBJ_BOX,  1, 1, 6, 6, 0, 0, 0x81, "ou--",   " r{0}.<class {2x}>.<{3x}> = r{1}")                      \
    X(NEW,            1, 6, 0, 0, 0, 0, 0x81, "d-",     " r{0} = new <class {1x}>")                              \
    X(CALL,           0, 0, 0, 0, 0, 0, 0x83, "",       "call")                                                  \
    X(THISCALL,       0, 0, 0, 0, 0, 0, 0x83, "",       "this.call")                                             \
    X(BLOCK_LD,       1, 1, 1, 3, 0, 0, 0x81, "dou-",   " r{0} = block r{1}[r{2}]  width={3}")                   \
    X(BLOCK_ST,       1, 1, 1, 3, 0, 0, 0x81, "ouu-",   " block r{0}[r{1}] = r{2}  width={3}")                   \
    X(CALL_GENERIC,   0, 0, 0, 0, 0, 0, 0x83, "",       "builtin")                                               \
    X(SCALL,          0, 0, 0, 0, 0, 0, 0x83, "",       "static.call")                                           \
    X(SUPERCALL,      0, 0, 0, 0, 0, 0, 0x83, "",       "super.call")                                            \
    X(OBJCALL,        0, 0, 0, 0, 0, 0, 0x83, "",       "method")                                                \
    X(BLK_HOIST,      1, 1, 1, 3, 0, 0, 0x80, "ddo-",   " hoist blk r{2} -> ptr r{0}, len r{1}  width={3}")      \
    X(BLOCK_LDH,      1, 1, 1, 1, 1, 3, 0x81, "douuu-", " r{0} = block r{1}[r{4}]  ptr=r{2} len=r{3} width={5}") \
    X(BLOCK_STH,      1, 1, 1, 1, 1, 3, 0x81, "ouuuu-", " block r{0}[r{3}] = r{4}  ptr=r{1} len=r{2} width={5}") \
    X(CONST,          1, 3, 3, 0, 0, 0, 0x80, "d--",    " r{0} = const[{1w}]  (chunk pool Object*)")             \
    X(CMP_LOOP,       1, 1, 4, 7, 0, 0, 0x80, "uu--",   " r{0}, r{1}, {2c}, {3-}")                               \
    X(CALL_HOST,      0, 0, 0, 0, 0, 0, 0x83, "",       "host")
// clang-format on

enum JitOp : uint8_t {
#define PELKOR_JIT_OP_ENUM(name, a, b, c, d, e, f, flag, roles, listing) JIT_##name,
    PELKOR_JIT_OPS(PELKOR_JIT_OP_ENUM)
#undef PELKOR_JIT_OP_ENUM
        JIT_OP_COUNT
};
static_assert(JIT_OP_COUNT == 79);
constexpr uint8_t JIT_LAST_OP = JIT_CALL_HOST;

// One row of JIT_OP_TABLE: six operand-kind bytes (0 after the last) and the flag byte.
constexpr int JIT_OP_ROW_BYTES = 7;
extern const uint8_t JIT_OP_TABLE[JIT_OP_COUNT][JIT_OP_ROW_BYTES];
// The roles column of each operation's row (see PELKOR_JIT_OPS).
extern const char* const JIT_OP_ROLES[JIT_OP_COUNT];
constexpr int JIT_OP_FLAG_BYTE = 6;

// Arithmetic sub-operations (the runtime's binary-operator codes).
enum JitArithOp : uint8_t {
    JIT_ADD,
    JIT_SUB,
    JIT_MUL,
    JIT_DIV,
    JIT_MOD,
    JIT_POW,
    JIT_AND,
    JIT_OR,
    JIT_XOR,
    JIT_SHL,
    JIT_SHR,
    JIT_USHR,
    JIT_ARITH_OP_COUNT
};
// Comparison sub-operations (the runtime's comparison codes).
enum JitCmpOp : uint8_t { JIT_EQ, JIT_NEQ, JIT_LT, JIT_GT, JIT_LE, JIT_GE, JIT_CMP_OP_COUNT };

// Argument kinds of JIT_CALL_GENERIC and JIT_CALL_HOST.
enum JitArgKind : uint8_t { JIT_ARG_VALUE, JIT_ARG_INT, JIT_ARG_BOOL, JIT_ARG_CHAR, JIT_ARG_FLOAT };
constexpr uint8_t JIT_ARG_KIND_MAX = JIT_ARG_FLOAT;
// Result kinds of the same forms: integer (also bool, char, nil), float, heap Value.
enum JitResultKind : uint8_t { JIT_RESULT_INT, JIT_RESULT_FLOAT, JIT_RESULT_VALUE };
constexpr uint8_t JIT_RESULT_KIND_MAX = JIT_RESULT_VALUE;

// Field store tags: the Value tag the stored register is given.
constexpr uint8_t JIT_TAG_INT = 1, JIT_TAG_BOOL = 2, JIT_TAG_CHAR = 3;
// Block access width byte: low 7 bits the size; this bit an unsigned byte access.
constexpr uint8_t JIT_WIDTH_BYTES = 0x80;

// Limits of the stream.
constexpr int MAX_JIT_VREGS = 64;      // register numbers 0..63
constexpr int MAX_JIT_CALL_ARGS = 16;  // count byte of the call forms
constexpr int JIT_MATH_COUNT = 49;     // ids of JIT_CALL_BUILTIN(2)
constexpr int JIT_CHAR_COUNT = 26;     // ids of JIT_CALL_BUILTIN_I
constexpr int JIT_HELPER_COUNT = 17;   // ids of JIT_HELPER2..4

// 79 operation names, then the 12 arithmetic and the 6 comparison names; the
// operation entries point past the "JIT_" prefix.
constexpr int JIT_NAME_COUNT = 97;
extern const char* const JIT_OP_NAMES[JIT_NAME_COUNT];
// The name of an operation, sub-operation (by its number), or NULL.
const char* JitOpName(unsigned op);
const char* JitArithOpName(int sub);  // NULL outside 0..11
const char* JitCmpOpName(int sub);    // NULL outside 0..5

// Whether the block access width byte is one of 1, 2, 4, 8, 129, 130, 132, 136.
inline bool IsValidJitBlockWidth(uint8_t w) {
    switch (w) {
        case 1:
        case 2:
        case 4:
        case 8:
        case 129:
        case 130:
        case 132:
        case 136:
            return true;
        default:
            return false;
    }
}

// Position of the count byte of a variable-length call form, relative to its
// first operand byte.
inline int JitCallCountOffset(uint8_t op) { return op == JIT_OBJCALL ? 2 : 1; }

// Operand bytes of the instruction op whose first operand byte is at
// operandStart in a stream of the given length; -1 for an unknown op or a
// count byte at or past the end.  Fixed forms do not consult the stream.
int32_t JitIrInstructionLength(uint8_t op, const uint8_t* ir, uint32_t operandStart,
                               uint32_t length);

// 16- and 64-bit little-endian operands.
inline uint16_t ReadJitU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }

// The checked element reads of arrays and strings, by register or constant
// index, and the length.
bool IsJitElementRead(uint8_t op);

// Whether op is a back-edge: its jump operand counts back from the next op.
inline bool IsJitBackJump(uint8_t op) { return op == JIT_LOOP || op == JIT_CMP_LOOP; }

// The offset, among the len operand bytes of a fixed-form op, of its jump
// operand (always the last one), or -1 when it has none.
int32_t JitJumpOperandAt(uint8_t op, int32_t len);

// Whether the op at p, the next op at next, jumps; *target is where, or
// UINT32_MAX for a back-edge that would reach before the stream.
bool JitJumpTarget(const uint8_t* ir, uint32_t p, uint32_t next, uint32_t* target);
inline uint32_t ReadJitU32(const uint8_t* p) {
    return uint32_t(p[0]) | uint32_t(p[1]) << 8 | uint32_t(p[2]) << 16 | uint32_t(p[3]) << 24;
}
inline uint64_t ReadJitU64(const uint8_t* p) {
    return uint64_t(ReadJitU32(p)) | uint64_t(ReadJitU32(p + 4)) << 32;
}

// Writes a listing of the stream to out, each line starting with prefix.
// Nothing is written for a null or empty stream.
void PrintJitIr(const uint8_t* ir, uint32_t length, uint32_t registerCount, FILE* out,
                const char* prefix);

// Checks a stream read from outside (a package).  outRegisterCount is set to 0
// first; on success it holds the highest register number plus 1.  The first
// fault is reported on standard error as "JIT: Validation failed: ...".
bool ValidateJitIr(const uint8_t* ir, uint32_t length, uint8_t* outRegisterCount);

}  // namespace pelkor
