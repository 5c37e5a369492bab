// The bytecode instruction set: the one table of the opcodes, from which the
// Opcode enum, the names, the instruction lengths, the stack effects, the
// validator's operand checks and the disassembler's lines are generated (and
// the interpreter's dispatch table, with the same X-macro).  What each opcode
// does at run time lives with the interpreter.
#pragma once

#include <cstdint>

namespace pelkor {

// OpcodeFlags.
enum OpcodeFlags : uint8_t {
    // A walker that tracks the stack depth must not carry it past such a row, and PUSHES is 0 in
    // these rows as there is no path below to push on. A conditional jump such as JUMP_IF_FALSE
    // lacks the flag. LOOP has it, but the fused INC_LT_LOOP does not: that form includes the loop
    // test and falls through when the test ends the loop.
    OPF_END = 0x1,           // control never falls through to the next instruction
    // GET_THIS_SLOT is such a form of GET_THIS_PROP: the same 3 bytes and one push, but the u16 is
    // a field index instead of a name constant. Equal length and stack effect let the instruction
    // be overwritten in place without moving a jump target. These rows stand below
    // PACKAGE_OPCODE_COUNT, so comparing with that constant does not sort them out; a check has to
    // test the flag.
    OPF_RUNTIME_ONLY = 0x2,  // only the interpreter writes it; checked chunks refuse it
    // No row writes this flag itself; HostFlag in opcodes.cpp adds it where there is an OPK_HOST
    // operand. The linker picks instructions by it and, for all but OP_PUSH_HOST, takes the
    // argument count as op - OP_CALL0_HOST, so OP_CALL3_HOST gives 3. The rows CALL0_HOST to
    // CALL5_HOST must therefore stay adjacent and in rising order.
    OPF_HOST = 0x4,          // host call, its 8 operand bytes patched by the linker (set from
                             // the operands)
    OPF_OP_PREFIX = 0x8,     // listings show the name with its historic "OP_" prefix
    // These rows stand together at the end of the table, which PACKAGE_OPCODE_COUNT depends on.
    // Each is as long as the sequence it replaces: NEG_LOCAL has 5 bytes, 2 of GET_LOCAL, 1 of NEG
    // and 2 of SET_LOCAL. With any other length the next instruction would be decoded from the
    // wrong byte.
    OPF_INTERNAL = 0x10,     // a fused form: made in memory by the fuse pass (fuse.h) from the
                             // sequence it names, never in a package; checked chunks refuse it
};

// What an operand is: its width, what the validator requires of it and how a
// listing shows it.
enum OperandKind : uint8_t {
    // One byte.
    OPK_SLOT,           // local slot, below MAX_LOCALS
    // FOREACH uses it for the key slot at offset 2, so a loop over values alone stores 0xFF there.
    // Code that collects the locals an instruction touches has to test for 0xFF before it uses the
    // byte as a slot.
    OPK_OPTIONAL_SLOT,  // local slot, or 0xFF for none
    // The element number itself is in the code. GET_ARR_LC has this kind at offset 2, where
    // GET_ARR_LL has the slot of a local that holds the index. One unsigned byte reaches elements
    // 0 to 255; a larger index needs a form that takes it from a local or the stack.
    OPK_INDEX,          // literal element index
    // It adds nothing to the pops. JUMP_TABLE and FN_CAPTURE need it at their LEN_AT offset, where
    // InstructionLength multiplies it: FN_CAPTURE with 2 captures has 4 + 3 * 2 = 10 bytes and
    // still pops nothing, as its records name locals by slot.
    OPK_U8,             // plain number: cache mode, try-leave kind and levels, repeat counts
    // The row's POPS must cover the callee or receiver but not the arguments, which
    // InstructionPops adds from this byte. CALL has POPS 1, so argc=2 pops 3 and pushes 1, net -2.
    // CALL_SELF has POPS 0, as no callee is on the stack, and the same argc gives net -1.
    OPK_ARGC,           // call arguments, at most 16; they add to the pops
    // CONCAT_N has POPS 0, so this byte is the whole number of values taken: n=4 pops 4 and pushes
    // 1, net -3. It is read like OPK_ARGC, but the range required of it is different.
    OPK_PIECES,         // pieces of CONCAT_N, 2 to 16; they add to the pops
    // BinaryOpCode is a numbering apart from Opcode, so this byte must not be compared with OP_ADD
    // and the like. ARITH_LL_PUSH_OP holds both sorts: the operator between locals a and b at
    // offset 2, and the kept ADD, SUB, MUL or DIV instruction at offset 4 as an OPK_OPCODE.
    OPK_OPERATOR,       // BinaryOpCode
    // Its offset varies: CMP_JUMP_LL has it at 3, behind both slots, CMP_JUMP_LC and CMP_JUMP_LC32
    // at 2, before the number. Code that serves all three should find it through the format. The
    // jump is taken when the comparison fails, so the body of a less-than test lies on the
    // fall-through path.
    OPK_COMPARISON,     // CompareOpCode
    // Holds -128 to 127 and must be sign-extended when read: 0xFF is -1, not 255. A larger number
    // needs a wider row, as CMP_JUMP_LC32 is to CMP_JUMP_LC, or a push by IMM16 or IMM32 before
    // the operator.
    OPK_I8,             // signed immediate
    // The builtin rows have it at offset 1, straight before the member, because a member index
    // means nothing without its module. FormatIsSound refuses a member operand that does not have
    // this kind one byte earlier.
    OPK_MODULE,         // builtin module index
    // PUSH_BUILTIN uses it, since a pushed member need not be a function. It can be shown both
    // ways, and the row does so: the index by %d, then the name by %s.
    OPK_MEMBER,         // member index in the builtin module named by the byte before it
    // Used by CALL0_BUILTIN to CALL5_BUILTIN. They have no argc operand: the number of arguments
    // is part of the opcode and is written in POPS, so CALL3_BUILTIN pops 3 and pushes 1.
    OPK_BUILTIN_FN,     // as OPK_MEMBER, and the member must be a builtin function
    // In NEG_LOCAL the fused opcode takes the place of GET_LOCAL's, whose slot stays at 1; NEG is
    // kept at 2, SET_LOCAL at 3 and its slot at 4. Once the local is pushed, the plain sequence
    // can be taken up at offset 2. A kept byte can also select the work: in LOCAL_OP the byte at 2
    // tells which of ADD, SUB, MUL and DIV to apply.
    OPK_OPCODE,         // in a fused form, the opcode byte of an instruction it replaces, kept
                        // so that a guard miss can go on with that instruction
    // Two bytes.
    OPK_I16,           // signed immediate
    // In the rewritten rows it takes the place of a name: GET_THIS_PROP has an OPK_NAME at offset
    // 1 and GET_THIS_SLOT this kind. Code that collects the constants in use must go by the kind,
    // or it would take a field number for a constant index.
    OPK_U16,           // plain number: line, breakpoint code, field slot, member index, cache slot
    // BUILD_ARRAY has it at offset 1 and POPS 0. A count of 3 pops 3 and pushes the array, net -2;
    // a count of 0 pops nothing and still pushes, net +1. It must be read as a u16, since the
    // first byte alone would turn 256 into 0.
    OPK_COUNT,         // values taken from the stack; they add to the pops
    // BUILD_OBJECT uses it. Both the code and the listing hold the number of pairs, not of values,
    // so a pass that changes it by one moves the stack depth by two.
    OPK_PAIRS,         // key/value pairs taken from the stack; twice their number adds to the pops
    // It sits behind the count in BUILD_ARRAY and does not affect the pops. With two bytes, where
    // OPK_TYPE_WORD has four, it can hold just the mask bits 0 to 15.
    OPK_ELEMENT_MASK,  // TypeMask of a typed array literal's elements, 0 for an untyped one
    // An index into the constants of the chunk that holds the code, from 0 to 65535; in another
    // chunk it means something else. Rows such as CONSTANT_FLOAT_OP use this kind too, and nothing
    // in their format records that the constant has to be a float, so the rewrite must have made
    // sure of it.
    OPK_CONSTANT,      // index of any constant
    // Globals, properties and methods are named this way, as are the FUNCNAME and FILENAME
    // markers. It is the one kind that may use %q. GLOBAL_ARITH_C has two, at 1 and 7, from its
    // GET_GLOBAL and SET_GLOBAL; the form is for one name, so the listing shows the first.
    OPK_NAME,          // index of a string constant
    // A nested function is reached through the constants of the chunk that makes it, and the
    // linker walks the same constants to find inner chunks. In FN_CAPTURE the records come after
    // this operand and the count: the first starts at offset 4, the second at 7.
    OPK_FUNCTION,      // index of a function constant
    // The base is the end of the instruction, not the operand. A JUMP at ip 10 has 3 bytes, so
    // offset 5 leads to 13 + 5 = 18 and offset 0 to the instruction below. The number is unsigned,
    // so going back takes OPK_LOOP.
    OPK_JUMP,          // forward offset from the next instruction
    // Stored as a positive number and subtracted: a LOOP at ip 100 with offset 43 goes to 103 - 43
    // = 60. INC_LT_LOOP has INC_LOCAL's 2 bytes and LOOP's 3, so it ends where the LOOP ended and
    // the same offset still gives the same target.
    OPK_LOOP,          // backward offset from the next instruction
    // It forms the last two bytes of its rows, at offset 4 in CMP_JUMP_LL and CMP_JUMP_LC and at 7
    // in CMP_JUMP_LC32, behind the four-byte number. These rows pop and push nothing, so the stack
    // depth is the same on the branch and below it.
    OPK_BRANCH,        // forward offset of a compare-and-jump
    // It does not depend on the place or length of the instruction that holds it. TRY_BEGIN has
    // two, the catch at 1 and the finally at 4, with the catch slot between them. As a u16 it
    // names offsets up to 65535. A pass that moves code must renumber these as well as the
    // relative jumps.
    OPK_TARGET,        // absolute code offset
    // Four bytes.
    OPK_I32,         // signed immediate
    // The inline-cache rows keep it in the instruction, between the mode and the slot: at offset 5
    // in INVOKE_MEMBER and 7 in INVOKE_GLOBAL_CACHED. Its address has no set alignment, so it
    // should be read and written bytewise.
    OPK_U32,         // plain number: cache guard
    // IMM_CHAR uses it. A u16 would stop at 65535, below the last Unicode code point, 0x10FFFF.
    // Listings show the char by %s; TextFits refuses a number for it.
    OPK_CODE_POINT,  // char
    // EXPORT has it at offset 5, behind two names, which makes 1 + 2 + 2 + 4 = 9 bytes. It has no
    // text form, so the row shows it by %X.
    OPK_TYPE_WORD,   // TypeMask
    // Eight bytes.
    OPK_HOST,  // host function: module and function name hashes, after linking its address
    // No bytes of its own.
    OPK_ANNOTATION,  // in listings, the value of the constant whose index is at its offset
};

// Works by the order of OperandKind, testing from the end of the enum towards its start.
// OPK_TARGET, for example, comes after OPK_I16 and before OPK_I32, so it is 2 bytes wide. A new
// kind must be declared inside the group of its width, or it gets a wrong width here and
// FormatIsSound measures its rows by that.
constexpr int OperandWidth(OperandKind kind) {
    // This test and the next must come before the ranges: OPK_ANNOTATION and OPK_HOST are the last
    // two kinds, so both are above OPK_I32 and would come out as 4.
    if (kind == OPK_ANNOTATION) return 0;
    if (kind == OPK_HOST) return 8;
    // The first kind of the group is the bound, so a four-byte kind declared before OPK_I32 would
    // be taken for two bytes.
    if (kind >= OPK_I32) return 4;
    if (kind >= OPK_I16) return 2;
    return 1;
}

// One operand: its kind, its offset from the opcode byte and its listing text,
// written as it stands except for these conversions of the operand:
//   %u %d %X  its number: unsigned, signed, in hex
//   %s        its text: a constant's string ("?" when it is none), the name of an
//             operator, a comparison, a builtin member or a host function, a char,
//             an element kind (an element mask of 0 shows no text at all)
//   %q        a name constant's string in quotes, "[const N]" when it is none
//   %t        a jump's target, four digits
// A format lists the operands in the order a listing shows them, which is the
// order the validator checks them in.
struct Operand {
    // The kind fixes the width, so no length is stored. The OPK_I32 at offset 3 of CMP_JUMP_LC32
    // takes bytes 3 to 6, and the branch starts at 7.
    OperandKind kind;
    // For an operand with bytes of its own this is 1 or more, and it is found at code + ip + at.
    // An OPK_ANNOTATION repeats the offset of the constant it explains: CONSTANT has both at 1.
    uint8_t at;
    // A string literal from the table, so nobody frees it; TextFits refuses null. An empty text
    // leaves the operand out of the listing while it still accounts for its bytes, as with the
    // second slot of NEG_LOCAL.
    const char* text;
};

// LOCAL_PROP_ARITH_C uses all 8: two slots, two names, two kept opcodes, the operator and the
// number. Annotations take an entry too, though they have no bytes. A row with a ninth entry does
// not compile until this is raised.
constexpr int MAX_OPERANDS = 8;

// Describes one instruction, so that a walker can handle operands without a case per opcode.
// Entries from count on are zeroed, and a zeroed entry looks like an OPK_SLOT with a null text, so
// a loop must stop at count.
struct OperandFormat {
    // Counts entries, annotations included, not bytes or stack values: EXPORT has 5 entries for 3
    // operands that cover 8 bytes.
    uint8_t count;
    // The order can differ from that of the bytes. CMP_JUMP_LL stores slot a, slot b and the
    // comparison, but lists offsets 1, 3, 2, 4, so that the comparison reads between the slots.
    // Code that needs byte order must go by Operand::at.
    Operand operands[MAX_OPERANDS];
};

// X(NAME, LENGTH, LEN_AT, LEN_EACH, POPS, PUSHES, FLAGS, EFFECT, OPERANDS)
//   LENGTH    total bytes, opcode included (the fixed part for variable forms)
//   LEN_AT    offset of the u8 that counts repeated parts (0: fixed length)
//   LEN_EACH  bytes per repeated part
//   POPS      values the instruction needs on the stack, besides a count operand's
//   PUSHES    values it leaves on the fall-through path
//   FLAGS     OpcodeFlags
//   EFFECT    what it does, in one line
//   OPERANDS  its operands as Kind(offset, text) (see Operand and opcodes.cpp); for
//             JUMP_TABLE and FN_CAPTURE those before the repeated part
// The net effect PUSHES - POPS - count is the depth change on fall-through.
// INVOKE_INSTANCE and INVOKE_MEMBER take the receiver from the top, above the
// arguments, as code generation pushes them; either way they pop 1 + argc.
#define PELKOR_OPCODES(X)                                                                          \
    X(NOP, 1, 0, 0, 0, 0, 0, "no operation (also the padding the post-compile passes leave)", ())  \
    X(CONSTANT, 3, 0, 0, 0, 1, 0, "push a constant", (Const(1, " [const %u] "), Annotation(1)))    \
    X(NIL, 1, 0, 0, 0, 1, 0, "push nil", ())                                                       \
    X(TRUE, 1, 0, 0, 0, 1, 0, "push true", ())                                                     \
    X(FALSE, 1, 0, 0, 0, 1, 0, "push false", ())                                                   \
    X(ONE, 1, 0, 0, 0, 1, 0, "push the integer 1", ())                                             \
    X(NEG_ONE, 1, 0, 0, 0, 1, 0, "push the integer -1", ())                                        \
    X(IMM8, 2, 0, 0, 0, 1, 0, "push a small integer", (I8(1, " %d")))                              \
    X(IMM16, 3, 0, 0, 0, 1, 0, "push an integer", (I16(1, " %d")))                                 \
    X(IMM32, 5, 0, 0, 0, 1, 0, "push an integer", (I32(1, " %d")))                                 \
    X(IMM_CHAR, 5, 0, 0, 0, 1, 0, "push a char", (CodePoint(1, " %s")))                            \
    X(POP, 1, 0, 0, 1, 0, 0, "drop the top value", ())                                             \
    X(DUP, 1, 0, 0, 1, 2, 0, "duplicate the top value", ())                                        \
    X(NEG, 1, 0, 0, 1, 1, 0, "negate the top value", ())                                           \
    X(NOT, 1, 0, 0, 1, 1, 0, "logical not of the top value", ())                                   \
    X(BITNOT, 1, 0, 0, 1, 1, 0, "bitwise not of the top value", ())                                \
    X(ADD, 1, 0, 0, 2, 1, 0, "add the two top values", ())                                         \
    X(SUB, 1, 0, 0, 2, 1, 0, "subtract the two top values", ())                                    \
    X(MUL, 1, 0, 0, 2, 1, 0, "multiply the two top values", ())                                    \
    X(DIV, 1, 0, 0, 2, 1, 0, "divide the two top values", ())                                      \
    X(MOD, 1, 0, 0, 2, 1, 0, "remainder of the two top values", ())                                \
    X(POW, 1, 0, 0, 2, 1, 0, "power of the two top values", ())                                    \
    X(AND, 1, 0, 0, 2, 1, 0, "bitwise and of the two top values", ())                              \
    X(OR, 1, 0, 0, 2, 1, 0, "bitwise or of the two top values", ())                                \
    X(XOR, 1, 0, 0, 2, 1, 0, "bitwise xor of the two top values", ())                              \
    X(SHL, 1, 0, 0, 2, 1, 0, "shift left by the top value", ())                                    \
    X(SHR, 1, 0, 0, 2, 1, 0, "shift right by the top value", ())                                   \
    X(USHR, 1, 0, 0, 2, 1, 0, "unsigned shift right by the top value", ())                         \
    X(IS_NIL, 1, 0, 0, 1, 1, 0, "whether the top value is nil", ())                                \
    X(IS_NOT_NIL, 1, 0, 0, 1, 1, 0, "whether the top value is not nil", ())                        \
    X(EQUAL, 1, 0, 0, 2, 1, 0, "compare the two top values (==)", ())                              \
    X(NOT_EQUAL, 1, 0, 0, 2, 1, 0, "compare the two top values (!=)", ())                          \
    X(LESS, 1, 0, 0, 2, 1, 0, "compare the two top values (<)", ())                                \
    X(LESS_EQUAL, 1, 0, 0, 2, 1, 0, "compare the two top values (<=)", ())                         \
    X(GREATER, 1, 0, 0, 2, 1, 0, "compare the two top values (>)", ())                             \
    X(GREATER_EQUAL, 1, 0, 0, 2, 1, 0, "compare the two top values (>=)", ())                      \
    X(APPROX_EQ, 1, 0, 0, 2, 1, 0, "compare the two top values for approximate equality", ())      \
    X(CMP_IS, 1, 0, 0, 2, 1, 0, "instance-of test of the two top values", ())                      \
    X(JUMP_IF_FALSE, 3, 0, 0, 1, 0, 0, "pop the condition; jump forward when it is false",         \
      (Jump(1, " offset=%u target=[%t]")))                                                         \
    X(JUMP_IF_TRUE, 3, 0, 0, 1, 0, 0, "pop the condition; jump forward when it is true",           \
      (Jump(1, " offset=%u target=[%t]")))                                                         \
    X(JUMP, 3, 0, 0, 0, 0, OPF_END, "jump forward", (Jump(1, " offset=%u target=[%t]")))           \
    X(LOOP, 3, 0, 0, 0, 0, OPF_END, "jump back (a loop's back edge)",                              \
      (Loop(1, " offset=%u target=[%t]")))                                                         \
    X(JUMP_TABLE, 12, 9, 2, 1, 0, OPF_END,                                                         \
      "pop an integer and jump by table (case targets, then the default)",                         \
      (I32(1, " min:%d"), I32(5, " max:%d"), U8(9, " size:%u")))                                   \
    X(CMP_JUMP_LL, 6, 0, 0, 0, 0, 0,                                                               \
      "compare two locals; jump forward when the comparison does not hold",                        \
      (Slot(1, " slot_a=%u"), Comparison(3, " %s"), Slot(2, " slot_b=%u"),                         \
       Branch(4, " offset=%u target=[%t]")))                                                       \
    X(CMP_JUMP_LC, 6, 0, 0, 0, 0, 0,                                                               \
      "compare a local with a small integer; jump forward when it does not hold",                  \
      (Slot(1, " slot=%u"), Comparison(2, " %s"), I8(3, " %d"),                                    \
       Branch(4, " offset=%u target=[%t]")))                                                       \
    X(DEFINE_GLOBAL, 3, 0, 0, 1, 0, 0, "define a global from the popped value",                    \
      (Name(1, " [const %u] "), Annotation(1)))                                                    \
    X(GET_GLOBAL, 3, 0, 0, 0, 1, 0, "push a global", (Name(1, " [const %u] "), Annotation(1)))     \
    X(SET_GLOBAL, 3, 0, 0, 1, 0, 0, "store the popped value into a global",                        \
      (Name(1, " [const %u] "), Annotation(1)))                                                    \
    X(GET_LOCAL, 2, 0, 0, 0, 1, 0, "push a local", (Slot(1, " slot=%u")))                          \
    X(SET_LOCAL, 2, 0, 0, 1, 0, 0, "store the popped value into a local", (Slot(1, " slot=%u")))   \
    X(GET_LOCAL0, 1, 0, 0, 0, 1, 0, "push local 0", ())                                            \
    X(GET_LOCAL1, 1, 0, 0, 0, 1, 0, "push local 1", ())                                            \
    X(GET_LOCAL2, 1, 0, 0, 0, 1, 0, "push local 2", ())                                            \
    X(GET_LOCAL3, 1, 0, 0, 0, 1, 0, "push local 3", ())                                            \
    X(SET_LOCAL0, 1, 0, 0, 1, 0, 0, "store the popped value into local 0", ())                     \
    X(SET_LOCAL1, 1, 0, 0, 1, 0, 0, "store the popped value into local 1", ())                     \
    X(SET_LOCAL2, 1, 0, 0, 1, 0, 0, "store the popped value into local 2", ())                     \
    X(SET_LOCAL3, 1, 0, 0, 1, 0, 0, "store the popped value into local 3", ())                     \
    X(INC_LOCAL, 2, 0, 0, 0, 0, 0, "increment a local", (Slot(1, " slot=%u")))                     \
    X(DEC_LOCAL, 2, 0, 0, 0, 0, 0, "decrement a local", (Slot(1, " slot=%u")))                     \
    X(ARITH_LC, 4, 0, 0, 0, 0, 0, "local = local operator value",                                  \
      (Slot(1, " dst=%u"), Operator(2, " op=%s"), I8(3, " imm=%d")))                               \
    X(ARITH_LL, 4, 0, 0, 0, 0, 0, "local = local operator local",                                  \
      (Slot(1, " dst=%u"), Operator(2, " op=%s"), Slot(3, " src=%u")))                             \
    X(ARITH_L, 3, 0, 0, 1, 0, 0, "local = local operator popped value",                            \
      (Slot(1, " dst=%u"), Operator(2, " op=%s")))                                                 \
    X(ARITH_IMM8, 3, 0, 0, 1, 1, 0, "top = top operator value",                                    \
      (Operator(1, " op=%s"), I8(2, " imm=%d")))                                                   \
    X(ARITH_L_IMM8, 4, 0, 0, 0, 1, 0, "push local operator value",                                 \
      (Slot(1, " slot=%u"), Operator(2, " op=%s"), I8(3, " imm=%d")))                              \
    X(ARITH_LL_PUSH, 4, 0, 0, 0, 1, 0, "push local a operator local b",                            \
      (Slot(1, " a=%u"), Operator(2, " op=%s"), Slot(3, " b=%u")))                                 \
    X(GET_PROPERTY, 3, 0, 0, 1, 1, 0, "replace the object on top by its property",                 \
      (Name(1, " [const %u] "), Annotation(1)))                                                    \
    X(SET_PROPERTY, 3, 0, 0, 2, 0, 0, "pop value and object; store the property",                  \
      (Name(1, " [const %u] "), Annotation(1)))                                                    \
    X(GET_INDEX, 1, 0, 0, 2, 1, 0, "pop index and container; push the element", ())                \
    X(SET_INDEX, 1, 0, 0, 3, 0, 0, "pop value, index and container; store the element", ())        \
    X(GET_ARR_LC, 3, 0, 0, 0, 1, 0, "push array-local[index]",                                     \
      (Slot(1, " arr=%u"), Index(2, " idx=%u")))                                                   \
    X(GET_ARR_LL, 3, 0, 0, 0, 1, 0, "push array-local[index-local]",                               \
      (Slot(1, " arr=%u"), Slot(2, " idx=%u")))                                                    \
    X(GET_ARR_LI, 2, 0, 0, 1, 1, 0, "replace the index on top by array-local[index]",              \
      (Slot(1, " slot=%u")))                                                                       \
    X(GET_INDEX_LOCAL, 2, 0, 0, 1, 1, 0,                                                           \
      "replace the index or key on top by local[index] for any indexable local",                   \
      (Slot(1, " slot=%u")))                                                                       \
    X(SET_ARR_LC, 3, 0, 0, 1, 0, 0, "array-local[index] = popped value",                           \
      (Slot(1, " arr=%u"), Index(2, " idx=%u")))                                                   \
    X(SET_ARR_LL, 3, 0, 0, 1, 0, 0, "array-local[index-local] = popped value",                     \
      (Slot(1, " arr=%u"), Slot(2, " idx=%u")))                                                    \
    X(SET_ARR_LLC, 4, 0, 0, 0, 0, 0, "array-local[index] = local",                                 \
      (Slot(1, " arr=%u"), Index(2, " idx=%u"), Slot(3, " src=%u")))                               \
    X(SET_ARR_LLL, 4, 0, 0, 0, 0, 0, "array-local[index-local] = local",                           \
      (Slot(1, " arr=%u"), Slot(2, " idx=%u"), Slot(3, " src=%u")))                                \
    X(SET_INDEX_LOCAL, 2, 0, 0, 2, 0, 0,                                                           \
      "store into the container a local holds (index and value popped)", (Slot(1, " slot=%u")))    \
    X(ARITH_ELC, 5, 0, 0, 0, 0, 0, "element operator= value",                                      \
      (Slot(1, " arr=%u"), Slot(2, " idx=%u"), Operator(3, " op=%s"), I8(4, " imm=%d")))           \
    X(ARITH_ELL, 5, 0, 0, 0, 0, 0, "element operator= local",                                      \
      (Slot(1, " arr=%u"), Slot(2, " idx=%u"), Operator(3, " op=%s"), Slot(4, " src=%u")))         \
    X(ARITH_EIC, 5, 0, 0, 0, 0, 0, "element (literal index) operator= value",                      \
      (Slot(1, " arr=%u"), Index(2, " idx=%u(lit)"), Operator(3, " op=%s"), I8(4, " imm=%d")))     \
    X(ARITH_EIL, 5, 0, 0, 0, 0, 0, "element (literal index) operator= local",                      \
      (Slot(1, " arr=%u"), Index(2, " idx=%u(lit)"), Operator(3, " op=%s"), Slot(4, " src=%u")))   \
    X(SET_OBJ_L, 4, 0, 0, 1, 0, 0, "object-local.key = popped value",                              \
      (Slot(1, " obj=%u"), Name(2, " key=%s")))                                                    \
    X(SET_OBJ_LL, 5, 0, 0, 0, 0, 0, "object-local.key = local",                                    \
      (Slot(1, " obj=%u"), Name(2, " key=%s"), Slot(4, " src=%u")))                                \
    X(GET_THIS_PROP, 3, 0, 0, 0, 1, 0, "push this.key", (Name(1, " this.%s")))                     \
    X(SET_THIS_PROP, 3, 0, 0, 1, 0, 0, "this.key = popped value", (Name(1, " this.%s")))           \
    X(THIS_ARITH_L, 5, 0, 0, 0, 0, 0, "this.key operator= local",                                  \
      (Name(1, " this.%s"), Operator(3, " op=%s"), Slot(4, " src=%u")))                            \
    X(THIS_ARITH_C, 5, 0, 0, 0, 0, 0, "this.key operator= value",                                  \
      (Name(1, " this.%s"), Operator(3, " op=%s"), I8(4, " imm=%d")))                              \
    X(LOCAL_ARR_LC, 4, 0, 0, 0, 0, 0, "local = array-local[index]",                                \
      (Slot(1, " dst=%u"), Slot(2, " arr=%u"), Index(3, " idx=%u")))                               \
    X(LOCAL_ARR_LL, 4, 0, 0, 0, 0, 0, "local = array-local[index-local]",                          \
      (Slot(1, " dst=%u"), Slot(2, " arr=%u"), Slot(3, " idx=%u")))                                \
    X(BUILD_OBJECT, 3, 0, 0, 0, 1, 0, "build an object from count key/value pairs",                \
      (Pairs(1, " count=%u")))                                                                     \
    X(BUILD_ARRAY, 5, 0, 0, 0, 1, 0, "build an array from count values (element mask 0: untyped)", \
      (Count(1, " count=%u"), ElementMask(3, "  elem=%s")))                                        \
    X(MAKE_CONST, 1, 0, 0, 1, 1, 0, "mark the value on top read-only", ())                         \
    X(CALL, 2, 0, 0, 1, 1, 0, "pop callee and arguments; push the result", (Argc(1, " argc=%u")))  \
    X(CALL_TYPED, 2, 0, 0, 1, 1, 0,                                                                \
      "as CALL, for calls whose argument types were proved (no argument checks)",                  \
      (Argc(1, " argc=%u")))                                                                       \
    X(CALL_SELF, 2, 0, 0, 0, 1, 0, "call the running function itself", (Argc(1, " argc=%u")))      \
    X(TAIL_SELF, 2, 0, 0, 0, 0, OPF_END, "tail call of the running function",                      \
      (Argc(1, " argc=%u")))                                                                       \
    X(TAIL_CALL, 2, 0, 0, 1, 0, OPF_END, "tail call", (Argc(1, " argc=%u")))                       \
    X(RETURN, 1, 0, 0, 1, 0, OPF_END, "return the top value", ())                                  \
    X(RETURN_NONE, 1, 0, 0, 0, 0, OPF_END, "return without a value (end of a top level)", ())      \
    X(RETURN_NIL, 1, 0, 0, 0, 0, OPF_END, "return nil (end of a function body)", ())               \
    X(RETURN_L, 2, 0, 0, 0, 0, OPF_END, "return a local", (Slot(1, " slot=%u")))                   \
    X(FN, 3, 0, 0, 0, 1, 0, "push a function value", (Function(1, " [const %u] "), Annotation(1))) \
    X(FN_CAPTURE, 4, 3, 3, 0, 1, 0,                                                                \
      "push a closure capturing n locals (records: u16 name constant, u8 slot)",                   \
      (Function(1, " fn=%u"), U8(3, " captures=%u")))                                              \
    X(YIELD, 1, 0, 0, 1, 0, 0, "pop a value and yield the fiber", ())                              \
    X(AWAIT, 1, 0, 0, 1, 1, 0, "await the value on top", ())                                       \
    X(THIS_INVOKE, 4, 0, 0, 0, 1, 0, "call a method of this",                                      \
      (Name(1, " [const %u]"), Argc(3, " argc=%u "), Annotation(1)))                               \
    X(BIND_THIS, 1, 0, 0, 1, 1, 0, "bind the function on top to this as a method", ())             \
    X(PUSH_BUILTIN, 3, 0, 0, 0, 1, 0, "push a builtin member",                                     \
      (Module(1, " mod:%d"), Member(2, " fn:%d -> %s")))                                           \
    X(CALL0_BUILTIN, 3, 0, 0, 0, 1, 0, "call a builtin function with 0 arguments",                 \
      (Module(1, " mod:%d"), BuiltinFn(2, " fn:%d -> %s")))                                        \
    X(CALL1_BUILTIN, 3, 0, 0, 1, 1, 0, "call a builtin function with 1 argument",                  \
      (Module(1, " mod:%d"), BuiltinFn(2, " fn:%d -> %s")))                                        \
    X(CALL2_BUILTIN, 3, 0, 0, 2, 1, 0, "call a builtin function with 2 arguments",                 \
      (Module(1, " mod:%d"), BuiltinFn(2, " fn:%d -> %s")))                                        \
    X(CALL3_BUILTIN, 3, 0, 0, 3, 1, 0, "call a builtin function with 3 arguments",                 \
      (Module(1, " mod:%d"), BuiltinFn(2, " fn:%d -> %s")))                                        \
    X(CALL4_BUILTIN, 3, 0, 0, 4, 1, 0, "call a builtin function with 4 arguments",                 \
      (Module(1, " mod:%d"), BuiltinFn(2, " fn:%d -> %s")))                                        \
    X(CALL5_BUILTIN, 3, 0, 0, 5, 1, 0, "call a builtin function with 5 arguments",                 \
      (Module(1, " mod:%d"), BuiltinFn(2, " fn:%d -> %s")))                                        \
    X(TRY_BEGIN, 6, 0, 0, 0, 0, OPF_OP_PREFIX, "open a try region",                                \
      (Target(1, " catch=%u"), Slot(3, " catch-slot=%u"), Target(4, " finally=%u")))               \
    X(TRY_END, 1, 0, 0, 0, 0, 0, "close the try region; go to its finally body", ())               \
    X(CATCH_BEGIN, 1, 0, 0, 1, 0, 0, "start a catch block (the exception popped)", ())             \
    X(CATCH_END, 1, 0, 0, 0, 0, 0, "end a catch block; go to its finally body", ())                \
    X(FINALLY_BEGIN, 1, 0, 0, 0, 0, 0, "start a finally block", ())                                \
    X(FINALLY_END, 1, 0, 0, 0, 0, 0, "end a finally block; continue what entered it", ())          \
    X(TRY_LEAVE, 5, 0, 0, 0, 0, OPF_END | OPF_OP_PREFIX,                                           \
      "leave try regions towards a target (kind 0 return, 1 break, 2 continue)",                   \
      (U8(1, " kind=%u"), U8(2, " levels=%u"), Target(3, " target=%u")))                           \
    X(THROW, 1, 0, 0, 1, 0, OPF_END, "throw the top value", ())                                    \
    X(FOREACH, 7, 0, 0, 0, 0, OPF_OP_PREFIX,                                                       \
      "next element into the value (and key) slot; at the end jump to the exit",                   \
      (Slot(1, " slot1=%u"), OptionalSlot(2, " slot2=%u"), Slot(3, " iterable=%u"),                \
       Slot(4, " index=%u"), Target(5, " end=%u")))                                                \
    X(ITER_BEGIN, 5, 0, 0, 0, 0, OPF_OP_PREFIX, "start a counted range loop",                      \
      (Slot(1, " slot=%u"), Slot(2, " end-slot=%u"), Target(3, " exit=%u")))                       \
    X(ITER_NEXT, 5, 0, 0, 0, 0, OPF_OP_PREFIX, "step a counted range loop",                        \
      (Slot(1, " slot=%u"), Slot(2, " end-slot=%u"), Target(3, " body=%u")))                       \
    X(LEN, 1, 0, 0, 1, 1, 0, "length of the top value", ())                                        \
    X(TYPE, 1, 0, 0, 1, 1, 0, "replace the value by its type mask as an integer", ())              \
    X(IS_ARRAY, 1, 0, 0, 1, 1, 0, "whether the top value is an array", ())                         \
    X(IS_OBJECT, 1, 0, 0, 1, 1, 0, "whether the top value is an object", ())                       \
    X(HAS_KEY, 1, 0, 0, 2, 1, 0, "pop key and container; push whether the key is in it", ())       \
    X(TO_STRING, 1, 0, 0, 1, 1, 0, "convert to string", ())                                        \
    X(TO_INT, 1, 0, 0, 1, 1, 0, "convert to int", ())                                              \
    X(TO_FLOAT, 1, 0, 0, 1, 1, 0, "convert to float", ())                                          \
    X(TO_CHAR, 1, 0, 0, 1, 1, 0, "convert to char", ())                                            \
    X(TO_I8, 1, 0, 0, 1, 1, 0, "convert to i8", ())                                                \
    X(TO_U8, 1, 0, 0, 1, 1, 0, "convert to u8", ())                                                \
    X(TO_I16, 1, 0, 0, 1, 1, 0, "convert to i16", ())                                              \
    X(TO_U16, 1, 0, 0, 1, 1, 0, "convert to u16", ())                                              \
    X(TO_I32, 1, 0, 0, 1, 1, 0, "convert to i32", ())                                              \
    X(TO_U32, 1, 0, 0, 1, 1, 0, "convert to u32", ())                                              \
    X(EXPORT, 9, 0, 0, 0, 0, 0,                                                                    \
      "export a global under a name (exported name, local name, type mask)",                       \
      (Name(3, " name=[%u] "), Annotation(3), Name(1, " as alias=[%u]"),                           \
       TypeWord(5, " type=0x%X "), Annotation(1)))                                                 \
    X(NEW, 2, 0, 0, 1, 1, OPF_OP_PREFIX, "pop class and arguments; push the new instance",         \
      (Argc(1, " argc=%u")))                                                                       \
    X(SUPER, 1, 0, 0, 0, 1, 0, "push the parent class's constructor bound to this", ())            \
    X(GUARD, 1, 0, 0, 1, 1, 0, "raise GuardCheck when the value on top is nil", ())                \
    X(LINE, 3, 0, 0, 0, 0, 0, "source line marker", (U16(1, " line=%u")))                          \
    X(FUNCNAME, 3, 0, 0, 0, 0, 0, "function name marker", (Name(1, " %q")))                        \
    X(FILENAME, 3, 0, 0, 0, 0, 0, "file name marker", (Name(1, " %q")))                            \
    X(BREAKPOINT, 3, 0, 0, 0, 0, 0, "breakpoint", (U16(1, " code=%u")))                            \
    X(GET_BLK_LC, 3, 0, 0, 0, 1, 0, "push block-local[index]",                                     \
      (Slot(1, " blk=%u"), Index(2, " idx=%u")))                                                   \
    X(GET_BLK_LL, 3, 0, 0, 0, 1, 0, "push block-local[index-local]",                               \
      (Slot(1, " blk=%u"), Slot(2, " idx=%u")))                                                    \
    X(GET_BLK_LI, 2, 0, 0, 1, 1, 0, "replace the index on top by block-local[index]",              \
      (Slot(1, " slot=%u")))                                                                       \
    X(SET_BLK_LC, 3, 0, 0, 1, 0, 0, "block-local[index] = popped value",                           \
      (Slot(1, " blk=%u"), Index(2, " idx=%u")))                                                   \
    X(SET_BLK_LL, 3, 0, 0, 1, 0, 0, "block-local[index-local] = popped value",                     \
      (Slot(1, " blk=%u"), Slot(2, " idx=%u")))                                                    \
    X(SET_BLK_LLC, 4, 0, 0, 0, 0, 0, "block-local[index] = local",                                 \
      (Slot(1, " blk=%u"), Index(2, " idx=%u"), Slot(3, " src=%u")))                               \
    X(SET_BLK_LLL, 4, 0, 0, 0, 0, 0, "block-local[index-local] = local",                           \
      (Slot(1, " blk=%u"), Slot(2, " idx=%u"), Slot(3, " src=%u")))                                \
    X(LOCAL_BLK_LC, 4, 0, 0, 0, 0, 0, "local = block-local[index]",                                \
      (Slot(1, " dst=%u"), Slot(2, " blk=%u"), Index(3, " idx=%u")))                               \
    X(LOCAL_BLK_LL, 4, 0, 0, 0, 0, 0, "local = block-local[index-local]",                          \
      (Slot(1, " dst=%u"), Slot(2, " blk=%u"), Slot(3, " idx=%u")))                                \
    X(ARITH_BLK_LC, 5, 0, 0, 0, 0, 0, "block element operator= value",                             \
      (Slot(1, " blk=%u"), Slot(2, " idx=%u"), Operator(3, " op=%s"), I8(4, " imm=%d")))           \
    X(ARITH_BLK_LL, 5, 0, 0, 0, 0, 0, "block element operator= local",                             \
      (Slot(1, " blk=%u"), Slot(2, " idx=%u"), Operator(3, " op=%s"), Slot(4, " src=%u")))         \
    X(ARITH_BLK_IC, 5, 0, 0, 0, 0, 0, "block element (literal index) operator= value",             \
      (Slot(1, " blk=%u"), Index(2, " idx=%u(lit)"), Operator(3, " op=%s"), I8(4, " imm=%d")))     \
    X(ARITH_BLK_IL, 5, 0, 0, 0, 0, 0, "block element (literal index) operator= local",             \
      (Slot(1, " blk=%u"), Index(2, " idx=%u(lit)"), Operator(3, " op=%s"), Slot(4, " src=%u")))   \
    X(CONCAT, 1, 0, 0, 2, 1, 0, "concatenate the two top values as text", ())                      \
    X(ARITH_FMA_LLL, 5, 0, 0, 0, 0, 0, "local = a * b + c (locals)",                               \
      (Slot(1, " L%u"), Slot(2, " = L%u"), Slot(3, " * L%u"), Slot(4, " + L%u")))                  \
    X(INVOKE_INSTANCE, 6, 0, 0, 1, 1, 0,                                                           \
      "call a method of a class instance (receiver on top of the arguments)",                      \
      (Name(1, " [const %u]"), Argc(3, " argc=%u"), U16(4, " slot=%u "), Annotation(1)))           \
    X(CMP_JUMP_LC32, 9, 0, 0, 0, 0, 0,                                                             \
      "compare a local with an integer; jump forward when it does not hold",                       \
      (Slot(1, " slot=%u"), Comparison(2, " %s"), I32(3, " %d"),                                   \
       Branch(7, " offset=%u target=[%t]")))                                                       \
    X(GET_LOCAL_PROP, 4, 0, 0, 0, 1, 0, "push object-local.key",                                   \
      (Slot(1, " obj=%u"), Name(2, " key=%s")))                                                    \
    X(GET_THIS_SLOT, 3, 0, 0, 0, 1, OPF_RUNTIME_ONLY,                                              \
      "rewritten GET_THIS_PROP: push a field of this", (U16(1, " idx=%u")))                        \
    X(SET_THIS_SLOT, 3, 0, 0, 1, 0, OPF_RUNTIME_ONLY,                                              \
      "rewritten SET_THIS_PROP: store a field of this", (U16(1, " idx=%u")))                       \
    X(GET_THIS_CONST, 3, 0, 0, 0, 1, OPF_RUNTIME_ONLY,                                             \
      "rewritten GET_THIS_PROP: push a constant member of this's class", (U16(1, " idx=%u")))      \
    X(THIS_ARITH_SLOT_L, 5, 0, 0, 0, 0, OPF_RUNTIME_ONLY, "rewritten THIS_ARITH_L",                \
      (U16(1, " slot=%u"), Operator(3, " op=%s"), Slot(4, " src=%u")))                             \
    X(THIS_ARITH_SLOT_C, 5, 0, 0, 0, 0, OPF_RUNTIME_ONLY, "rewritten THIS_ARITH_C",                \
      (U16(1, " slot=%u"), Operator(3, " op=%s"), I8(4, " imm=%d")))                               \
    X(THIS_INVOKE_SLOT, 4, 0, 0, 0, 1, OPF_RUNTIME_ONLY, "rewritten THIS_INVOKE",                  \
      (U16(1, " member=%u"), Argc(3, " argc=%u")))                                                 \
    X(GET_THIS_ARR_L, 4, 0, 0, 0, 1, 0, "push this.key[index-local]",                              \
      (Name(1, " this.%s"), Slot(3, "[local %u]")))                                                \
    X(GET_THIS_ARR_SLOT_L, 4, 0, 0, 0, 1, 0, "rewritten GET_THIS_ARR_L",                           \
      (U16(1, " slot=%u"), Slot(3, " [local %u]")))                                                \
    X(SUPER_INVOKE, 4, 0, 0, 0, 1, 0, "call a parent-class method on this",                        \
      (Name(1, " super.%s"), Argc(3, " argc=%u")))                                                 \
    X(CALL_GLOBAL, 4, 0, 0, 0, 1, 0, "call a global function",                                     \
      (Name(1, " %s"), Argc(3, "(argc=%u)")))                                                      \
    X(CONCAT_N, 2, 0, 0, 0, 1, 0, "concatenate the n top values as text", (Pieces(1, " n=%u")))    \
    X(NIL_LOCAL, 2, 0, 0, 0, 0, 0, "set a local to nil", (Slot(1, " slot=%u")))                    \
    X(CALL_WITH_THIS, 2, 0, 0, 2, 1, 0, "call a function as a method of a given receiver",         \
      (Argc(1, " argc=%u")))                                                                       \
    X(OBJ_ARITH_L, 6, 0, 0, 0, 0, 0, "object-local.key operator= local",                           \
      (Slot(1, " obj=%u"), Name(2, " key=%s"), Operator(4, " op=%s"), Slot(5, " src=%u")))         \
    X(PUSH_HOST, 9, 0, 0, 0, 1, 0, "push a host function", (Host(1, " %s")))                       \
    X(CALL0_HOST, 9, 0, 0, 0, 1, 0, "call a host function with 0 arguments", (Host(1, " %s")))     \
    X(CALL1_HOST, 9, 0, 0, 1, 1, 0, "call a host function with 1 argument", (Host(1, " %s")))      \
    X(CALL2_HOST, 9, 0, 0, 2, 1, 0, "call a host function with 2 arguments", (Host(1, " %s")))     \
    X(CALL3_HOST, 9, 0, 0, 3, 1, 0, "call a host function with 3 arguments", (Host(1, " %s")))     \
    X(CALL4_HOST, 9, 0, 0, 4, 1, 0, "call a host function with 4 arguments", (Host(1, " %s")))     \
    X(CALL5_HOST, 9, 0, 0, 5, 1, 0, "call a host function with 5 arguments", (Host(1, " %s")))     \
    X(INVOKE_MEMBER, 11, 0, 0, 1, 1, 0,                                                            \
      "call a member of the receiver on top of the arguments (inline cache)",                      \
      (Name(1, " [const %u]"), Argc(3, " argc=%u"), U8(4, " mode=%u"), U32(5, " guard=%u"),        \
       U16(9, " slot=%u "), Annotation(1)))                                                        \
    X(INVOKE_GLOBAL_CACHED, 13, 0, 0, 0, 1, 0, "call global.member (inline cache)",                \
      (Name(1, " %s"), Name(3, ".%s"), Argc(5, " argc=%u"), U8(6, " mode=%u"),                     \
       U32(7, " guard=%u"), U16(11, " slot=%u")))                                                  \
    X(TAIL_THIS_INVOKE, 4, 0, 0, 0, 0, OPF_END, "tail call of a method of this",                   \
      (Name(1, " [const %u]"), Argc(3, " argc=%u "), Annotation(1)))                               \
    X(TAIL_THIS_INVOKE_SLOT, 4, 0, 0, 0, 0, OPF_END | OPF_RUNTIME_ONLY,                            \
      "rewritten TAIL_THIS_INVOKE", (U16(1, " member=%u"), Argc(3, " argc=%u")))                   \
    X(SUPER_INVOKE_SLOT, 4, 0, 0, 0, 1, OPF_RUNTIME_ONLY, "rewritten SUPER_INVOKE",                \
      (U16(1, " member=%u"), Argc(3, " argc=%u")))                                                 \
    X(SET_THIS_ARR_L, 4, 0, 0, 1, 0, 0, "this.key[index-local] = popped value",                    \
      (Name(1, " this.%s"), Slot(3, "[local %u] = TOS")))                                          \
    X(SET_THIS_ARR_SLOT_L, 4, 0, 0, 1, 0, 0, "rewritten SET_THIS_ARR_L",                           \
      (U16(1, " slot=%u"), Slot(3, " [local %u] = TOS")))                                          \
    X(SET_THIS_ARR_LL, 5, 0, 0, 0, 0, 0, "this.key[index-local] = local",                          \
      (Name(1, " this.%s"), Slot(3, "[local %u]"), Slot(4, " = local %u")))                        \
    X(SET_THIS_ARR_SLOT_LL, 5, 0, 0, 0, 0, 0, "rewritten SET_THIS_ARR_LL",                         \
      (U16(1, " slot=%u"), Slot(3, " [local %u]"), Slot(4, " = local %u")))                        \
    /* The fused forms: each replaces the instructions after its name, keeping their    */         \
    /* bytes (an OPK_OPCODE for each opcode but the first) so that its length is theirs. */        \
    X(IMM16_ARITH_L, 6, 0, 0, 0, 0, OPF_INTERNAL, "IMM16, ARITH_L: local = local operator k",      \
      (I16(1, " %d"), KeptOp(3, ""), Slot(4, " dst=%u"), Operator(5, " op=%s")))                   \
    X(IMM32_ARITH_L, 8, 0, 0, 0, 0, OPF_INTERNAL, "IMM32, ARITH_L: local = local operator k",      \
      (I32(1, " %d"), KeptOp(5, ""), Slot(6, " dst=%u"), Operator(7, " op=%s")))                   \
    X(GLOBAL_ARITH_C, 9, 0, 0, 0, 0, OPF_INTERNAL,                                                 \
      "GET_GLOBAL, ARITH_IMM8, SET_GLOBAL of one name: global = global operator value",            \
      (Name(1, " [const %u]"), KeptOp(3, ""), Operator(4, " op=%s"), I8(5, " imm=%d"),             \
       KeptOp(6, ""), Name(7, " "), Annotation(1)))                                                \
    X(GLOBAL_ADD, 4, 0, 0, 1, 1, OPF_INTERNAL, "GET_GLOBAL, ADD: top = top + global",              \
      (Name(1, " [const %u]"), KeptOp(3, " "), Annotation(1)))                                     \
    X(LOCAL_PROP_ARITH_C, 11, 0, 0, 0, 0, OPF_INTERNAL,                                            \
      "GET_LOCAL_PROP, ARITH_IMM8, SET_OBJ_L of one local and key: field operator= value",         \
      (Slot(1, " obj=%u"), Name(2, " key=%s"), KeptOp(4, ""), Operator(5, " op=%s"),               \
       I8(6, " imm=%d"), KeptOp(7, ""), Slot(8, ""), Name(9, "")))                                 \
    X(ARITH_L_IMM8_INTO_L, 7, 0, 0, 0, 0, OPF_INTERNAL,                                            \
      "ARITH_L_IMM8, ARITH_L: local b = local b operator (local a operator value)",                \
      (Slot(1, " slot=%u"), Operator(2, " op=%s"), I8(3, " imm=%d"), KeptOp(4, ""),                \
       Slot(5, " into=%u"), Operator(6, " op=%s")))                                                \
    X(CALL_LOCAL0, 3, 0, 0, 0, 1, OPF_INTERNAL,                                                    \
      "GET_LOCAL0, CALL: call the function local 0 holds", (KeptOp(1, ""), Argc(2, " argc=%u")))   \
    X(CALL_LOCAL1, 3, 0, 0, 0, 1, OPF_INTERNAL,                                                    \
      "GET_LOCAL1, CALL: call the function local 1 holds", (KeptOp(1, ""), Argc(2, " argc=%u")))   \
    X(CALL_LOCAL2, 3, 0, 0, 0, 1, OPF_INTERNAL,                                                    \
      "GET_LOCAL2, CALL: call the function local 2 holds", (KeptOp(1, ""), Argc(2, " argc=%u")))   \
    X(CALL_LOCAL3, 3, 0, 0, 0, 1, OPF_INTERNAL,                                                    \
      "GET_LOCAL3, CALL: call the function local 3 holds", (KeptOp(1, ""), Argc(2, " argc=%u")))   \
    X(CONSTANT_ARITH_L, 6, 0, 0, 0, 0, OPF_INTERNAL,                                               \
      "CONSTANT of a number, ARITH_L: local = local operator k",                                   \
      (Const(1, " [const %u] "), Annotation(1), KeptOp(3, ""), Slot(4, " dst=%u"),                 \
       Operator(5, " op=%s")))                                                                     \
    X(CONSTANT_FLOAT_OP, 4, 0, 0, 1, 1, OPF_INTERNAL,                                              \
      "CONSTANT of a float, ADD, SUB, MUL or DIV: top = top operator k",                           \
      (Const(1, " [const %u] "), Annotation(1), KeptOp(3, " %s")))                                 \
    X(ARITH_LL_PUSH_L, 7, 0, 0, 0, 0, OPF_INTERNAL,                                                \
      "ARITH_LL_PUSH, ARITH_L: local c = local c operator (local a operator local b)",             \
      (Slot(1, " a=%u"), Operator(2, " op=%s"), Slot(3, " b=%u"), KeptOp(4, ""),                   \
       Slot(5, " into=%u"), Operator(6, " op=%s")))                                                \
    X(CONSTANT_LOCAL_OP, 6, 0, 0, 0, 1, OPF_INTERNAL,                                              \
      "CONSTANT of a float, GET_LOCAL, ADD, SUB, MUL or DIV: push k operator local",               \
      (Const(1, " [const %u] "), Annotation(1), KeptOp(3, ""), Slot(4, " slot=%u"),                \
       KeptOp(5, " %s")))                                                                          \
    X(CONSTANT_LOCALN_OP, 5, 0, 0, 0, 1, OPF_INTERNAL,                                             \
      "CONSTANT of a float, GET_LOCAL0..3, ADD, SUB, MUL or DIV: push k operator local",           \
      (Const(1, " [const %u] "), Annotation(1), KeptOp(3, " %s"), KeptOp(4, " %s")))               \
    X(LOCAL_FLOAT_OP, 6, 0, 0, 0, 1, OPF_INTERNAL,                                                 \
      "GET_LOCAL, CONSTANT of a float, ADD, SUB, MUL or DIV: push local operator k",               \
      (Slot(1, " slot=%u"), KeptOp(2, ""), Const(3, " [const %u] "), Annotation(3),                \
       KeptOp(5, " %s")))                                                                          \
    X(LOCALN_FLOAT_OP, 5, 0, 0, 0, 1, OPF_INTERNAL,                                                \
      "GET_LOCAL0..3, CONSTANT of a float, ADD, SUB, MUL or DIV: push local operator k",           \
      (Slot(1, " slot=%u"), Const(2, " [const %u] "), Annotation(2), KeptOp(4, " %s")))            \
    X(LOCAL_OP, 3, 0, 0, 1, 1, OPF_INTERNAL,                                                       \
      "GET_LOCAL, ADD, SUB, MUL or DIV: top = top operator local",                                 \
      (Slot(1, " slot=%u"), KeptOp(2, " %s")))                                                     \
    X(LOCAL0_OP, 2, 0, 0, 1, 1, OPF_INTERNAL,                                                      \
      "GET_LOCAL0, ADD, SUB, MUL or DIV: top = top operator local 0", (KeptOp(1, " %s")))          \
    X(LOCAL1_OP, 2, 0, 0, 1, 1, OPF_INTERNAL,                                                      \
      "GET_LOCAL1, ADD, SUB, MUL or DIV: top = top operator local 1", (KeptOp(1, " %s")))          \
    X(LOCAL2_OP, 2, 0, 0, 1, 1, OPF_INTERNAL,                                                      \
      "GET_LOCAL2, ADD, SUB, MUL or DIV: top = top operator local 2", (KeptOp(1, " %s")))          \
    X(LOCAL3_OP, 2, 0, 0, 1, 1, OPF_INTERNAL,                                                      \
      "GET_LOCAL3, ADD, SUB, MUL or DIV: top = top operator local 3", (KeptOp(1, " %s")))          \
    X(ARITH_LL_PUSH_OP, 5, 0, 0, 1, 1, OPF_INTERNAL,                                               \
      "ARITH_LL_PUSH, ADD, SUB, MUL or DIV: top = top operator (local a operator local b)",        \
      (Slot(1, " a=%u"), Operator(2, " op=%s"), Slot(3, " b=%u"), KeptOp(4, " %s")))               \
    X(NEG_LOCAL, 5, 0, 0, 0, 0, OPF_INTERNAL,                                                      \
      "GET_LOCAL, NEG, SET_LOCAL of the same local: local = -local",                               \
      (Slot(1, " slot=%u"), KeptOp(2, ""), KeptOp(3, ""), Slot(4, "")))                            \
    X(NEG_LOCALN, 4, 0, 0, 0, 0, OPF_INTERNAL,                                                     \
      "GET_LOCAL0..3, NEG, SET_LOCAL of the same local: local = -local",                           \
      (KeptOp(1, ""), KeptOp(2, ""), Slot(3, " slot=%u")))                                         \
    X(NIL_LOCALS, 4, 0, 0, 0, 0, OPF_INTERNAL, "NIL_LOCAL, NIL_LOCAL: two locals emptied",         \
      (Slot(1, " slot=%u"), KeptOp(2, ""), Slot(3, " slot=%u")))                                   \
    /* The loop forms hold the bound's slot in the opcode byte after their INC_LOCAL's,      */    \
    /* taken from the CMP_JUMP_LL that their LOOP goes back to.                             */     \
    X(INC_LT_LOOP, 5, 0, 0, 0, 0, OPF_INTERNAL,                                                    \
      "INC_LOCAL, LOOP back to a CMP_JUMP_LL of local < bound that exits after it: step, test",    \
      (Slot(1, " slot=%u"), Slot(2, " < slot=%u"), Loop(3, " offset=%u target=[%t]")))             \
    X(INC_NIL_LT_LOOP, 7, 0, 0, 0, 0, OPF_INTERNAL,                                                \
      "INC_LOCAL, NIL_LOCAL, LOOP as for INC_LT_LOOP: step, one local emptied, test",              \
      (Slot(1, " slot=%u"), Slot(2, " < slot=%u"), Slot(3, " nil=%u"), KeptOp(4, ""),              \
       Loop(5, " offset=%u target=[%t]")))                                                         \
    X(INC_NILS_LT_LOOP, 9, 0, 0, 0, 0, OPF_INTERNAL,                                               \
      "INC_LOCAL, NIL_LOCAL, NIL_LOCAL, LOOP as for INC_LT_LOOP: step, two locals emptied, test",  \
      (Slot(1, " slot=%u"), Slot(2, " < slot=%u"), Slot(3, " nil=%u"), KeptOp(4, ""),              \
       Slot(5, " nil=%u"), KeptOp(6, ""), Loop(7, " offset=%u target=[%t]")))                      \
    X(IMM16_OP, 4, 0, 0, 1, 1, OPF_INTERNAL,                                                       \
      "IMM16, ADD, SUB, MUL, DIV or MOD: top = top operator k", (I16(1, " %d"), KeptOp(3, " %s"))) \
    X(IMM32_OP, 6, 0, 0, 1, 1, OPF_INTERNAL,                                                       \
      "IMM32, ADD, SUB, MUL, DIV or MOD: top = top operator k", (I32(1, " %d"), KeptOp(5, " %s"))) \
    X(NIL_ITER_NEXT, 7, 0, 0, 0, 0, OPF_INTERNAL,                                                  \
      "NIL_LOCAL, ITER_NEXT: one local emptied, step a counted range loop",                        \
      (Slot(1, " nil=%u"), KeptOp(2, ""), Slot(3, " slot=%u"), Slot(4, " end-slot=%u"),            \
       Target(5, " body=%u")))                                                                     \
    X(NILS_ITER_NEXT, 9, 0, 0, 0, 0, OPF_INTERNAL,                                                 \
      "NIL_LOCAL, NIL_LOCAL, ITER_NEXT: two locals emptied, step a counted range loop",            \
      (Slot(1, " nil=%u"), KeptOp(2, ""), Slot(3, " nil=%u"), KeptOp(4, ""), Slot(5, " slot=%u"),  \
       Slot(6, " end-slot=%u"), Target(7, " body=%u")))                                            \
    /* An operator and the store of its result, in the operators' order. */                        \
    X(ADD_SET_LOCAL, 3, 0, 0, 2, 0, OPF_INTERNAL, "ADD, SET_LOCAL: local = below + top",           \
      (KeptOp(1, ""), Slot(2, " slot=%u")))                                                        \
    X(SUB_SET_LOCAL, 3, 0, 0, 2, 0, OPF_INTERNAL, "SUB, SET_LOCAL: local = below - top",           \
      (KeptOp(1, ""), Slot(2, " slot=%u")))                                                        \
    X(MUL_SET_LOCAL, 3, 0, 0, 2, 0, OPF_INTERNAL, "MUL, SET_LOCAL: local = below * top",           \
      (KeptOp(1, ""), Slot(2, " slot=%u")))                                                        \
    X(DIV_SET_LOCAL, 3, 0, 0, 2, 0, OPF_INTERNAL, "DIV, SET_LOCAL: local = below / top",           \
      (KeptOp(1, ""), Slot(2, " slot=%u")))                                                        \
    X(CONSTANT_OP_SET_LOCAL, 6, 0, 0, 1, 0, OPF_INTERNAL,                                          \
      "CONSTANT of a float, ADD, SUB, MUL or DIV, SET_LOCAL: local = top operator k",              \
      (Const(1, " [const %u] "), Annotation(1), KeptOp(3, " %s"), KeptOp(4, ""),                   \
       Slot(5, " slot=%u")))                                                                       \
    X(LOCAL_PROP_OP, 5, 0, 0, 1, 1, OPF_INTERNAL,                                                  \
      "GET_LOCAL_PROP, ADD, SUB, MUL or DIV: top = top operator object-local.key",                 \
      (Slot(1, " obj=%u"), Name(2, " key=%s"), KeptOp(4, " %s")))                                  \
    X(ARR_LL_ARITH_L, 6, 0, 0, 0, 0, OPF_INTERNAL,                                                 \
      "GET_ARR_LL, ARITH_L: local = local operator array-local[index-local]",                      \
      (Slot(1, " arr=%u"), Slot(2, " idx=%u"), KeptOp(3, ""), Slot(4, " dst=%u"),                  \
       Operator(5, " op=%s")))

// A value is the position of its row, from OP_NOP at 0, and serves both as the byte in the code
// and as the index into OPCODE_INFO and OPCODE_OPERANDS. A row put in the middle renumbers the
// rows after it, and chunks stored earlier would decode as other instructions. As a uint8_t the
// enum has room for 256 rows; one more does not compile.
enum Opcode : uint8_t {
// The ellipsis swallows the other eight columns, so a new column needs no change here. The name is
// pasted as written, so a macro called TRUE or FALSE would not replace it.
#define PELKOR_OPCODE_ENUM(name, ...) OP_##name,
    PELKOR_OPCODES(PELKOR_OPCODE_ENUM)
#undef PELKOR_OPCODE_ENUM
};

#define PELKOR_OPCODE_COUNT_ONE(...) +1
// Expands to 0 +1 +1 and so on, one term per row, a constant that can bound the arrays below. It
// is also the limit for decoding: a code byte at or above it is no instruction, and
// InstructionLength answers 0 for it.
constexpr int OPCODE_COUNT = 0 PELKOR_OPCODES(PELKOR_OPCODE_COUNT_ONE);
#undef PELKOR_OPCODE_COUNT_ONE
// The opcodes a chunk may hold when it is stored or checked: the table less the
// fused forms at its end.
constexpr int PACKAGE_OPCODE_COUNT = OP_IMM16_ARITH_L;
// Rows count from 0, so the value of the first fused opcode is the number of rows before it;
// OP_SET_THIS_ARR_SLOT_LL, straight before it, is 197. Adding or removing a package row stops the
// build here until the number is changed as well. Swapping two package rows goes unnoticed, since
// the count stays the same.
static_assert(PACKAGE_OPCODE_COUNT == 198, "the fused forms follow the package instructions");

// One row of the table, as data.
struct OpcodeInfo {
    // The fields are filled by position in opcodes.cpp, and most are uint8_t, so swapping two of
    // them here alone would compile and give wrong lengths or pops. The name has no OP_ prefix,
    // whatever the flags say about the listing.
    const char* name;
    // For the reader only; no code here decodes it. In a fused row it starts with the instructions
    // replaced, in their order.
    const char* effect;
    // This is the real length just when lenAt is 0; otherwise use InstructionLength. The 12 of
    // JUMP_TABLE are 10 bytes up to and including the count and 2 for the default target.
    uint8_t length;         // total bytes, or the fixed part of JUMP_TABLE and FN_CAPTURE
    // 9 in JUMP_TABLE, 3 in FN_CAPTURE and 0 in the other rows; 0 is free to mean none because
    // offset 0 is the opcode. Check that the count byte lies inside the code before reading it, as
    // InstructionLength does.
    uint8_t lenAt;          // offset of the repeat count (0: fixed length)
    // 2 for a target of JUMP_TABLE, 3 for a record of FN_CAPTURE. The count is one byte, so the
    // longest FN_CAPTURE has 4 + 3 * 255 = 769 bytes, and the product needs a type wider than
    // uint8_t.
    uint8_t lenEach;        // bytes per repeated part
    // The fixed share alone: INVOKE_INSTANCE has 1 for the receiver, but with argc=2 it needs 3
    // values. DUP has 1 here although it removes nothing in effect, which lets a check see that it
    // needs a value.
    uint8_t pops;           // values needed on the stack, besides the count operand's
    // DUP has 2, and no other row more than 1. A path that jumps away is not described by it.
    uint8_t pushes;         // values left on the fall-through path
    // Not a column of the table: CountAt derives it from the operands, so the two cannot drift
    // apart. It is 1 for CALL and 5 for INVOKE_GLOBAL_CACHED. It concerns the stack, while lenAt
    // concerns the length; no row has both.
    uint8_t countAt;        // offset of the operand that adds to the pops (0: none)
    // Tells InstructionPops whether to read one byte or two and whether to double the number. When
    // countAt is 0 it holds OPK_U8 and means nothing.
    OperandKind countKind;  // its kind: OPK_ARGC, OPK_PIECES, OPK_COUNT or OPK_PAIRS
    // A set of bits to be tested with &, not ==: TAIL_THIS_INVOKE_SLOT has both OPF_END and
    // OPF_RUNTIME_ONLY.
    uint8_t flags;          // OpcodeFlags
};

// The definition is constexpr, which would give the array internal linkage if this declaration did
// not come first, so opcodes.cpp must include this header ahead of it. A raw code byte can be
// OPCODE_COUNT or more and has to be checked before it is used as an index.
extern const OpcodeInfo OPCODE_INFO[OPCODE_COUNT];
// Indexed by the same opcode as OPCODE_INFO. The two are held together at compile time: the
// static_assert in opcodes.cpp fails when a row's operands do not cover the bytes its length
// gives.
extern const OperandFormat OPCODE_OPERANDS[OPCODE_COUNT];

// Name of the opcodes below OPCODE_COUNT; any other number writes "unknown %d\n"
// on standard output and gives "UNKNOWN_OP".
const char* OpcodeName(int opcode);

// Byte length of the instruction at ip; 0 when ip >= length, for a byte that is no
// opcode, or when the count byte of JUMP_TABLE / FN_CAPTURE lies outside the code.
// It does not check that the whole instruction fits.
uint32_t InstructionLength(const uint8_t* code, uint32_t length, uint32_t ip);

// Values the instruction at ip pops, counting its count operand; the caller has
// checked that the whole instruction lies inside the code.
int InstructionPops(const uint8_t* code, uint32_t ip);
// Net depth change on the fall-through path (pushes minus pops).
int InstructionStackEffect(const uint8_t* code, uint32_t ip);

// Little-endian operand reads (no alignment in the code).
inline uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
// Built from single bytes, so p needs no alignment and the host's byte order does not matter: 78
// 56 34 12 gives 0x12345678. The caller must know that 4 bytes can be read at p.
inline uint32_t ReadU32(const uint8_t* p) {
    // Each byte is cast before its shift. Otherwise it would be promoted to int, and a top byte of
    // 0x80 or more shifted by 24 would run into the sign bit. ReadU16 needs no casts, since 0xFF
    // << 8 fits an int.
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
// Converting at the end keeps the bits: FF FF FF FF is 0xFFFFFFFF and comes out as -1. The min and
// max of JUMP_TABLE are signed in this way, so a table can start below zero.
inline int32_t ReadI32(const uint8_t* p) { return int32_t(ReadU32(p)); }

}  // namespace pelkor
