// The operand stack of the running fiber, reached through the mirror in the
// runtime globals.  Ownership is in the names: PushOperandOwned takes the
// caller's reference, PopOperand hands one over, everything else borrows.
#pragma once

#include <cstdint>

#include "core/slab.h"
#include "core/value.h"
#include "vm/fiber.h"
#include "vm/vm.h"

namespace pelkor {

// Raises StackError (12); the out-of-line half of every push and pop.
[[gnu::cold]] void RaiseStackError();

// The height and the base are read once, before the count changes: a store to
// a cell's count could otherwise be taken to alias them and force reloads.
[[gnu::always_inline]] inline void PushOperand(Value v) {
    OperandStackMirror& s = g_rt.stack;
    const uint32_t top = s.top;
    Value* const items = s.items;
    if (__builtin_expect(top >= s.capacity, 0)) {
        RaiseStackError();
        return;
    }
    s.top = top + 1;
    items[top] = v;
    RetainValue(v);
}

// On overflow the reference passed in is released: it was handed over either way.
[[gnu::always_inline]] inline void PushOperandOwned(Value v) {
    OperandStackMirror& s = g_rt.stack;
    if (__builtin_expect(s.top >= s.capacity, 0)) {
        RaiseStackError();
        ReleaseValue(v);
        return;
    }
    s.items[s.top++] = v;
}

// A builtin, host or native handler's result, taken over.  A handler that
// gives none and gives up the slice (a wait of the Fiber or Event modules)
// leaves nothing: the value its fiber resumes with is pushed in its place.
// Any other handler that gives none leaves nil, so every call leaves one result.
inline void PushHandlerResult(Value r) {
    if (r != VALUE_NONE) {
        PushOperandOwned(r);
    } else if (!(g_rt.currentFiber && (g_rt.currentFiber->flags & FIBER_YIELD))) {
        PushOperandOwned(NilValue());
    }
}

[[gnu::always_inline]] inline Value PopOperand() {
    OperandStackMirror& s = g_rt.stack;
    const uint32_t top = s.top;
    if (__builtin_expect(top == 0, 0)) {
        RaiseStackError();
        return NilValue();
    }
    Value* const slot = &s.items[top - 1];
    s.top = top - 1;
    const Value v = *slot;
    *slot = VALUE_NONE;
    return v;
}

[[gnu::always_inline]] inline void DropOperand() {
    OperandStackMirror& s = g_rt.stack;
    const uint32_t top = s.top;
    if (__builtin_expect(top == 0, 0)) {
        RaiseStackError();
        return;
    }
    Value* const slot = &s.items[top - 1];
    s.top = top - 1;
    const Value v = *slot;
    *slot = VALUE_NONE;
    ReleaseValue(v);
}

[[gnu::always_inline]] inline Value PeekOperand() {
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

// Points the mirror at the fiber's stack, and stores the height back.  A fiber
// that has not run yet gets its stack and frames first; without memory for
// them the mirror has no room, and the first push raises StackError.
inline void InstallOperandStack(Fiber* f) {
    if (__builtin_expect(!f->stack || f->framesAllocated < f->frameCapacity, 0) &&
        !PrepareFiberToRun(f)) {
        g_rt.stack = {nullptr, 0, 0};
        return;
    }
    g_rt.stack.items = f->stack;
    g_rt.stack.capacity = f->stackCapacity;
    g_rt.stack.top = f->stackTop;
}
inline void SaveOperandStack(Fiber* f) { f->stackTop = g_rt.stack.top; }

// " %p  [%d] Value=" and the display form of each value, top first.
void DumpOperandStack();

}  // namespace pelkor
