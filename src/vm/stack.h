// The operand stack of the running fiber (reached through the mirror in the
// runtime globals) and the bridge by which native code calls script values:
// CallWithStackArgs and its variants, the callback helpers of the Process*
// builtins, the escape out of a plug-in call, and the frame-push helpers of the
// call paths.  Ownership is in the names: PushOperandOwned takes the caller's
// reference, PopOperand hands one over, everything else borrows.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "core/slab.h"
#include "core/value.h"
#include "vm/fiber.h"
#include "vm/vm.h"

namespace pelkor {

// Raises StackError (12); the out-of-line half of every push and pop.
[[gnu::cold]] void RaiseStackError();

inline void PushOperand(Value v) {
    OperandStackMirror& s = g_rt.stack;
    if (__builtin_expect(s.top >= s.capacity, 0)) {
        RaiseStackError();
        return;
    }
    RetainValue(v);
    s.items[s.top++] = v;
}

// On overflow the reference passed in is released: it was handed over either way.
inline void PushOperandOwned(Value v) {
    OperandStackMirror& s = g_rt.stack;
    if (__builtin_expect(s.top >= s.capacity, 0)) {
        RaiseStackError();
        ReleaseValue(v);
        return;
    }
    s.items[s.top++] = v;
}

inline Value PopOperand() {
    OperandStackMirror& s = g_rt.stack;
    if (__builtin_expect(s.top == 0, 0)) {
        RaiseStackError();
        return NilValue();
    }
    Value v = s.items[--s.top];
    s.items[s.top] = VALUE_NONE;
    return v;
}

inline void DropOperand() {
    OperandStackMirror& s = g_rt.stack;
    if (__builtin_expect(s.top == 0, 0)) {
        RaiseStackError();
        return;
    }
    Value v = s.items[--s.top];
    s.items[s.top] = VALUE_NONE;
    ReleaseValue(v);
}

inline Value PeekOperand() {
    OperandStackMirror& s = g_rt.stack;
    if (__builtin_expect(s.top == 0, 0)) {
        RaiseStackError();
        return NilValue();
    }
    return s.items[s.top - 1];
}

// n places below the top (0 is the top), borrowed.
inline Value PeekOperandAt(uint32_t n) {
    OperandStackMirror& s = g_rt.stack;
    if (__builtin_expect(n >= s.top, 0)) {
        RaiseStackError();
        return NilValue();
    }
    return s.items[s.top - 1 - n];
}

// Pops n operands into into[0..n) in push order (the top lands in into[n-1]).
inline void PopOperands(Value* into, uint32_t n) {
    for (uint32_t i = n; i-- > 0;) into[i] = PopOperand();
}

// Drops up to n operands, stopping at an empty stack.
inline void DropOperands(uint32_t n) {
    for (uint32_t i = 0; i < n && g_rt.stack.top > 0; i++) DropOperand();
}

// Points the mirror at the fiber's stack, and stores the height back.
inline void InstallOperandStack(Fiber* f) {
    g_rt.stack.items = f->stack;
    g_rt.stack.capacity = f->stackCapacity;
    g_rt.stack.top = f->stackTop;
}
inline void SaveOperandStack(Fiber* f) { f->stackTop = g_rt.stack.top; }

// " %p  [%d] Value=" and the display form of each value, top first.
void DumpOperandStack();

// --- calls from native code ---
// The callee lies above its n arguments.  The call's result (owned), nil when it
// left none, NULL when it raised or yielded (frames, operands and exception stay
// for the caller).  On success the operand height is that before the pushes.
Value CallWithStackArgs(uint32_t n);
// The same with the running fiber's quantum at its maximum for the call.
Value CallWithoutPreemption(uint32_t n);
// Native entry when the arguments match, else the interpreter without
// preemption; nil when the call gave nothing.  args stay owned by the caller.
Value CallFunctionFromNative(Value fn, Value* args, int argc);
bool MatchNativeSignature(const void* functionRecord, const Value* args, int argc);

// --- callback helpers of the Process* builtins; NULL when the callback raised ---
constexpr int MAX_CALLBACK_INTS = 5;
constexpr int MAX_NATIVE_CALLBACK_WORDS = 6;
Value InvokeCallbackWithInts(Value callee, Value subject, const int64_t* ints, int count);
void InvokeCallbackThen(Value callee, Value subject, const int64_t* ints, int count, Value given,
                        Value continuation);
void InvokeCallbackToEvent(Value callee, Value subject, const int64_t* ints, int count,
                           int eventIndex);
Value InvokeNativeCallback(Value callee, uint64_t first, const uint64_t* words, int count);
void InvokeNativeCallbackThen(Value callee, uint64_t first, const uint64_t* words, int count,
                              Value continuation);
void InvokeNativeCallbackToEvent(Value callee, uint64_t first, const uint64_t* words, int count,
                                 int eventIndex);

// --- the escape out of a plug-in call ---
std::jmp_buf* SetFfiGuard(std::jmp_buf* buffer);  // returns the previous guard
void RestoreFfiGuard(std::jmp_buf* previous);
// Long jump (value 1) to the innermost guard; returns when none is installed.
void JumpToFfiGuard();

// --- helpers of the call paths ---
// Pushes a frame for a plain function and pops n arguments into it; the caller
// has tested the frame limit and the count.  keepReference: the frame takes over
// the caller's reference to fn, else it retains fn.
void PushCallFrame(Value fn, uint32_t n, uint8_t keepReference, uint8_t checkTypes);
// Pops n arguments, calls the record's native entry with this (or VALUE_NONE)
// stored after them, releases the arguments; the owned result.
Value CallNativeEntry(const void* functionRecord, uint32_t n, Value self);
uint64_t MemberNameHash(Value name);

}  // namespace pelkor
