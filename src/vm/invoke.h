// Method invocation: the generic InvokeMember for every kind of receiver, the
// method-syntax table for values, the frame reuse of the tail invocations,
// and the slow halves of the invoke instructions with their inline caches.
// The instructions' dispatch code lives in ops_invoke.inc.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct BuiltinMember;
struct CallFrame;
struct Chunk;

// The builtin flag word's bit for class methods that take the receiver as
// argument 0 (the Exception methods).
constexpr uint32_t SIG_METHOD = 0x2;

// The inline cache inside INVOKE_MEMBER and INVOKE_GLOBAL_CACHED: u8 kind,
// u32 class id, u16 member index or field slot, unaligned in the code.
enum InvokeCacheKind : uint8_t {
    CACHE_EMPTY = 0,
    CACHE_CLASS_MEMBER = 1,
    CACHE_INSTANCE_FIELD = 2,
};
struct InvokeCache {
    uint8_t kind;
    uint32_t classId;
    uint16_t index;
};
InvokeCache ReadInvokeCache(const uint8_t* at);
// Inline: the general half rewrites a site's cache on every miss.
[[gnu::always_inline]] inline void WriteInvokeCache(uint8_t* at, InvokeCache cache) {
    at[0] = cache.kind;
    for (int i = 0; i < 4; i++) at[1 + i] = uint8_t(cache.classId >> (8 * i));
    at[5] = uint8_t(cache.index);
    at[6] = uint8_t(cache.index >> 8);
}

// How an invoke instruction goes on after its slow half.
enum InvokeOutcome : int {
    INVOKE_CALLED = 0,  // a frame was pushed or a general routine ran: reload, safe point
    INVOKE_DIRECT = 1,  // completed at once (native entry, builtin): exception test only
};

// receiver.name(n arguments on the operand stack): completes the call or
// pushes a frame.  Takes over the receiver; name is a string constant.  A
// missing or uncallable member yields nil and consumes the arguments.
void InvokeMember(Value receiver, Value name, uint32_t n);
// Calls fn (borrowed) as a member of receiver (taken over).
void InvokeFunctionMember(Value receiver, Value fn, uint32_t n);
// A builtin class member with receiver (borrowed); true when an exception is
// pending afterwards.
bool CallBuiltinMember(Value member, Value receiver, uint32_t n);
// Turns the running method frame into a frame of fn (borrowed) with the n
// arguments on the operand stack; this in slot 0 stays.  Raises on a count
// mismatch (the arguments dropped).
void ReuseMethodFrame(CallFrame* frame, Value fn, uint32_t n);
// The builtin member that method syntax on a value of this kind calls, or
// NULL.  Raises ModuleDenied (and gives NULL) when the fiber may not use it.
const BuiltinMember* FindValueMethod(uint32_t kind, Value name);

// --- slow halves of the instructions; site points at the opcode byte, which
// the rewriting forms change in place ---
// THIS_INVOKE and TAIL_THIS_INVOKE search: the method to call on this, or
// VALUE_NONE when the generic routine must serve the call.  Rewrites site
// into its slot form (slotOpcode) when it may.
Value ResolveThisMethod(uint8_t* site, uint8_t slotOpcode, Value self, Value homeClass, Value name);
// THIS_INVOKE_SLOT and TAIL_THIS_INVOKE_SLOT: the member value at the index,
// checked against the class the index was resolved in.  *fallbackName is set
// when the member must instead be invoked by name; VALUE_NONE with nothing
// raised means an empty member.
Value ResolveThisSlot(Value self, Value homeClass, uint32_t index, Value* fallbackName);
// Calls fn (a function, borrowed) as a method of self (borrowed) the way the
// this-invocations do: native entry, async spawn or method frame.
int CallThisMethod(Value self, Value fn, uint32_t n);
// The member of a this slot call that is no function: a builtin class
// member, a plug-in function, or nothing callable (the arguments dropped, nil
// pushed).
int CallThisSlotOther(Value self, Value m, uint32_t n);
// The function a member calls after its forwarding target, VALUE_NONE when
// that is no script function.
Value MemberFunction(Value m);

// The tail invocations: the frame reused for a plain method, or the result
// on the operand stack for the caller to return.
enum TailOutcome : int {
    TAIL_REUSED = 0,
    TAIL_RETURN = 1,
};
int TailThisCall(CallFrame* frame, Value self, Value fn, uint32_t n);
// InvokeMember (receiver taken over) run to its end in nested runs of
// execute; false when an exception or a yield is pending instead.
bool InvokeToCompletion(Value receiver, Value name, uint32_t n, void (*execute)(int32_t));
int InvokeInstanceSlow(uint8_t* site, const Value* constants, Value receiver);
void InvokeMemberCached(uint8_t* site, const Value* constants, Value receiver);
void InvokeGlobalCached(uint8_t* site, const Value* constants);
// SUPER_INVOKE and SUPER_INVOKE_SLOT; site is rewritten from the named form.
int SuperInvoke(uint8_t* site, Value self, Value homeClass, const Value* constants, bool slotForm);

}  // namespace pelkor
