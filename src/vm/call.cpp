// CallValue by callee kind (forwarding targets, bound methods, plug-in
// functions, builtins, async functions, native code and script functions),
// the method frame push, the argument-count error of the call instructions,
// and the frame reuse of the tail calls.  Builtin and plug-in calls are in
// builtin_call.cpp and ffi_call.cpp.
#include "vm/call.h"

#include "bytecode/chunk.h"
#include "core/error.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/scope.h"
#include "core/slab.h"
#include "vm/argcheck.h"
#include "vm/async.h"
#include "vm/bridge.h"
#include "vm/ffi_call.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/stack.h"

namespace pelkor {

namespace {

// CallValue refuses n at or above this bound, so n is at most 255 and the fixed argument arrays
// below suffice; the bound method's array has one more element for the receiver.
constexpr uint32_t MAX_POPPED_ARGUMENTS = 256;

// The arguments of a native-entry call lie in place on the operand stack.  A
// forwarded function must not run its old machine code.
bool NativeMatches(const FunctionRecord* record, uint32_t n) {
    // The height test comes before the subtraction on the next line: with top 1 and n 2 the
    // unsigned index would wrap around.
    if (!record->nativeEntry || record->forward || n > g_rt.stack.top) return false;
    return MatchNativeSignature(record, &g_rt.stack.items[g_rt.stack.top - n], int(n));
}

// Drops the arguments before raising. The callee's reference stays with the caller, which releases
// it after the error has been built from it.
[[gnu::cold]] void RaiseNotCallable(Value callee, uint32_t n) {
    DropOperands(n);
    RaiseErrorWithType(ERR_RUNTIME, "Call to non-callable value", callee);
}

// Leaves the arguments to the caller, which releases them once the handler's result has been
// pushed.
void CallHandler(Value callable, Value* args, uint32_t count) {
    auto handler = reinterpret_cast<BuiltinHandler>(AsCell(callable)->payloadA.p);
    // Pushed even when it raised: the unwinder drops it.
    PushHandlerResult(handler(args, int(count)));
}

void CallBuiltin(Value callee, uint32_t n) {
    Value args[MAX_POPPED_ARGUMENTS];
    PopOperands(args, n);
    CheckArgs(callee, args, int32_t(n));
    if (!CurrentFiberHasException()) CallHandler(callee, args, n);
    ReleaseValues(args, int(n));
}

// Calls the pair's callable with its receiver. Both are borrowed from the pair, which the caller's
// reference to bound keeps in place, so each path that hands them on retains them first.
void CallBoundMethod(Value bound, uint32_t n) {
    auto* pair = static_cast<BoundMethodPair*>(AsCell(bound)->payloadB.p);
    Value receiver = pair ? pair->receiver : VALUE_NONE;
    Value callable = pair ? pair->callable : VALUE_NONE;
    if (callable == VALUE_NONE) {
        DropOperands(n);
        RaiseError(ERR_RUNTIME);
        return;
    }
    // A patched method runs its replacement, with the same receiver.
    if (const FunctionRecord* r = GetFunctionRecord(callable); r && r->forward)
        callable = r->forward;
    if (const FunctionRecord* record = GetFunctionRecord(callable)) {
        static const uint64_t kConstructorHash = HashName("Constructor");
        // The native entry is taken only when every parameter is given: with arity 3 and n 2 the
        // call goes to PushMethodFrame, which fills the missing one with nil. Functions keyed
        // Constructor also get a frame, as a constructing frame's return gives the instance in
        // slot 0.
        if (record->nativeEntry && FunctionKeyHash(callable) != kConstructorHash &&
            n == record->arity && NativeMatches(record, n)) {
            PushHandlerResult(CallNativeEntry(record, n, receiver));
            return;
        }
        // PushMethodFrame takes over one reference to each, while the pair keeps its own.
        RetainValue(receiver);
        RetainValue(callable);
        PushMethodFrame(receiver, callable, n);
        return;
    }
    if (!IsBuiltinFunction(callable)) {
        RaiseNotCallable(callable, n);
        return;
    }
    // Element 0 is kept free for the receiver. The handler sees it as its first argument and
    // counts n + 1, but the argument check starts behind it and counts n.
    Value args[MAX_POPPED_ARGUMENTS + 1];
    PopOperands(args + 1, n);
    RetainValue(receiver);
    args[0] = receiver;
    CheckArgs(callable, args + 1, int32_t(n));
    if (CurrentFiberHasException()) {
        ReleaseValue(receiver);
        return;
    }
    CallHandler(callable, args, n + 1);
    ReleaseValues(args, int(n + 1));
}

void CallFunction(Value fn, uint32_t n) {
    const FunctionRecord* record = GetFunctionRecord(fn);
    // Tested before the native entry, so an async function is spawned even if it has machine code.
    // The extra reference goes to the spawned call, since CallValue releases its own.
    if (record->flags & FN_ASYNC) {
        RetainValue(fn);
        SpawnAsyncCall(VALUE_NONE, fn, n);
        return;
    }
    if (NativeMatches(record, n)) {
        PushHandlerResult(CallNativeEntry(record, n, VALUE_NONE));
        return;
    }
    // A script frame needs a running fiber; without one the arguments are dropped and the call
    // ends with neither result nor error.
    Fiber* f = g_rt.currentFiber;
    if (!f) {
        DropOperands(n);
        return;
    }
    if (!record->chunk) {
        RaiseNotCallable(fn, n);
        return;
    }
    if (!FrameFits(f, record->chunk, g_rt.stack.top - n)) {
        RaiseError(ERR_STACK);
        return;
    }
    if (n > uint32_t(MAX_FRAME_SLOTS)) {
        DropOperands(n);
        RaiseError(ERR_INVALID_ARGUMENTS);
        return;
    }
    // The zeros make the frame retain fn itself and leave the type check to the next line. That
    // check works on the slots, so a failure is raised with the new frame already on the fiber.
    PushCallFrame(fn, n, 0, 0);
    CheckArgs(fn, TopFrame(f)->slots, int32_t(n));
}

}  // namespace

void CallValue(uint32_t n) {
    // The callee lies above its arguments, so n + 1 operands must be present: a call with 2
    // arguments needs a height of at least 3. Nothing has been popped when this fails.
    if (n >= MAX_POPPED_ARGUMENTS || g_rt.stack.top < n + 1) {
        RaiseError(ERR_STACK);
        return;
    }
    Value callee = PopOperand();
    if (const FunctionRecord* record = GetFunctionRecord(callee); record && record->forward) {
        Value target = record->forward;
        // The target is retained before the callee is released, because that release may free the
        // record that names it. One forwarding step is followed here.
        RetainValue(target);
        ReleaseValue(callee);
        callee = target;
    }
    switch (IsCellValue(callee) ? AsCell(callee)->type : 0) {
        case TYPE_BOUND_METHOD:
            CallBoundMethod(callee, n);
            break;
        case TYPE_FFI_FUNCTION:
            CallFfiFunction(callee, n);
            break;
        case TYPE_BUILTIN:
            CallBuiltin(callee, n);
            break;
        case TYPE_FUNCTION:
            CallFunction(callee, n);
            break;
        default:
            RaiseNotCallable(callee, n);
            break;
    }
    // Drops the popped reference for every callee kind, so whatever outlives this call, such as a
    // pushed frame, must hold a reference of its own.
    ReleaseValue(callee);
}

void PushMethodFrame(Value receiver, Value method, uint32_t n) {
    Fiber* f = g_rt.currentFiber;
    const FunctionRecord* record = GetFunctionRecord(method);
    if (!f || !record) {
        ReleaseValue(receiver);
        ReleaseValue(method);
        return;
    }
    if (!record->chunk) {
        ReleaseValue(receiver);
        RaiseNotCallable(method, n);
        ReleaseValue(method);
        return;
    }
    // The room is measured from the height without the arguments: with top 10, n 2 and a chunk
    // depth of 5, the capacity must be at least 13.
    if (g_rt.stack.top < n || !FrameFits(f, record->chunk, g_rt.stack.top - n)) {
        RaiseError(ERR_STACK);
        ReleaseValue(receiver);
        ReleaseValue(method);
        return;
    }
    CallFrame* frame = &f->frames[f->depth++];
    frame->chunk = record->chunk;
    frame->ip = 0;
    frame->name = nullptr;
    frame->line = 0;
    // The frame holds the method twice, as its callee and in slot arity + 1; this reference is for
    // the callee field, the one passed in is for the slot.
    RetainValue(method);
    frame->callee = method;
    frame->constructs = ConstructsOf(record);
    frame->homeClass = record->ownerClass;
    frame->globals = FrameScope(record);
    g_rt.currentScope = frame->globals;
    frame->slots[0] = receiver;
    // More arguments than slots cannot be a valid call: they are dropped, and
    // the count check below refuses it.
    const bool fits = n + 1 < MAX_FRAME_SLOTS;
    if (fits) {
        PopOperands(frame->slots + 1, n);
    } else {
        DropOperands(n);
    }
    if (n < record->required || n > record->arity) {
        // The frame stays on the fiber for the error, so slotsInUse must cover just what was
        // stored: the receiver and any arguments moved in. The method has not reached its slot, so
        // that reference is released here.
        frame->slotsInUse = uint8_t(fits ? n + 1 : 1);
        ReleaseValue(method);
        RaiseArgumentCount(record, n);
        return;
    }
    if (record->flags & FN_TYPED_PARAMS) CheckArgs(method, frame->slots + 1, int32_t(n));
    // With arity 3 and n 1, slots 2 and 3 become nil, the method goes to slot 4 and slotsInUse is
    // 5.
    for (uint32_t i = n + 1; i <= record->arity; i++) frame->slots[i] = NilValue();
    frame->slots[record->arity + 1] = method;
    frame->slotsInUse = uint8_t(record->arity + 2);
    EnterPrologue(frame);
}

void ScanChunkEntry(Chunk* chunk) {
    const uint8_t* code = chunk->code;
    const uint32_t length = chunk->length;
    // Recorded first, so that a chunk without an opening also counts as scanned; OpeningSkip scans
    // again only when the length differs.
    chunk->entryLength = length;
    chunk->entrySkip = 0;
    chunk->entryLine = 0;
    chunk->entryHasLine = 0;
    chunk->entryFile = nullptr;
    chunk->entryName = nullptr;
    if (!code || length < 6 || code[0] != OP_FILENAME || code[3] != OP_FUNCNAME) return;
    const Value file = chunk->constants[ReadU16(code + 1)];
    const Value name = chunk->constants[ReadU16(code + 4)];
    // Markers naming no text are left to their instructions.
    if (!IsString(file) || !IsString(name)) return;
    chunk->entryFile = StringBytes(AsCell(file));
    chunk->entryName = StringBytes(AsCell(name));
    uint32_t at = 6;
    // The last LINE wins: two of them after the 6 bytes of markers give a skip of 12 and the
    // second one's number.
    while (at + 3 <= length && code[at] == OP_LINE) {
        chunk->entryLine = ReadU16(code + at + 1);
        chunk->entryHasLine = 1;
        at += 3;
    }
    chunk->entrySkip = at;
}

void RaiseArgumentCount(const FunctionRecord* record, uint32_t n) {
    // Called only for a count outside the range, so one that is not too small must be too large.
    if (n < record->required) {
        LogInfo("Function expects at least %d arguments, got %d\n", int(record->required), int(n));
    } else {
        LogInfo("Function expects at most %d arguments, got %d\n", int(record->arity), int(n));
    }
    RaiseError(ERR_INVALID_ARGUMENTS);
}

void ReuseFrameForCall(CallFrame* frame, Value callee, const FunctionRecord* record, uint32_t n) {
    Value args[MAX_CALL_ARGUMENTS];
    OperandStackMirror& s = g_rt.stack;
    Value* from = s.items + (s.top - n);
    // The arguments leave the operand stack before any old value is released, since a release can
    // run a destructor that uses that stack.
    for (uint32_t i = 0; i < n; i++) {
        args[i] = from[i];
        from[i] = VALUE_NONE;
    }
    s.top -= n;
    const Value oldCallee = frame->callee;
    frame->chunk = record->chunk;
    frame->ip = 0;
    frame->callee = callee;
    frame->constructs = ConstructsOf(record);
    frame->globals = FrameScope(record);
    g_rt.currentScope = frame->globals;
    const uint32_t used = frame->slotsInUse;
    // Zeroed before the releases, so that the frame does not claim slots that are being emptied.
    frame->slotsInUse = 0;
    for (uint32_t i = 0; i < used; i++) {
        const Value old = frame->slots[i];
        frame->slots[i] = VALUE_NONE;
        ReleaseValue(old);
    }
    for (uint32_t i = 0; i < n; i++) frame->slots[i] = args[i];
    for (uint32_t i = n; i < record->arity; i++) frame->slots[i] = NilValue();
    frame->slotsInUse = record->arity;
    // Released last, as this may be the final reference to the function that was running.
    ReleaseValue(oldCallee);
}

bool ReplaceFrameByCallee(Fiber* f) {
    CallFrame* running = &f->frames[f->depth - 2];
    // Decided before anything is changed, so that false leaves both frames as they were.
    if (ReturnsThis(running)) return false;
    // With depth 5 the running frame is at index 3 and its try records carry depth 4; those of its
    // callers, at 3 or less, stay.
    const int32_t runningDepth = f->depth - 1;
    // The running frame's try records go with it, as at a return.
    while (f->tryIndex >= 0 && f->tryRecords[f->tryIndex].frameDepth >= runningDepth) {
        const Value pending = f->tryRecords[f->tryIndex].pendingValue;
        // The record is cleared and popped before its value is released, so code run by that
        // release cannot meet it again.
        f->tryRecords[f->tryIndex].pendingValue = VALUE_NONE;
        f->tryIndex--;
        ReleaseValue(pending);
    }
    CallFrame* callee = &f->frames[f->depth - 1];
    // The callee's frame is moved first, so that a destructor run by the
    // releases below finds a consistent stack of frames.
    CallFrame old = *running;
    *running = *callee;
    const uint32_t moved = callee->slotsInUse;
    // The struct copy moved the references without counting them, so the vacated frame must give
    // up its claim to them.
    callee->slotsInUse = 0;
    callee->callee = VALUE_NONE;
    for (uint32_t i = 0; i < moved; i++) callee->slots[i] = VALUE_NONE;
    f->depth--;
    g_rt.currentScope = running->globals;
    ReleaseFrameValues(&old);
    return true;
}

}  // namespace pelkor
