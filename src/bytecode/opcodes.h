// The bytecode instruction set: the one table of the 198 opcodes, from which the
// Opcode enum, the name table, the instruction lengths and the stack effects are
// generated (and the interpreter's dispatch table, with the same X-macro).  What
// each opcode does at run time lives with the interpreter; the operand checks
// live with the validator, the line formats with the disassembler.
#pragma once

#include <cstdint>

namespace pelkor {

// Variable part of an instruction's pops, read from a count operand.
enum StackCount : uint8_t {
    SC_NONE = 0,
    SC_U8_AT1,     // u8 count at +1 (argc, CONCAT_N pieces)
    SC_U8_AT3,     // u8 argc at +3 (after a u16 name or member index)
    SC_U8_AT5,     // u8 argc at +5 (after two u16 names)
    SC_U16_AT1,    // u16 element count at +1
    SC_U16_AT1_X2  // u16 pair count at +1, two values per pair
};

// OpcodeFlags.
enum OpcodeFlags : uint8_t {
    OPF_END = 0x1,           // control never falls through to the next instruction
    OPF_RUNTIME_ONLY = 0x2,  // only the interpreter writes it; checked chunks refuse it
    OPF_HOST = 0x4,          // host call: its 8 operand bytes are patched by the linker
};

// X(NAME, LENGTH, LEN_AT, LEN_EACH, POPS, PUSHES, COUNT, FLAGS)
//   LENGTH    total bytes, opcode included (the fixed part for variable forms)
//   LEN_AT    offset of the u8 that counts repeated parts (0: fixed length)
//   LEN_EACH  bytes per repeated part
//   POPS      values the instruction needs on the stack (plus COUNT's part)
//   PUSHES    values it leaves on the fall-through path
//   COUNT     StackCount: a count operand that adds to POPS
// The net effect PUSHES - POPS - count is the depth change on fall-through.
// INVOKE_INSTANCE and INVOKE_MEMBER take the receiver from the top, above the
// arguments, as code generation pushes them; either way they pop 1 + argc.
#define PELKOR_OPCODES(X)                                                          \
    X(NOP, 1, 0, 0, 0, 0, SC_NONE, 0)                                              \
    X(CONSTANT, 3, 0, 0, 0, 1, SC_NONE, 0)                                         \
    X(NIL, 1, 0, 0, 0, 1, SC_NONE, 0)                                              \
    X(TRUE, 1, 0, 0, 0, 1, SC_NONE, 0)                                             \
    X(FALSE, 1, 0, 0, 0, 1, SC_NONE, 0)                                            \
    X(ONE, 1, 0, 0, 0, 1, SC_NONE, 0)                                              \
    X(NEG_ONE, 1, 0, 0, 0, 1, SC_NONE, 0)                                          \
    X(IMM8, 2, 0, 0, 0, 1, SC_NONE, 0)                                             \
    X(IMM16, 3, 0, 0, 0, 1, SC_NONE, 0)                                            \
    X(IMM32, 5, 0, 0, 0, 1, SC_NONE, 0)                                            \
    X(IMM_CHAR, 5, 0, 0, 0, 1, SC_NONE, 0)                                         \
    X(POP, 1, 0, 0, 1, 0, SC_NONE, 0)                                              \
    X(DUP, 1, 0, 0, 1, 2, SC_NONE, 0)                                              \
    X(NEG, 1, 0, 0, 1, 1, SC_NONE, 0)                                              \
    X(NOT, 1, 0, 0, 1, 1, SC_NONE, 0)                                              \
    X(BITNOT, 1, 0, 0, 1, 1, SC_NONE, 0)                                           \
    X(ADD, 1, 0, 0, 2, 1, SC_NONE, 0)                                              \
    X(SUB, 1, 0, 0, 2, 1, SC_NONE, 0)                                              \
    X(MUL, 1, 0, 0, 2, 1, SC_NONE, 0)                                              \
    X(DIV, 1, 0, 0, 2, 1, SC_NONE, 0)                                              \
    X(MOD, 1, 0, 0, 2, 1, SC_NONE, 0)                                              \
    X(POW, 1, 0, 0, 2, 1, SC_NONE, 0)                                              \
    X(AND, 1, 0, 0, 2, 1, SC_NONE, 0)                                              \
    X(OR, 1, 0, 0, 2, 1, SC_NONE, 0)                                               \
    X(XOR, 1, 0, 0, 2, 1, SC_NONE, 0)                                              \
    X(SHL, 1, 0, 0, 2, 1, SC_NONE, 0)                                              \
    X(SHR, 1, 0, 0, 2, 1, SC_NONE, 0)                                              \
    X(USHR, 1, 0, 0, 2, 1, SC_NONE, 0)                                             \
    X(IS_NIL, 1, 0, 0, 1, 1, SC_NONE, 0)                                           \
    X(IS_NOT_NIL, 1, 0, 0, 1, 1, SC_NONE, 0)                                       \
    X(EQUAL, 1, 0, 0, 2, 1, SC_NONE, 0)                                            \
    X(NOT_EQUAL, 1, 0, 0, 2, 1, SC_NONE, 0)                                        \
    X(LESS, 1, 0, 0, 2, 1, SC_NONE, 0)                                             \
    X(LESS_EQUAL, 1, 0, 0, 2, 1, SC_NONE, 0)                                       \
    X(GREATER, 1, 0, 0, 2, 1, SC_NONE, 0)                                          \
    X(GREATER_EQUAL, 1, 0, 0, 2, 1, SC_NONE, 0)                                    \
    X(APPROX_EQ, 1, 0, 0, 2, 1, SC_NONE, 0)                                        \
    X(CMP_IS, 1, 0, 0, 2, 1, SC_NONE, 0)                                           \
    X(JUMP_IF_FALSE, 3, 0, 0, 1, 0, SC_NONE, 0)                                    \
    X(JUMP_IF_TRUE, 3, 0, 0, 1, 0, SC_NONE, 0)                                     \
    X(JUMP, 3, 0, 0, 0, 0, SC_NONE, OPF_END)                                       \
    X(LOOP, 3, 0, 0, 0, 0, SC_NONE, OPF_END)                                       \
    X(JUMP_TABLE, 12, 9, 2, 1, 0, SC_NONE, OPF_END)                                \
    X(CMP_JUMP_LL, 6, 0, 0, 0, 0, SC_NONE, 0)                                      \
    X(CMP_JUMP_LC, 6, 0, 0, 0, 0, SC_NONE, 0)                                      \
    X(DEFINE_GLOBAL, 3, 0, 0, 1, 0, SC_NONE, 0)                                    \
    X(GET_GLOBAL, 3, 0, 0, 0, 1, SC_NONE, 0)                                       \
    X(SET_GLOBAL, 3, 0, 0, 1, 0, SC_NONE, 0)                                       \
    X(GET_LOCAL, 2, 0, 0, 0, 1, SC_NONE, 0)                                        \
    X(SET_LOCAL, 2, 0, 0, 1, 0, SC_NONE, 0)                                        \
    X(GET_LOCAL0, 1, 0, 0, 0, 1, SC_NONE, 0)                                       \
    X(GET_LOCAL1, 1, 0, 0, 0, 1, SC_NONE, 0)                                       \
    X(GET_LOCAL2, 1, 0, 0, 0, 1, SC_NONE, 0)                                       \
    X(GET_LOCAL3, 1, 0, 0, 0, 1, SC_NONE, 0)                                       \
    X(SET_LOCAL0, 1, 0, 0, 1, 0, SC_NONE, 0)                                       \
    X(SET_LOCAL1, 1, 0, 0, 1, 0, SC_NONE, 0)                                       \
    X(SET_LOCAL2, 1, 0, 0, 1, 0, SC_NONE, 0)                                       \
    X(SET_LOCAL3, 1, 0, 0, 1, 0, SC_NONE, 0)                                       \
    X(INC_LOCAL, 2, 0, 0, 0, 0, SC_NONE, 0)                                        \
    X(DEC_LOCAL, 2, 0, 0, 0, 0, SC_NONE, 0)                                        \
    X(ARITH_LC, 4, 0, 0, 0, 0, SC_NONE, 0)                                         \
    X(ARITH_LL, 4, 0, 0, 0, 0, SC_NONE, 0)                                         \
    X(ARITH_L, 3, 0, 0, 1, 0, SC_NONE, 0)                                          \
    X(ARITH_IMM8, 3, 0, 0, 1, 1, SC_NONE, 0)                                       \
    X(ARITH_L_IMM8, 4, 0, 0, 0, 1, SC_NONE, 0)                                     \
    X(ARITH_LL_PUSH, 4, 0, 0, 0, 1, SC_NONE, 0)                                    \
    X(GET_PROPERTY, 3, 0, 0, 1, 1, SC_NONE, 0)                                     \
    X(SET_PROPERTY, 3, 0, 0, 2, 0, SC_NONE, 0)                                     \
    X(GET_INDEX, 1, 0, 0, 2, 1, SC_NONE, 0)                                        \
    X(SET_INDEX, 1, 0, 0, 3, 0, SC_NONE, 0)                                        \
    X(GET_ARR_LC, 3, 0, 0, 0, 1, SC_NONE, 0)                                       \
    X(GET_ARR_LL, 3, 0, 0, 0, 1, SC_NONE, 0)                                       \
    X(GET_ARR_LI, 2, 0, 0, 1, 1, SC_NONE, 0)                                       \
    X(GET_INDEX_LOCAL, 2, 0, 0, 1, 1, SC_NONE, 0)                                  \
    X(SET_ARR_LC, 3, 0, 0, 1, 0, SC_NONE, 0)                                       \
    X(SET_ARR_LL, 3, 0, 0, 1, 0, SC_NONE, 0)                                       \
    X(SET_ARR_LLC, 4, 0, 0, 0, 0, SC_NONE, 0)                                      \
    X(SET_ARR_LLL, 4, 0, 0, 0, 0, SC_NONE, 0)                                      \
    X(SET_INDEX_LOCAL, 2, 0, 0, 2, 0, SC_NONE, 0)                                  \
    X(ARITH_ELC, 5, 0, 0, 0, 0, SC_NONE, 0)                                        \
    X(ARITH_ELL, 5, 0, 0, 0, 0, SC_NONE, 0)                                        \
    X(ARITH_EIC, 5, 0, 0, 0, 0, SC_NONE, 0)                                        \
    X(ARITH_EIL, 5, 0, 0, 0, 0, SC_NONE, 0)                                        \
    X(SET_OBJ_L, 4, 0, 0, 1, 0, SC_NONE, 0)                                        \
    X(SET_OBJ_LL, 5, 0, 0, 0, 0, SC_NONE, 0)                                       \
    X(GET_THIS_PROP, 3, 0, 0, 0, 1, SC_NONE, 0)                                    \
    X(SET_THIS_PROP, 3, 0, 0, 1, 0, SC_NONE, 0)                                    \
    X(THIS_ARITH_L, 5, 0, 0, 0, 0, SC_NONE, 0)                                     \
    X(THIS_ARITH_C, 5, 0, 0, 0, 0, SC_NONE, 0)                                     \
    X(LOCAL_ARR_LC, 4, 0, 0, 0, 0, SC_NONE, 0)                                     \
    X(LOCAL_ARR_LL, 4, 0, 0, 0, 0, SC_NONE, 0)                                     \
    X(BUILD_OBJECT, 3, 0, 0, 0, 1, SC_U16_AT1_X2, 0)                               \
    X(BUILD_ARRAY, 5, 0, 0, 0, 1, SC_U16_AT1, 0)                                   \
    X(MAKE_CONST, 1, 0, 0, 1, 1, SC_NONE, 0)                                       \
    X(CALL, 2, 0, 0, 1, 1, SC_U8_AT1, 0)                                           \
    X(CALL_TYPED, 2, 0, 0, 1, 1, SC_U8_AT1, 0)                                     \
    X(CALL_SELF, 2, 0, 0, 0, 1, SC_U8_AT1, 0)                                      \
    X(TAIL_SELF, 2, 0, 0, 0, 0, SC_U8_AT1, OPF_END)                                \
    X(TAIL_CALL, 2, 0, 0, 1, 0, SC_U8_AT1, OPF_END)                                \
    X(RETURN, 1, 0, 0, 1, 0, SC_NONE, OPF_END)                                     \
    X(RETURN_NONE, 1, 0, 0, 0, 0, SC_NONE, OPF_END)                                \
    X(RETURN_NIL, 1, 0, 0, 0, 0, SC_NONE, OPF_END)                                 \
    X(RETURN_L, 2, 0, 0, 0, 0, SC_NONE, OPF_END)                                   \
    X(FN, 3, 0, 0, 0, 1, SC_NONE, 0)                                               \
    X(FN_CAPTURE, 4, 3, 3, 0, 1, SC_NONE, 0)                                       \
    X(YIELD, 1, 0, 0, 1, 0, SC_NONE, 0)                                            \
    X(AWAIT, 1, 0, 0, 1, 1, SC_NONE, 0)                                            \
    X(THIS_INVOKE, 4, 0, 0, 0, 1, SC_U8_AT3, 0)                                    \
    X(BIND_THIS, 1, 0, 0, 1, 1, SC_NONE, 0)                                        \
    X(PUSH_BUILTIN, 3, 0, 0, 0, 1, SC_NONE, 0)                                     \
    X(CALL0_BUILTIN, 3, 0, 0, 0, 1, SC_NONE, 0)                                    \
    X(CALL1_BUILTIN, 3, 0, 0, 1, 1, SC_NONE, 0)                                    \
    X(CALL2_BUILTIN, 3, 0, 0, 2, 1, SC_NONE, 0)                                    \
    X(CALL3_BUILTIN, 3, 0, 0, 3, 1, SC_NONE, 0)                                    \
    X(CALL4_BUILTIN, 3, 0, 0, 4, 1, SC_NONE, 0)                                    \
    X(CALL5_BUILTIN, 3, 0, 0, 5, 1, SC_NONE, 0)                                    \
    X(TRY_BEGIN, 6, 0, 0, 0, 0, SC_NONE, 0)                                        \
    X(TRY_END, 1, 0, 0, 0, 0, SC_NONE, 0)                                          \
    X(CATCH_BEGIN, 1, 0, 0, 1, 0, SC_NONE, 0)                                      \
    X(CATCH_END, 1, 0, 0, 0, 0, SC_NONE, 0)                                        \
    X(FINALLY_BEGIN, 1, 0, 0, 0, 0, SC_NONE, 0)                                    \
    X(FINALLY_END, 1, 0, 0, 0, 0, SC_NONE, 0)                                      \
    X(TRY_LEAVE, 5, 0, 0, 0, 0, SC_NONE, OPF_END)                                  \
    X(THROW, 1, 0, 0, 1, 0, SC_NONE, OPF_END)                                      \
    X(FOREACH, 7, 0, 0, 0, 0, SC_NONE, 0)                                          \
    X(ITER_BEGIN, 5, 0, 0, 0, 0, SC_NONE, 0)                                       \
    X(ITER_NEXT, 5, 0, 0, 0, 0, SC_NONE, 0)                                        \
    X(LEN, 1, 0, 0, 1, 1, SC_NONE, 0)                                              \
    X(TYPE, 1, 0, 0, 1, 1, SC_NONE, 0)                                             \
    X(IS_ARRAY, 1, 0, 0, 1, 1, SC_NONE, 0)                                         \
    X(IS_OBJECT, 1, 0, 0, 1, 1, SC_NONE, 0)                                        \
    X(HAS_KEY, 1, 0, 0, 2, 1, SC_NONE, 0)                                          \
    X(TO_STRING, 1, 0, 0, 1, 1, SC_NONE, 0)                                        \
    X(TO_INT, 1, 0, 0, 1, 1, SC_NONE, 0)                                           \
    X(TO_FLOAT, 1, 0, 0, 1, 1, SC_NONE, 0)                                         \
    X(TO_CHAR, 1, 0, 0, 1, 1, SC_NONE, 0)                                          \
    X(TO_I8, 1, 0, 0, 1, 1, SC_NONE, 0)                                            \
    X(TO_U8, 1, 0, 0, 1, 1, SC_NONE, 0)                                            \
    X(TO_I16, 1, 0, 0, 1, 1, SC_NONE, 0)                                           \
    X(TO_U16, 1, 0, 0, 1, 1, SC_NONE, 0)                                           \
    X(TO_I32, 1, 0, 0, 1, 1, SC_NONE, 0)                                           \
    X(TO_U32, 1, 0, 0, 1, 1, SC_NONE, 0)                                           \
    X(EXPORT, 9, 0, 0, 0, 0, SC_NONE, 0)                                           \
    X(NEW, 2, 0, 0, 1, 1, SC_U8_AT1, 0)                                            \
    X(SUPER, 1, 0, 0, 0, 1, SC_NONE, 0)                                            \
    X(GUARD, 1, 0, 0, 1, 1, SC_NONE, 0)                                            \
    X(LINE, 3, 0, 0, 0, 0, SC_NONE, 0)                                             \
    X(FUNCNAME, 3, 0, 0, 0, 0, SC_NONE, 0)                                         \
    X(FILENAME, 3, 0, 0, 0, 0, SC_NONE, 0)                                         \
    X(BREAKPOINT, 3, 0, 0, 0, 0, SC_NONE, 0)                                       \
    X(GET_BLK_LC, 3, 0, 0, 0, 1, SC_NONE, 0)                                       \
    X(GET_BLK_LL, 3, 0, 0, 0, 1, SC_NONE, 0)                                       \
    X(GET_BLK_LI, 2, 0, 0, 1, 1, SC_NONE, 0)                                       \
    X(SET_BLK_LC, 3, 0, 0, 1, 0, SC_NONE, 0)                                       \
    X(SET_BLK_LL, 3, 0, 0, 1, 0, SC_NONE, 0)                                       \
    X(SET_BLK_LLC, 4, 0, 0, 0, 0, SC_NONE, 0)                                      \
    X(SET_BLK_LLL, 4, 0, 0, 0, 0, SC_NONE, 0)                                      \
    X(LOCAL_BLK_LC, 4, 0, 0, 0, 0, SC_NONE, 0)                                     \
    X(LOCAL_BLK_LL, 4, 0, 0, 0, 0, SC_NONE, 0)                                     \
    X(ARITH_BLK_LC, 5, 0, 0, 0, 0, SC_NONE, 0)                                     \
    X(ARITH_BLK_LL, 5, 0, 0, 0, 0, SC_NONE, 0)                                     \
    X(ARITH_BLK_IC, 5, 0, 0, 0, 0, SC_NONE, 0)                                     \
    X(ARITH_BLK_IL, 5, 0, 0, 0, 0, SC_NONE, 0)                                     \
    X(CONCAT, 1, 0, 0, 2, 1, SC_NONE, 0)                                           \
    X(ARITH_FMA_LLL, 5, 0, 0, 0, 0, SC_NONE, 0)                                    \
    X(INVOKE_INSTANCE, 6, 0, 0, 1, 1, SC_U8_AT3, 0)                                \
    X(CMP_JUMP_LC32, 9, 0, 0, 0, 0, SC_NONE, 0)                                    \
    X(GET_LOCAL_PROP, 4, 0, 0, 0, 1, SC_NONE, 0)                                   \
    X(GET_THIS_SLOT, 3, 0, 0, 0, 1, SC_NONE, OPF_RUNTIME_ONLY)                     \
    X(SET_THIS_SLOT, 3, 0, 0, 1, 0, SC_NONE, OPF_RUNTIME_ONLY)                     \
    X(GET_THIS_CONST, 3, 0, 0, 0, 1, SC_NONE, OPF_RUNTIME_ONLY)                    \
    X(THIS_ARITH_SLOT_L, 5, 0, 0, 0, 0, SC_NONE, OPF_RUNTIME_ONLY)                 \
    X(THIS_ARITH_SLOT_C, 5, 0, 0, 0, 0, SC_NONE, OPF_RUNTIME_ONLY)                 \
    X(THIS_INVOKE_SLOT, 4, 0, 0, 0, 1, SC_U8_AT3, OPF_RUNTIME_ONLY)                \
    X(GET_THIS_ARR_L, 4, 0, 0, 0, 1, SC_NONE, 0)                                   \
    X(GET_THIS_ARR_SLOT_L, 4, 0, 0, 0, 1, SC_NONE, 0)                              \
    X(SUPER_INVOKE, 4, 0, 0, 0, 1, SC_U8_AT3, 0)                                   \
    X(CALL_GLOBAL, 4, 0, 0, 0, 1, SC_U8_AT3, 0)                                    \
    X(CONCAT_N, 2, 0, 0, 0, 1, SC_U8_AT1, 0)                                       \
    X(NIL_LOCAL, 2, 0, 0, 0, 0, SC_NONE, 0)                                        \
    X(CALL_WITH_THIS, 2, 0, 0, 2, 1, SC_U8_AT1, 0)                                 \
    X(OBJ_ARITH_L, 6, 0, 0, 0, 0, SC_NONE, 0)                                      \
    X(PUSH_HOST, 9, 0, 0, 0, 1, SC_NONE, OPF_HOST)                                 \
    X(CALL0_HOST, 9, 0, 0, 0, 1, SC_NONE, OPF_HOST)                                \
    X(CALL1_HOST, 9, 0, 0, 1, 1, SC_NONE, OPF_HOST)                                \
    X(CALL2_HOST, 9, 0, 0, 2, 1, SC_NONE, OPF_HOST)                                \
    X(CALL3_HOST, 9, 0, 0, 3, 1, SC_NONE, OPF_HOST)                                \
    X(CALL4_HOST, 9, 0, 0, 4, 1, SC_NONE, OPF_HOST)                                \
    X(CALL5_HOST, 9, 0, 0, 5, 1, SC_NONE, OPF_HOST)                                \
    X(INVOKE_MEMBER, 11, 0, 0, 1, 1, SC_U8_AT3, 0)                                 \
    X(INVOKE_GLOBAL_CACHED, 13, 0, 0, 0, 1, SC_U8_AT5, 0)                          \
    X(TAIL_THIS_INVOKE, 4, 0, 0, 0, 0, SC_U8_AT3, OPF_END)                         \
    X(TAIL_THIS_INVOKE_SLOT, 4, 0, 0, 0, 0, SC_U8_AT3, OPF_END | OPF_RUNTIME_ONLY) \
    X(SUPER_INVOKE_SLOT, 4, 0, 0, 0, 1, SC_U8_AT3, OPF_RUNTIME_ONLY)               \
    X(SET_THIS_ARR_L, 4, 0, 0, 1, 0, SC_NONE, 0)                                   \
    X(SET_THIS_ARR_SLOT_L, 4, 0, 0, 1, 0, SC_NONE, 0)                              \
    X(SET_THIS_ARR_LL, 5, 0, 0, 0, 0, SC_NONE, 0)                                  \
    X(SET_THIS_ARR_SLOT_LL, 5, 0, 0, 0, 0, SC_NONE, 0)

enum Opcode : uint8_t {
#define PELKOR_OPCODE_ENUM(name, ...) OP_##name,
    PELKOR_OPCODES(PELKOR_OPCODE_ENUM)
#undef PELKOR_OPCODE_ENUM
};

#define PELKOR_OPCODE_COUNT_ONE(...) +1
constexpr int OPCODE_COUNT = 0 PELKOR_OPCODES(PELKOR_OPCODE_COUNT_ONE);
#undef PELKOR_OPCODE_COUNT_ONE
static_assert(OPCODE_COUNT == 198, "the instruction set has 198 opcodes");

// One row of the table, as data.
struct OpcodeInfo {
    const char* name;
    uint8_t length;    // total bytes, or the fixed part of JUMP_TABLE and FN_CAPTURE
    uint8_t lenAt;     // offset of the repeat count (0: fixed length)
    uint8_t lenEach;   // bytes per repeated part
    uint8_t pops;      // values needed on the stack, besides the count part
    uint8_t pushes;    // values left on the fall-through path
    StackCount count;  // count operand that adds to the pops
    uint8_t flags;     // OpcodeFlags
};

extern const OpcodeInfo OPCODE_INFO[OPCODE_COUNT];

// Name of opcodes 0..197; any other number writes "unknown %d\n" on standard
// output and gives "UNKNOWN_OP".
const char* OpcodeName(int opcode);

// Byte length of the instruction at ip; 0 when ip >= length, for opcodes 198 and
// above, or when the count byte of JUMP_TABLE / FN_CAPTURE lies outside the code.
// It does not check that the whole instruction fits.
uint32_t InstructionLength(const uint8_t* code, uint32_t length, uint32_t ip);

// Values the instruction at ip pops, counting its count operand; the caller has
// checked that the whole instruction lies inside the code.
int InstructionPops(const uint8_t* code, uint32_t ip);
// Net depth change on the fall-through path (pushes minus pops).
int InstructionStackEffect(const uint8_t* code, uint32_t ip);

// Little-endian operand reads (no alignment in the code).
inline uint16_t ReadU16(const uint8_t* p) { return uint16_t(p[0] | (p[1] << 8)); }
inline uint32_t ReadU32(const uint8_t* p) {
    return uint32_t(p[0]) | (uint32_t(p[1]) << 8) | (uint32_t(p[2]) << 16) | (uint32_t(p[3]) << 24);
}
inline int32_t ReadI32(const uint8_t* p) { return int32_t(ReadU32(p)); }

}  // namespace pelkor
