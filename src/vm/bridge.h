// The bridge by which native code calls script values: CallWithStackArgs and
// its variants, the direct native-entry path with its signature match, the
// callback helpers of the Process* builtins, the escape out of a plug-in call,
// and the frame-push helpers of the call paths.
#pragma once

#include <csetjmp>
#include <cstdint>

#include "core/string.h"
#include "core/value.h"

namespace pelkor {

// --- calls from native code ---
// The callee lies above its n arguments.  The call's result (owned), nil when it
// left none, NULL when it raised or yielded (frames, operands and exception stay
// for the caller).  On success the operand height is that before the pushes.
Value CallWithStackArgs(uint32_t n);
// The same for a host call on the host fiber: the caller has just turned a
// pending interrupt into the fiber's exception (and found none), and a turn
// the callee gives up without waiting (it started a fiber) goes on at once,
// as nothing else could resume it.
Value CallWithStackArgsForHost(uint32_t n);

// The same call with the callee and its arguments given, not pushed: a plain
// script function gets its frame straight from them (true, *result set).
// False, with nothing done, for any other callee or when the stack lacks the
// room, which the pushing route then reports.
bool CallArgsForHost(Value callee, const Value* args, uint32_t n, Value* result);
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
// The same, with a name cell's hash read in place.
[[gnu::always_inline]] inline uint64_t QuickNameHash(Value name) {
    return IsCellValue(name) ? StringHash(AsCell(name)) : MemberNameHash(name);
}

}  // namespace pelkor
