// The interpreter: one dispatch body over the opcode table, threaded through a
// table of label addresses (or, with PELKOR_SWITCH_DISPATCH, a plain switch),
// its safe points and the flag path.  The handlers live in ops_*.inc, one file
// per instruction family.
//
// Correctness rules of this file:
// - What may move: nothing the working state points at moves while a fiber
//   lives (its frame array, its operand stack, the chunk's code; a chunk is
//   rewritten in place only into forms of the same length).  But the top frame
//   changes under calls, returns and the unwinder, so every handler that may
//   push or pop a frame reloads the working state (LOAD_FRAME) afterwards.
// - The ip: while a handler runs, ip points one past its opcode.  Before
//   anything that may push a frame, suspend the fiber, raise or stop in the
//   debugger, the offset of the instruction to resume at is written into the
//   frame (SAVE_IP): the frame's ip is the only resume point that survives, and
//   a stack trace made while raising reports it.
// - The quantum: charged one unit at a safe point only (loop back-edges,
//   calls, object creation, iteration steps, returns into a caller); the slice
//   ends when it reaches 0, after writing the resume offset.  Nothing is tested
//   between ordinary instructions; the fiber flags are looked at only at safe
//   points and after calls out that can raise.
// - Fused forms (the OPF_INTERNAL rows of the opcode table, written by the
//   fuse pass before a chunk first runs): each keeps the bytes of the
//   instructions it replaces, and its handler reads only those.  When its
//   quick case does not hold it does what the first instruction does, at the
//   label that instruction's handler carries (get_global_op and the like),
//   and dispatch goes on with the second one, still in place inside the form;
//   so a raise, its stack trace and the quantum are those of the plain
//   sequence.  No jump lands inside a form and no LINE lies inside one.
//   The forms, each for a shape whose plain sequence pays a push and pop, a
//   second lookup or a dispatch that the form does without:
//   IMM16_ARITH_L and IMM32_ARITH_L (`x = x op k`, k a wide int: no push of
//   k), CONSTANT_ARITH_L (`x = x op k`, k a number constant), CONSTANT_FLOAT_OP
//   (`e op k`, k a float constant: e's cell takes the result),
//   ARITH_LL_PUSH_L (`x = x op a op b`: no push of a op b), GLOBAL_ARITH_C
//   (`g = g + k`, `g = g - k`: one name lookup for the read and the store),
//   GLOBAL_ADD (`a + g`), LOCAL_PROP_ARITH_C (`o.f = o.f + k`,
//   `o.f = o.f - k`: one object and key lookup), LOCAL_PROP_OP (`e op
//   o.f`: no push of the field; small ints in place, a float result held),
//   ARR_LL_ARITH_L (`x = x op a[i]`: no push of the element; a small int
//   added, or a float array's element taken into x's own cell, in place),
//   ARITH_L_IMM8_INTO_L (`x = x + i % k`: no push of the remainder),
//   CALL_LOCAL0..CALL_LOCAL3 (`f(...)`, f one of the first four locals,
//   the slot the opcode's own), and for a local x and a float constant k
//   CONSTANT_LOCAL_OP and CONSTANT_LOCALN_OP (`k op x`), LOCAL_FLOAT_OP and
//   LOCALN_FLOAT_OP (`x op k`), LOCAL_OP and LOCAL0_OP..LOCAL3_OP (`e op x`)
//   and ARITH_LL_PUSH_OP (`e op a op b`): one dispatch instead of two or
//   three, the float result held; NEG_LOCAL and NEG_LOCALN (`x = -x`: the
//   local negated in its slot, no push, no store), NIL_LOCALS (a block's
//   end emptying two locals), IMM16_OP and IMM32_OP (`e op k`, k a wide
//   int: no push of k), INC_LT_LOOP, INC_NIL_LT_LOOP and INC_NILS_LT_LOOP
//   (a for loop's `i++`, the emptying of none, one or two body locals and
//   the back edge to its `i < n`: the step, the test and the LOOP's safe
//   point in one dispatch, landing in the body past the test),
//   NIL_ITER_NEXT and NILS_ITER_NEXT (a counted loop's emptying of one or two
//   body locals, then ITER_NEXT's own handler without a dispatch between),
//   ADD_SET_LOCAL, SUB_SET_LOCAL, MUL_SET_LOCAL and DIV_SET_LOCAL (`x = e op
//   e`: with two floats held, the result stored with no dispatch between;
//   in the other states they are the operator's own handler, whose general
//   path names the operator from either opcode, and the SET_LOCAL after it
//   is dispatched as usual), and CONSTANT_OP_SET_LOCAL (`x = e op k`, k a
//   float constant: with one float held, the result stored with no
//   dispatch between; otherwise CONSTANT_FLOAT_OP's handler).
//   LOCALN_FLOAT_OP takes the slot into the byte of the instruction after
//   its GET_LOCAL0..3, so its miss does that one's push itself; so do the
//   CALL_LOCAL forms' misses, and NEG_LOCALN's, which reads the slot from
//   its SET_LOCAL.  The three loop forms take the bound's slot into the opcode
//   byte after their INC_LOCAL's, so they always do the step, the emptying
//   and the LOOP themselves, each as its instruction would.
// - The float-on-top states (float_top.h, ops_float.inc): a float result
//   that no operand's cell could take, and a float local or constant about
//   to be pushed, are held as doubles instead, and the next instruction is
//   dispatched through a second table of handlers (one float held) or a
//   third (two).  They cover the pushes, the four operators, negation, the
//   constant and small-int operators, the local stores and ARITH_L, and the
//   fused forms of a float constant or the top with locals; any
//   other opcode in that table first pushes what is held, exactly as the
//   plain instructions would have left the stack, and then runs as usual.
//   So the held values never cross a safe point, a LINE, a jump, a call or
//   a raise, and what a slice, a stack trace or the debugger sees is the
//   plain stack.  The state lives in the dispatch loop only: nothing in the
//   code or the chunk changes for it.
// - Float cells that a block's end (NIL_LOCAL) takes from its locals when no
//   one else holds them are kept by this run (spareFloats, two at most) for
//   the next float store into an empty local, and released when it returns.
// - The one thing a handler still reads past its own instruction: the
//   landings and stores that do the LINE after them while no debugger
//   watches lines (SKIP_LINE: the next byte against LineSkipOpcode, which
//   is OP_LINE only then), which saves two taken jumps on most statements.
// - Who releases what: a handler owns what it pops and releases it after use;
//   slot values it reads are borrowed; a frame owns its slots below slotsInUse
//   and its callee, released when it is popped.  A handler that raises
//   releases its operands and takes the flag path; none returns an error code.
// - The operand stack is touched through the push and pop operations of
//   stack.h, except that the small-int fast paths write their result into the
//   slot they just freed; the mirror is installed and saved by whoever calls
//   Execute.  Nothing reads the stack above its top: the hot handlers (stores,
//   the binary, comparison and conditional-jump paths, ARITH_L) leave the
//   word they popped there (its reference moved on or released, or it was a
//   tagged value) instead of clearing it.
#include <csetjmp>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstring>

// Everything the project's headers declare is defined inside the library:
// hidden, a global such as the allocator or the debug-hooks flag is read
// straight from its address instead of through the global offset table (the
// visibility option alone covers definitions, not these declarations).
// The system headers stay above, outside it.
#pragma GCC visibility push(hidden)
#include "bytecode/chunk.h"
#include "bytecode/disasm.h"
#include "bytecode/opcodes.h"
#include "core/class.h"
#include "core/error.h"
#include "core/function.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/string.h"
#include "vm/async.h"
#include "vm/bridge.h"
#include "vm/closure.h"
#include "vm/convert.h"
#include "vm/fiber.h"
#include "vm/float_top.h"
#include "vm/globals.h"
#include "vm/hooks.h"
#include "vm/index.h"
#include "vm/interp.h"
#include "vm/invoke.h"
#include "vm/iterate.h"
#include "vm/method_lookup.h"
#include "vm/program.h"
#include "vm/slowpath.h"
#include "vm/stack.h"
#pragma GCC visibility pop

#ifndef PELKOR_EXECUTE_NAME
#define PELKOR_EXECUTE_NAME Execute
#endif

namespace pelkor {

#ifdef PELKOR_SWITCH_DISPATCH
#define CASE(name) case OP_##name
#define DISPATCH() goto dispatch
#define DISPATCH_BEGIN \
    dispatch:          \
    switch (*ip++) {
#define DISPATCH_END         \
    default:                 \
        goto illegal_opcode; \
        }
#define PELKOR_FLOAT_CASE_1(name) \
    case FLOAT_TOP_##name:        \
        goto float1_##name;
#define PELKOR_FLOAT_CASE_2(name) \
    case FLOAT_TOP_##name:        \
        goto float2_##name;
#define DISPATCH_HELD(CASES, N)                           \
    do {                                                  \
        switch (CASES[*ip++]) {                           \
            PELKOR_FLOAT_TOP_CASES(PELKOR_FLOAT_CASE_##N) \
            default:                                      \
                goto float##N##_SPILL;                    \
        }                                                 \
    } while (0)
#define DISPATCH_ONE_FLOAT() DISPATCH_HELD(kOneFloatCases, 1)
#define DISPATCH_TWO_FLOATS() DISPATCH_HELD(kTwoFloatCases, 2)
#else
#define CASE(name) L_##name
// The table's address is formed again at each dispatch (one lea): held in a
// variable, GCC spills it to the stack frame and reloads it every time.
#if defined(__x86_64__)
#define DISPATCH_THROUGH(TABLE)                                     \
    do {                                                            \
        void* const* table_;                                        \
        __asm__ volatile("lea %1, %0" : "=r"(table_) : "m"(TABLE)); \
        goto* table_[*ip++];                                        \
    } while (0)
#else
#define DISPATCH_THROUGH(TABLE) goto*(TABLE)[*ip++]
#endif
#define DISPATCH() DISPATCH_THROUGH(kDispatch)
// The float-on-top states' dispatches (float_top.h).
#define DISPATCH_ONE_FLOAT() DISPATCH_THROUGH(kOneFloat)
#define DISPATCH_TWO_FLOATS() DISPATCH_THROUGH(kTwoFloats)
#define DISPATCH_BEGIN DISPATCH();
#define DISPATCH_END
#endif

#define SAVE_IP() (frame->ip = uint32_t(ip - code))

#define LOAD_FRAME()                         \
    do {                                     \
        frame = &f->frames[f->depth - 1];    \
        code = frame->chunk->code;           \
        constants = frame->chunk->constants; \
        slots = frame->slots;                \
        ip = code + frame->ip;               \
        g_rt.currentScope = frame->globals;  \
    } while (0)

// The working state of a frame a handler has just pushed, from what it has
// at hand: the chunk's code and pool and the ip the push wrote.  Given those,
// nothing the push wrote into the frame is read back, which would put a store
// and its reload on the way to the next dispatch.
#define ENTER_FRAME_AT(P, CODE, CONSTANTS, START) \
    do {                                          \
        frame = (P);                              \
        code = (CODE);                            \
        constants = (CONSTANTS);                  \
        slots = frame->slots;                     \
        ip = code + (START);                      \
    } while (0)

// A full safe point: the flags, then one quantum unit, resuming at `resume`,
// then NEXT: a dispatch, or for a jump the landing's.
#define SAFE_POINT_THEN(resume, NEXT)                   \
    do {                                                \
        ip = (resume);                                  \
        if (f->flags & FIBER_STOP_MASK) goto flag_path; \
        if (--quantum == 0) {                           \
            SAVE_IP();                                  \
            return;                                     \
        }                                               \
        NEXT;                                           \
    } while (0)
#define SAFE_POINT(resume) SAFE_POINT_THEN(resume, DISPATCH())

// A jump's landing, or the end of a statement's store: the LINE opening most
// statements is done here instead of dispatched, while no debugger watches
// lines (it stops at the instruction).  The LINE is the usual case: laid out
// in line, it saves two taken jumps on most statements.  LineSkipOpcode is
// OP_LINE only while no debugger watches: one compare tests both.
#define SKIP_LINE()                                       \
    do {                                                  \
        if (__builtin_expect(*ip == LineSkipOpcode, 1)) { \
            frame->line = ReadU16(ip + 1);                \
            ip += 3;                                      \
        }                                                 \
    } while (0)
#define DISPATCH_LANDING() \
    do {                   \
        SKIP_LINE();       \
        DISPATCH();        \
    } while (0)

// SAFE_POINT for a jump: the landing's LINE after the quantum, so that a
// slice ending here resumes at the LINE itself.
#define SAFE_POINT_LANDING(resume) SAFE_POINT_THEN(resume, DISPATCH_LANDING())

// One quantum unit without the flag test (returns into a caller).
#define CHARGE_QUANTUM()      \
    do {                      \
        if (--quantum == 0) { \
            SAVE_IP();        \
            return;           \
        }                     \
        DISPATCH();           \
    } while (0)

// After a call out that may raise: the flag path when it did.
#define CHECK_EXCEPTION()                               \
    do {                                                \
        if (f->flags & FIBER_EXCEPTION) goto flag_path; \
    } while (0)

static_assert(OPCODE_COUNT <= 256, "opcodes are one byte");

namespace {
// The running frame's slots, read through the frame pointer itself: a frame's
// slots are an array inside it, so a separate base pointer would only be one
// more value for GCC to spill and reload.  Assigning it is a no-op (the
// handlers' `slots = frame->slots` after a frame change stays correct).
struct FrameSlots {
    CallFrame*& frame;
    [[gnu::always_inline]] Value& operator[](size_t i) const { return frame->slots[i]; }
    [[gnu::always_inline]] operator Value*() const { return frame->slots; }
    [[gnu::always_inline]] FrameSlots& operator=(Value*) { return *this; }
};
}  // namespace

void PELKOR_EXECUTE_NAME(int32_t mode) {
#ifndef PELKOR_SWITCH_DISPATCH
#define PELKOR_DISPATCH_ENTRY(name, ...) &&L_##name,
    static void* const kHandlers[] = {PELKOR_OPCODES(PELKOR_DISPATCH_ENTRY)};
    // Every byte has an entry: the handlers of the table's opcodes, then for every
    // byte past them IllegalInstruction.
#define BYTE_ENTRY(b) \
    (b) < OPCODE_COUNT ? kHandlers[(b) < OPCODE_COUNT ? (b) : 0] : &&illegal_opcode,
#define BYTES_4(E, b) E(b) E(b + 1) E(b + 2) E(b + 3)
#define BYTES_16(E, b) BYTES_4(E, b) BYTES_4(E, b + 4) BYTES_4(E, b + 8) BYTES_4(E, b + 12)
#define BYTES_64(E, b) BYTES_16(E, b) BYTES_16(E, b + 16) BYTES_16(E, b + 32) BYTES_16(E, b + 48)
#define BYTES_256(E) BYTES_64(E, 0) BYTES_64(E, 64) BYTES_64(E, 128) BYTES_64(E, 192)
    static void* const kDispatch[256] = {BYTES_256(BYTE_ENTRY)};
    // The float-on-top states: a byte's case in float_top.h's tables.
#define PELKOR_FLOAT_LABEL_1(name) &&float1_##name,
#define PELKOR_FLOAT_LABEL_2(name) &&float2_##name,
    static void* const kOneFloatHandlers[] = {PELKOR_FLOAT_TOP_CASES(PELKOR_FLOAT_LABEL_1)};
    static void* const kTwoFloatsHandlers[] = {PELKOR_FLOAT_TOP_CASES(PELKOR_FLOAT_LABEL_2)};
#define ONE_FLOAT_ENTRY(b) kOneFloatHandlers[kOneFloatCases[b]],
#define TWO_FLOATS_ENTRY(b) kTwoFloatsHandlers[kTwoFloatCases[b]],
    static void* const kOneFloat[256] = {BYTES_256(ONE_FLOAT_ENTRY)};
    static void* const kTwoFloats[256] = {BYTES_256(TWO_FLOATS_ENTRY)};
#undef TWO_FLOATS_ENTRY
#undef ONE_FLOAT_ENTRY
#undef PELKOR_FLOAT_LABEL_2
#undef PELKOR_FLOAT_LABEL_1
#undef BYTES_256
#undef BYTES_64
#undef BYTES_16
#undef BYTES_4
#undef BYTE_ENTRY
#undef PELKOR_DISPATCH_ENTRY
#endif
    Fiber* const f = g_rt.currentFiber;
    if (!f || f->depth <= 0) return;
    const int32_t entryDepth = f->depth;
    // A return below this depth leaves the run: below the entry frame for a
    // nested run, from the last frame for the fiber's own.
    const int32_t leaveBelow = mode != RUN_UNTIL_STOP ? entryDepth : 1;
    CallFrame* frame = TopFrame(f);
    const uint8_t* code = nullptr;
    const uint8_t* ip = nullptr;
    const Value* constants = nullptr;
    FrameSlots slots{frame};
    bool returnTestsFlags = false;
    // The float-on-top states (ops_float.inc).  In a function this large GCC
    // keeps the two doubles in memory, and each held-state handler then waits
    // on the store of the one before; bound to two registers that nothing
    // else here names, they stay in them.  The binding only places them: GCC
    // keeps their values across calls as for any variable.
#if defined(__x86_64__) && defined(__GNUC__) && !defined(__clang__)
    register double floatTop asm("xmm15") = 0.0;
    register double floatBelow asm("xmm14") = 0.0;
#else
    double floatTop = 0.0, floatBelow = 0.0;
#endif
    Value floatTopValue = VALUE_NONE, floatBelowValue = VALUE_NONE;  // borrowed
    // Float cells that a block's end (NIL_LOCAL) took from its locals, kept
    // for the next float store into an empty local instead of going back to
    // the allocator and out again, as a loop body's `let` would have them;
    // released when this run ends, however it ends.
    struct SpareFloats {
        Cell* cells[2];
        uint32_t count;
        ~SpareFloats() {
            while (count > 0) ReleaseNumberCell(cells[--count]);
        }
    } spareFloats{{}, 0};
    if (!frame->chunk || !frame->chunk->code) {
        RaiseError(ERR_EXEC_OUT_OF_MEMORY);
        return;
    }
    if (uint64_t(frame->chunk->maxStackDepth) + g_rt.stack.top > g_rt.stack.capacity) {
        RaiseError(ERR_STACK);
        return;
    }
    // At least 1, so that counting down to 0 ends the slice: a quantum below 1
    // ends it at the first safe point, as 1 does.
    int32_t quantum = f->quantum == 0 ? DEFAULT_QUANTUM : f->quantum > 0 ? f->quantum : 1;
    if (f->flags & FIBER_EXCEPTION) goto unwind_from_frame;
    LOAD_FRAME();

    DISPATCH_BEGIN
#include "vm/ops_control.inc"
#include "vm/ops_stack.inc"
#include "vm/ops_locals.inc"
#include "vm/ops_return.inc"
#include "vm/ops_debug.inc"
#include "vm/ops_arith.inc"
#include "vm/ops_jumps.inc"
#include "vm/ops_calls.inc"
#include "vm/ops_closures.inc"
#include "vm/ops_exceptions.inc"
#include "vm/ops_construct.inc"
#include "vm/ops_invoke.inc"
#include "vm/ops_properties.inc"
#include "vm/ops_index.inc"
#include "vm/ops_iter.inc"
#include "vm/ops_blocks.inc"
#include "vm/ops_float.inc"
#include "vm/unwind.h"
illegal_opcode:
    SAVE_IP();
    RaiseError(ERR_ILLEGAL_INSTRUCTION);
    goto flag_path;
    DISPATCH_END

// Shared tail of the return instructions: the result is on the operand stack.
// Pops the frame and its try records; leaves, or continues in the caller.
do_return:
    ReleaseFrameValues(frame);
    // Most returns leave no try record behind.
    while (__builtin_expect(f->tryIndex >= 0 && f->tryRecords[f->tryIndex].frameDepth >= f->depth,
                            0)) {
        Value pending = f->tryRecords[f->tryIndex].pendingValue;
        f->tryRecords[f->tryIndex].pendingValue = VALUE_NONE;
        f->tryIndex--;
        ReleaseValue(pending);
    }
    f->depth--;
    if (__builtin_expect(f->depth < leaveBelow, 0)) {
        if (mode != RUN_UNTIL_STOP) {
            CallFrame* top = TopFrame(f);
            g_rt.currentScope = top && top->globals ? top->globals : g_rootScope;
            return;
        }
        // The fiber's last frame.
        f->flags |= FIBER_YIELD;
        f->status = FIBER_STATUS_FINISHED;
        Value entry = f->entry;
        f->entry = VALUE_NONE;
        ReleaseValue(entry);
        g_rt.currentScope = g_rootScope;
        if (Fiber* waiter = f->awaitingFiber) {
            Value result = g_rt.stack.top > 0 ? PopOperand() : NilValue();
            Value old = waiter->resumeValue;
            waiter->resumeValue = result;
            ReleaseValue(old);
        }
        return;
    }
    // The caller's frame lies just below the popped one.
    frame -= 1;
    code = frame->chunk->code;
    constants = frame->chunk->constants;
    slots = frame->slots;
    ip = code + frame->ip;
    g_rt.currentScope = frame->globals;  // every push gives its frame a scope
    if (returnTestsFlags && (f->flags & FIBER_STOP_MASK)) goto flag_path;
    CHARGE_QUANTUM();

// Entered with ip at the instruction to resume at.
flag_path:
    if (f->flags & FIBER_EXCEPTION) goto unwind;
    if (f->flags & FIBER_INTERRUPT_REQUESTED) {
        f->flags &= uint8_t(~FIBER_INTERRUPT_REQUESTED);
        SAVE_IP();
        // The running fiber is the one to interrupt: raising on it is the
        // fiber-error path, and catch bodies are skipped from now on.
        RaiseError(ERR_INTERRUPTED);
        f->flags |= FIBER_INTERRUPTED;
        goto unwind;
    }
    SAVE_IP();
    return;

unwind:
    SAVE_IP();
unwind_from_frame:
    if (!UnwindToHandler(f, entryDepth, mode)) return;
    LOAD_FRAME();
    DISPATCH();
}

}  // namespace pelkor
