// Calls: the general call routine for any callable Value whose arguments lie
// on the operand stack, the frame pushes for plain functions and methods, the
// calls of builtin, host and plug-in functions, and the inline pieces the call
// instructions of the interpreter share.
#pragma once

#include <cstdint>

#include "bytecode/chunk.h"
#include "bytecode/opcodes.h"
#include "core/function.h"
#include "core/modules.h"
#include "core/scope.h"
#include "core/string.h"
#include "core/value.h"
#include "vm/argcheck.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/stack.h"

namespace pelkor {

// Pops the callee and its n arguments (pushed first) and calls it by kind: a
// script function gets its frame pushed, a builtin runs at once and pushes a
// non-empty result, errors are raised on the running fiber.
void CallValue(uint32_t n);
// Pushes a method frame: this in slot 0, the n arguments in slots 1..n, the
// method in slot arity + 1.  Takes over the caller's references to both.
void PushMethodFrame(Value receiver, Value method, uint32_t n);

// --- pieces of the call instructions ---

// Logs "Function expects at least / at most ..." (information level) and
// raises InvalidArguments.
[[gnu::cold]] void RaiseArgumentCount(const FunctionRecord* record, uint32_t n);

// What a frame pushed for record keeps in `constructs`.
[[gnu::always_inline]] inline uint8_t ConstructsOf(const FunctionRecord* record) {
    return (record->flags & FN_CONSTRUCTOR) != 0;
}

// The scope a frame running record makes current: the function's own, or
// the root scope.  Never null, which the return relies on.
[[gnu::always_inline]] inline Scope* FrameScope(const FunctionRecord* record) {
    return record->scope ? record->scope : g_rootScope;
}

// The frame's return gives its slot 0 (a constructor's instance), not the
// result: the return rule, and why a tail call must not take the frame over.
[[gnu::always_inline]] inline bool ReturnsThis(const CallFrame* frame) {
    return frame->constructs && frame->slots[0] != VALUE_NONE;
}

// The counts of a call to a script function.
inline bool ArgumentCountFits(const FunctionRecord* record, uint32_t n) {
    return n >= record->required && n <= record->arity;
}

// A callee the interpreter pushes inline: a function with code, without
// forwarding target, neither async nor a method, nor with any of the
// `refused` flags.  Native code is looked at separately (it may only be
// entered when nothing forwards the call).
inline const FunctionRecord* InlineCallee(Value callee, uint32_t refused = 0) {
    const FunctionRecord* r = GetFunctionRecord(callee);
    if (!r || r->forward || (r->flags & (FN_ASYNC | FN_METHOD | refused)) || !r->chunk)
        return nullptr;
    return r;
}

// An inline callee without native code or typed parameters: the calls
// whose push needs neither an entry test nor an argument check.
inline const FunctionRecord* PlainInlineCallee(Value callee) {
    const FunctionRecord* r = InlineCallee(callee, FN_TYPED_PARAMS);
    return r && !r->nativeEntry ? r : nullptr;
}

// Whether a frame running chunk fits the fiber: below the frame limit, and
// the chunk's whole operand depth above base (the operand height once the
// arguments are popped) within the stack, so that no push inside the frame
// can overflow.
inline bool FrameFits(const Fiber* f, const Chunk* chunk, uint32_t base) {
    return f->depth < f->frameCapacity &&
           uint64_t(base) + chunk->maxStackDepth <= g_rt.stack.capacity;
}

// The frame of a chunk's top level: no callee, no slots, the given globals,
// which become the current scope.  The frame limit is the caller's to test.
inline CallFrame* PushChunkFrame(Fiber* f, Chunk* chunk, Scope* globals) {
    CallFrame* frame = &f->frames[f->depth++];
    frame->chunk = chunk;
    frame->ip = 0;
    frame->slotsInUse = 0;
    frame->callee = VALUE_NONE;
    frame->constructs = 0;
    frame->homeClass = VALUE_NONE;
    frame->name = nullptr;
    frame->line = 0;
    frame->globals = globals;
    g_rt.currentScope = globals;
    return frame;
}

// The n arguments on top of the operand stack are popped into to[0..n-1],
// their references with them.
[[gnu::always_inline]] inline void PopArgumentsInto(Value* to, uint32_t n) {
    OperandStackMirror& s = g_rt.stack;
    s.top -= n;
    Value* args = s.items + s.top;
    if (__builtin_expect(n == 1, 1)) {  // the most common call: no loop
        to[0] = args[0];
        args[0] = VALUE_NONE;
    } else {
        for (uint32_t i = 0; i < n; i++) {
            to[i] = args[i];
            args[i] = VALUE_NONE;
        }
    }
}

// The n arguments on the operand stack move into slots 0..n-1, nil up to the
// arity.
[[gnu::always_inline]] inline void MoveArgumentsIntoSlots(CallFrame* frame, uint32_t n,
                                                          uint32_t arity) {
    PopArgumentsInto(frame->slots, n);
    if (__builtin_expect(n < arity, 0)) {  // as in PushMethodFrameQuick
        for (uint32_t i = n; i < arity; i++) frame->slots[i] = NilValue();
    }
}

// The frame push of a plain function: the next frame of f takes fn (its
// reference moves in), the record's chunk and scope, and the n arguments on
// top of the operand stack (n <= arity, tested by the caller, as is the frame
// limit); the remaining parameters are nil.  Type checks are the caller's.
// PushFrameInto fills the given frame, the one at f->depth (a handler passes
// the frame above the running one, found without the depth).
inline CallFrame* PushFrameInto(Fiber* f, CallFrame* frame, Value fn, const FunctionRecord* record,
                                uint32_t n) {
    f->depth++;
    frame->chunk = record->chunk;
    frame->ip = 0;
    frame->name = nullptr;
    frame->line = 0;
    frame->homeClass = VALUE_NONE;
    frame->callee = fn;
    frame->constructs = ConstructsOf(record);
    frame->globals = FrameScope(record);
    const uint32_t arity = record->arity;
    frame->slotsInUse = uint8_t(arity);
    MoveArgumentsIntoSlots(frame, n, arity);
    return frame;
}
inline CallFrame* PushFrameFromStack(Fiber* f, Value fn, const FunctionRecord* record, uint32_t n) {
    return PushFrameInto(f, &f->frames[f->depth], fn, record, n);
}

// Finds the opening EnterPrologue skips and fills chunk's entry fields.
void ScanChunkEntry(Chunk* chunk);

// A function body opens with FILENAME and FUNCNAME when it carries debug
// information, and then with one LINE or more.  A frame entering it does
// their work at the push and starts after them: the same effects (the file
// name, the frame's name, the last line), dispatches fewer on every call.
// Not while verbose tracing prints them or a debugger watches.  The length
// a push skips, or 0.
[[gnu::always_inline]] inline uint32_t OpeningSkip(Chunk* chunk) {
    if (__builtin_expect(chunk->entryLength != chunk->length, 0)) ScanChunkEntry(chunk);
    const uint32_t skip = chunk->entrySkip;
    if (skip == 0 || (DebugHooksActive | g_rt.traceCalls)) return 0;
    return skip;
}

// The opening's effects on a frame that starts after it (its line the
// caller's to set).
[[gnu::always_inline]] inline void SkipOpening(CallFrame* frame, Chunk* chunk, uint32_t skip) {
    chunk->sourceName = chunk->entryFile;
    frame->name = chunk->entryName;
    frame->ip = skip;
}

// For a frame in any state: the skipped length, or 0.
[[gnu::always_inline]] inline uint32_t EnterPrologue(CallFrame* frame) {
    Chunk* chunk = frame->chunk;
    const uint32_t skip = OpeningSkip(chunk);
    if (skip == 0) return 0;
    SkipOpening(frame, chunk, skip);
    if (chunk->entryHasLine) frame->line = chunk->entryLine;
    return skip;
}

// The ip, name and line of a frame just pushed for chunk, written once: after
// the opening, or 0, null and 0 when the opening runs as instructions.
// Returns the ip written, so that the caller need not read it back.
[[gnu::always_inline]] inline uint32_t EnterFreshFrame(CallFrame* frame, Chunk* chunk) {
    const uint32_t skip = OpeningSkip(chunk);
    if (skip == 0) {
        frame->ip = 0;
        frame->name = nullptr;
        frame->line = 0;
        return 0;
    }
    SkipOpening(frame, chunk, skip);
    frame->line = chunk->entryLine;
    return skip;
}

// PushFrameInto and EnterFreshFrame in one, for a push with no argument
// check between them: the frame's ip, name and line are written once, and
// the function's scope becomes the current scope.  Returns the frame's ip.
[[gnu::always_inline]] inline uint32_t PushFrameEntered(Fiber* f, CallFrame* frame, Value fn,
                                                        const FunctionRecord* record, uint32_t n) {
    f->depth++;
    Chunk* const chunk = record->chunk;
    frame->chunk = chunk;
    frame->homeClass = VALUE_NONE;
    frame->callee = fn;
    frame->constructs = ConstructsOf(record);
    Scope* const globals = FrameScope(record);
    frame->globals = globals;
    g_rt.currentScope = globals;
    const uint32_t arity = record->arity;
    frame->slotsInUse = uint8_t(arity);
    MoveArgumentsIntoSlots(frame, n, arity);
    return EnterFreshFrame(frame, chunk);
}

// The push of a function with typed parameters: the arguments are checked
// with the frame as a push leaves it (a failed check raises there), then the
// opening is entered and the function's scope made current.  Returns the
// frame's ip.
[[gnu::always_inline]] inline uint32_t PushTypedFrame(Fiber* f, CallFrame* frame, Value fn,
                                                      const FunctionRecord* record, uint32_t n) {
    PushFrameInto(f, frame, fn, record, n);
    if (__builtin_expect(!FunctionArgsPass(record, frame->slots, n), 0))
        CheckArgs(fn, frame->slots, int32_t(n));
    const uint32_t start = EnterFreshFrame(frame, frame->chunk);
    g_rt.currentScope = frame->globals;
    return start;
}

// The method frame push of INVOKE_INSTANCE's quick path, the success half of
// PushMethodFrame: this (its reference moves in) in slot 0, the n arguments
// popped into slots 1..n, nil up to the arity, the method in slot arity + 1
// and as the callee (two references, taken by the caller).  The caller has
// tested the counts, the frame limit and that n + 1 < MAX_FRAME_SLOTS.  The
// frame is the one at f->depth.  Returns its ip.
[[gnu::always_inline]] inline uint32_t PushMethodFrameQuick(Fiber* f, CallFrame* frame,
                                                            Value receiver, Value method,
                                                            const FunctionRecord* record,
                                                            uint32_t n) {
    f->depth++;
    Chunk* const chunk = record->chunk;
    frame->chunk = chunk;
    const bool typed = (record->flags & FN_TYPED_PARAMS) != 0;
    if (typed) {  // the checks may raise with the frame as a push leaves it
        frame->ip = 0;
        frame->name = nullptr;
        frame->line = 0;
    }
    frame->callee = method;
    frame->constructs = ConstructsOf(record);
    frame->homeClass = record->ownerClass;
    Scope* const globals = FrameScope(record);
    frame->globals = globals;
    g_rt.currentScope = globals;
    frame->slots[0] = receiver;
    PopArgumentsInto(frame->slots + 1, n);
    if (typed && !FunctionArgsPass(record, frame->slots + 1, n))
        CheckArgs(method, frame->slots + 1, int32_t(n));
    const uint32_t arity = record->arity;
    // Most calls pass every parameter: that path falls through.
    if (__builtin_expect(n < arity, 0)) {
        for (uint32_t i = n + 1; i <= arity; i++) frame->slots[i] = NilValue();
    }
    frame->slots[arity + 1] = method;
    frame->slotsInUse = uint8_t(arity + 2);
    return EnterFreshFrame(frame, chunk);
}

// TAIL_SELF: the running frame starts over with the n arguments on top of the
// operand stack (counts tested by the caller); each old value it replaces is
// released, parameters beyond n are nil.
inline void RestartFrameWithArguments(CallFrame* frame, const FunctionRecord* record, uint32_t n) {
    Value args[MAX_CALL_ARGUMENTS];
    OperandStackMirror& s = g_rt.stack;
    Value* from = s.items + (s.top - n);
    for (uint32_t i = 0; i < n; i++) {
        args[i] = from[i];
        from[i] = VALUE_NONE;
    }
    s.top -= n;
    Value* slots = frame->slots;
    const uint32_t used = frame->slotsInUse;
    for (uint32_t i = 0; i < n; i++) {
        const Value old = slots[i];
        slots[i] = args[i];
        ReleaseValue(old);
    }
    for (uint32_t i = n; i < used; i++) {
        const Value old = slots[i];
        slots[i] = NilValue();
        ReleaseValue(old);
    }
    // Parameters above the old bound held nothing or nil; they read nil.
    for (uint32_t i = used > n ? used : n; i < record->arity; i++) slots[i] = NilValue();
    frame->slotsInUse = uint8_t(n);
    frame->ip = 0;
}

// TAIL_CALL of a plain function: the running frame becomes callee's (its
// reference moves in), with the n arguments on top of the operand stack.  The
// old callee and slots are released; homeClass, line and name stay.  Type
// checks are the caller's.
void ReuseFrameForCall(CallFrame* frame, Value callee, const FunctionRecord* record, uint32_t n);
// TAIL_CALL of a callee that CallValue pushed a frame for: that frame takes
// the place of the running one (popped as a return pops it), so the callee
// returns straight to the caller.  false, with nothing changed, when the
// running frame's result rule (a constructor's) needs it back.
bool ReplaceFrameByCallee(Fiber* f);

// Module check of the builtin instructions: whether the fiber may not use
// builtin module id.
inline bool ModuleDenied(const Fiber* f, uint32_t module) {
    return module < 64 && ((f->policy.moduleMask >> module) & 1) != 0;
}

// The member record of a builtin instruction as a (static) Value.
inline Value BuiltinMemberValue(uint32_t module, uint32_t member) {
    return reinterpret_cast<Value>(&g_builtinModules[module]->members[member]);
}

// Pops n (at most 5) arguments into an array on the native stack, checks them
// against the builtin or host function b, calls its handler, pushes its
// result (nil for none) and releases the arguments.  Inlined where n is a
// constant, the copies, checks and releases come unrolled.
[[gnu::always_inline]] inline void CallHandlerWithArgsInline(Value b, uint32_t n) {
    Value args[5];
    OperandStackMirror& s = g_rt.stack;
    Value* from = s.items + (s.top - n);
#pragma GCC unroll 5
    for (uint32_t i = 0; i < n; i++) {
        args[i] = from[i];
        from[i] = VALUE_NONE;
    }
    s.top -= n;
    const Cell* const c = AsCell(b);
    if (__builtin_expect(c->type != TYPE_BUILTIN || !BuiltinArgsPass(c, args, n), 0)) {
        CheckArgs(b, args, int32_t(n));
        if (g_rt.currentFiber->flags & FIBER_EXCEPTION) return;  // the check released them
    }
    const auto handler = reinterpret_cast<BuiltinHandler>(c->payloadA.p);
    PushHandlerResult(handler(args, int(n)));
#pragma GCC unroll 5
    for (uint32_t i = 0; i < n; i++) ReleaseValue(args[i]);
}
inline void CallHandlerWithStackArgs(Value b, uint32_t n) { CallHandlerWithArgsInline(b, n); }

}  // namespace pelkor
