// Method invocation: InvokeMember and its dispatch on the member found,
// method syntax on values through the builtin modules, builtin class members,
// the frame reuse of tail invocations, and the slow halves of the invoke
// instructions with their in-place rewrites and inline caches.
#include "vm/invoke.h"

#include "bytecode/chunk.h"
#include "bytecode/opcodes.h"
#include "core/class.h"
#include "core/error.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/object.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/string.h"
#include "vm/argcheck.h"
#include "vm/async.h"
#include "vm/bridge.h"
#include "vm/call.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/interp.h"
#include "vm/method_lookup.h"
#include "vm/program.h"
#include "vm/property.h"
#include "vm/stack.h"

namespace pelkor {

// Finds the callable behind a method call and either runs it at once, leaving the result on the
// operand stack, or pushes a frame or spawns an async call that the interpreter carries on with.
// Arguments wait on the shared operand stack while the receiver travels as a C++ argument.
// InvokeMember and the helpers below it take over the receiver's reference, whereas the helpers
// for this and super borrow it and retain it when a frame or async call needs its own. Failures
// are raised on the current fiber, so callers test its exception state. Lookups are remembered in
// g_methodLookups and in the instruction bytes themselves.
MethodLookup g_methodLookups[METHOD_LOOKUP_ENTRIES];

namespace {

// Condenses a member into what a call site needs: the function record, the frame kind and the
// accepted argument range. A member without a record keeps frameKind at zero.
MethodLookup DescribeMethod(uint64_t epoch, uint32_t classId, uint32_t index,
                            const ClassMember& m) {
    const FunctionRecord* record = GetFunctionRecord(m.value);
    MethodLookup e = {epoch, m.keyHash, classId, index, m.value, record, 0, 1, 0};
    if (record) {
        // Static and async functions are left out because neither runs as an ordinary method
        // frame, and a function without a chunk has no bytecode to enter.
        if (record->chunk && !(record->flags & (FN_STATIC | FN_ASYNC)))
            e.frameKind |= METHOD_FRAME_PLAIN;
        if (record->flags & FN_METHOD) e.frameKind |= METHOD_FRAME_BINDS_THIS;
        e.minArgs = record->required;
        // this and the method take two slots beside the arguments.
        e.maxArgs =
            uint8_t(record->arity + 2 <= MAX_FRAME_SLOTS ? record->arity : MAX_FRAME_SLOTS - 2);
    }
    return e;
}

}  // namespace

// Does nothing unless the layout is resolved and was checked in the current epoch, so a stale
// index never enters the table. The entry for this class and hash is overwritten without asking
// what it held.
void RememberMethod(uint32_t classId, const ClassRecord* r, uint32_t index) {
    if (!r->isResolved || r->checkedEpoch != g_layoutEpoch || index >= r->resolvedCount) return;
    const ClassMember& m = r->resolved[index];
    if (m.kind != MEMBER_METHOD) return;
    MethodLookupEntry(classId, m.keyHash) = DescribeMethod(g_layoutEpoch, classId, index, m);
}

// The index comes from a cache, so it is trusted only after the class still holds a method with
// the same hash there; otherwise the caller gets null and has to search by name.
const MethodLookup* MethodAtSlow(uint32_t classId, uint64_t keyHash, uint32_t index) {
    const Cell* cls = ClassById(classId);
    const ClassRecord* r =
        cls && cls->type == TYPE_CLASS ? static_cast<const ClassRecord*>(cls->payloadB.p) : nullptr;
    if (!r || index >= r->resolvedCount || r->resolved[index].keyHash != keyHash ||
        r->resolved[index].kind != MEMBER_METHOD)
        return nullptr;
    RememberMethod(classId, r, index);
    // RememberMethod may have declined to store the entry. The description then goes into one
    // static scratch entry, which the next such call overwrites, so callers must finish with the
    // pointer before looking up again.
    if (const MethodLookup* e = RememberedMethod(classId, keyHash)) return e;
    static MethodLookup scratch;
    scratch = DescribeMethod(0, classId, index, r->resolved[index]);
    return &scratch;
}

// Searches by hash where MethodAtSlow starts from a known index. The result may likewise point to
// a static scratch entry, separate from the one there, and null means no method of that name.
const MethodLookup* LookUpMethod(uint32_t classId, uint64_t keyHash) {
    static MethodLookup scratch;
    Cell* cls = ClassById(classId);
    if (!cls || cls->type != TYPE_CLASS) return nullptr;
    const ClassMember* m = FindClassMember(FromCell(cls), keyHash);
    const ClassRecord* r = GetClassRecord(FromCell(cls));
    if (!m || m->kind != MEMBER_METHOD || !r) return nullptr;
    // The subtraction gives an index only because m points into the resolved array of this same
    // record.
    const uint32_t index = uint32_t(m - r->resolved);
    RememberMethod(classId, r, index);
    if (const MethodLookup* e = RememberedMethod(classId, keyHash)) return e;
    scratch = DescribeMethod(0, classId, index, *m);
    return &scratch;
}

namespace {

constexpr uint32_t MAX_MEMBER_ARGUMENTS = 255;

// Whether n arguments fit a builtin's required and optional counts.
bool BuiltinCountFits(Value builtin, uint32_t n) {
    // The low byte of aux is the required count and the next byte the optional count. With aux
    // 0x0201, one argument is required and two are optional, so 1 to 3 arguments fit.
    // ARGS_VARIADIC as the optional count removes the upper bound.
    const uint32_t aux = AsCell(builtin)->aux;
    const uint32_t required = aux & 0xFF;
    const uint32_t optional = (aux >> 8) & 0xFF;
    if (n < required) return false;
    return optional == ARGS_VARIADIC || n <= required + optional;
}

inline BuiltinHandler HandlerOf(Value builtin) {
    return reinterpret_cast<BuiltinHandler>(AsCell(builtin)->payloadA.p);
}
inline const BuiltinSignature* SignatureOf(Value builtin) {
    return static_cast<const BuiltinSignature*>(AsCell(builtin)->payloadB.p);
}
// A builtin without a signature counts as not taking the receiver.
inline bool TakesReceiver(Value builtin) {
    const BuiltinSignature* sig = SignatureOf(builtin);
    return sig && (sig->flags & SIG_METHOD);
}

// The last step of InvokeMember: nothing to call.
void GiveUp(Value receiver, uint32_t n) {
    DropOperands(n);
    ReleaseValue(receiver);
    PushOperandOwned(NilValue());
}

// A member that holds no callable, or none at all (member VALUE_NONE): a
// script would otherwise go on with a nil it never asked for.  The call's
// result is nil under the raised error.
void NotCallable(Value receiver, Value member, uint32_t n) {
    GiveUp(receiver, n);
    // An error that is already pending says more than the general one, so it is kept.
    if (CurrentFiberHasException()) return;  // such as a module the fiber may not use
    RaiseErrorWithType(ERR_RUNTIME, "Call to non-callable value", member ? member : NilValue());
}

// Method syntax: the receiver (taken over) is argument 0 of a module member.
void CallWithMethodSyntax(const BuiltinMember* member, Value receiver, uint32_t n) {
    Value b = FromCell(reinterpret_cast<const Cell*>(member));
    // Keeps n at 254 or less, so the receiver and the arguments fit the 256 entries of args.
    if (n >= MAX_MEMBER_ARGUMENTS || !BuiltinCountFits(b, n + 1)) {
        DropOperands(n);
        ReleaseValue(receiver);
        RaiseError(ERR_INVALID_ARGUMENTS);
        return;
    }
    Value args[MAX_MEMBER_ARGUMENTS + 1];
    args[0] = receiver;
    PopOperands(args + 1, n);
    // The receiver is checked along with the rest, since it fills the first declared parameter. If
    // the check raises, the handler is skipped and no result is pushed.
    CheckBuiltinArgTypes(AsCell(b)->aux, SignatureOf(b), args, int32_t(n + 1));
    if (!CurrentFiberHasException()) PushHandlerResult(HandlerOf(b)(args, int(n + 1)));
    // Index 0 is the receiver, so this also gives up the reference taken over from the caller.
    ReleaseValues(args, int(n + 1));
}

// A builtin found as a member: with SIG_METHOD the receiver goes first.
void CallBuiltinFound(Value b, Value receiver, uint32_t n) {
    if (n >= MAX_MEMBER_ARGUMENTS || !BuiltinCountFits(b, n)) {
        GiveUp(receiver, n);
        RaiseError(ERR_INVALID_ARGUMENTS);
        return;
    }
    // The signature decides whether the handler sees the receiver at all. The count and type
    // checks cover the written arguments in either case, so SIG_METHOD does not shift the declared
    // parameters.
    const bool passed = TakesReceiver(b);
    Value args[MAX_MEMBER_ARGUMENTS + 1];
    Value* own = passed ? args + 1 : args;
    PopOperands(own, n);
    CheckBuiltinArgTypes(AsCell(b)->aux, SignatureOf(b), own, int32_t(n));
    if (passed) args[0] = receiver;
    if (!CurrentFiberHasException()) PushHandlerResult(HandlerOf(b)(args, int(passed ? n + 1 : n)));
    ReleaseValues(args, int(passed ? n + 1 : n));
    // A receiver that was not passed is outside args and needs its own release. It comes after the
    // handler has run, so the receiver outlives the call.
    if (!passed) ReleaseValue(receiver);
}

// Hands a callable (borrowed) to CallValue above the n arguments.
void CallPlain(Value callable, Value receiver, uint32_t n) {
    // The receiver goes before the callable is pushed, so the caller must hold the callable
    // through some other reference, as InvokeMember does by retaining the member first.
    ReleaseValue(receiver);
    PushOperand(callable);
    if (!CurrentFiberHasException()) CallValue(n);
}

// Takes over the receiver and borrows m. Each branch has to consume both the receiver and the n
// arguments exactly once.
void DispatchMember(Value receiver, Value name, Value m, uint32_t n) {
    // Tagged values have no cell behind them, so this test must come before AsCell reads a type.
    if (IsTagged(m)) {
        NotCallable(receiver, m, n);
        return;
    }
    switch (AsCell(m)->type) {
        case TYPE_BUILTIN:
            CallBuiltinFound(m, receiver, n);
            return;
        case TYPE_BOUND_METHOD:
        case TYPE_FFI_FUNCTION:
            // The pair carries its own receiver; CallValue serves both kinds.
            CallPlain(m, receiver, n);
            return;
        case TYPE_FUNCTION: {
            // One forwarding step is followed. A target that is itself a function still gets the
            // receiver; any other target is called as a plain value without it.
            Value target = GetFunctionRecord(m)->forward;
            if (!target) {
                InvokeFunctionMember(receiver, m, n);
            } else if (IsFunction(target)) {
                InvokeFunctionMember(receiver, target, n);
            } else {
                CallPlain(target, receiver, n);
            }
            return;
        }
        default:
            NotCallable(receiver, m, n);
            return;
    }
}

// Maps a value kind to the builtin module that serves its method syntax. With checkFirstParameter
// set, a module function is found only if its first declared parameter accepts the kind. Without
// it, a mismatch shows up later as an argument type error in CallWithMethodSyntax.
struct MethodSyntaxRow {
    uint32_t kind;
    int module;
    bool checkFirstParameter;
};
constexpr MethodSyntaxRow kMethodSyntaxTable[] = {
    {TYPE_STRING, MOD_STRING, false}, {TYPE_CHAR, MOD_CHAR, false},
    {TYPE_ARRAY, MOD_ARRAY, true},    {TYPE_FIBER, MOD_FIBER, true},
    {TYPE_STREAM, MOD_STREAM, true},  {TYPE_OBJECT, MOD_OBJECT, true},
};

// m must come from the resolved array of cls itself; a member found through another class would
// give a meaningless index.
inline int MemberIndex(Value cls, const ClassMember* m) {
    return int(m - GetClassRecord(cls)->resolved);
}

// Stores the low byte first: index 300 is 0x012C and is written as 0x2C, 0x01. Only the low 16
// bits are kept.
inline void WriteU16(uint8_t* at, uint32_t v) {
    at[0] = uint8_t(v & 0xFF);
    at[1] = uint8_t((v >> 8) & 0xFF);
}

// The callee of a function member after its forwarding target, if that is a
// function; VALUE_NONE when it is none.
inline Value CallableFunction(Value v) {
    const FunctionRecord* record = GetFunctionRecord(v);
    if (!record) return VALUE_NONE;
    if (record->forward) return IsFunction(record->forward) ? record->forward : VALUE_NONE;
    return v;
}

// Decides from the argument values as they lie on the stack and pops none of them, so a mismatch
// leaves the stack ready for an ordinary frame.
bool NativeMatches(const FunctionRecord* record, uint32_t n) {
    // Without the test against the stack top, the unsigned top - n would wrap around. With top 10
    // and n 3 the arguments are items 7 to 9.
    if (!record->nativeEntry || record->forward || n > g_rt.stack.top) return false;
    return MatchNativeSignature(record, &g_rt.stack.items[g_rt.stack.top - n], int(n));
}

// Adds a reference for fn, so callers keep their own. The receiver's reference is handed on as it
// is, which is why callers that merely borrow it retain it first.
void SpawnAsync(Value receiver, Value fn, uint32_t n) {
    RetainValue(fn);
    SpawnAsyncCall(receiver, fn, n);
}

// The resolved member of cls at a cached index, resolving the layout once
// more when the index lies beyond it.
ClassMember* MemberAtIndex(Value cls, uint32_t index) {
    ClassRecord* r = GetClassRecord(cls);
    if (!r) return nullptr;
    if (index >= r->resolvedCount) ResolveClassLayout(cls);
    return index < r->resolvedCount ? &r->resolved[index] : nullptr;
}

}  // namespace

// The cache takes seven bytes: the kind in byte 0, the class id in bytes 1 to 4 and the member or
// slot index in bytes 5 and 6.
InvokeCache ReadInvokeCache(const uint8_t* at) { return {at[0], ReadU32(at + 1), ReadU16(at + 5)}; }

const BuiltinMember* FindValueMethod(uint32_t kind, Value name) {
    // An array kind may carry further bits; they are folded away because the table is searched for
    // an exact match.
    if (kind & TYPE_ARRAY) kind = TYPE_ARRAY;
    const MethodSyntaxRow* row = nullptr;
    for (const MethodSyntaxRow& r : kMethodSyntaxTable) {
        if (r.kind == kind) row = &r;
    }
    // Also covers calls made before the builtin modules are set up, when the module table is null
    // or too short.
    if (!row || !g_builtinModules || uint32_t(row->module) >= g_builtinModuleCount) return nullptr;
    const BuiltinModule* module = g_builtinModules[row->module];
    const int index = module ? LookupBuiltinMemberByHash(row->module, MemberNameHash(name)) : -1;
    if (index < 0 || uint64_t(index) >= module->memberCount) return nullptr;
    const BuiltinMember* member = &module->members[index];
    if (member->type != TYPE_BUILTIN) return nullptr;
    // Kinds are bit masks, so all bits of the row's kind must be in the parameter's mask. A
    // function whose first parameter does not admit arrays is thus never found as an array method.
    if (row->checkFirstParameter &&
        (!member->signature || (member->signature->args[0] & row->kind) != row->kind))
        return nullptr;
    Fiber* f = g_rt.currentFiber;
    // A set bit denies the module: module 3 is tested with mask 8. The test comes after the member
    // is found, so a misspelled name is not reported as a denied module. NotCallable later leaves
    // this error in place.
    if (f && (f->policy.moduleMask & (uint64_t(1) << row->module))) {
        RaiseError(ERR_MODULE_DENIED);
        return nullptr;
    }
    return member;
}

// Takes over the receiver and the n arguments. Object-like receivers are asked for a member of
// their own first, modules for an export, and other values go straight to the builtin modules.
void InvokeMember(Value receiver, Value name, uint32_t n) {
    const uint64_t hash = MemberNameHash(name);
    if (IsObjectLike(receiver)) {
        Value m = GetMember(receiver, hash);
        if (m) {
            // The member may live only as long as the receiver holds it.
            RetainValue(m);
            DispatchMember(receiver, name, m, n);
            // This may run before the callee has finished, since a pushed frame holds its own
            // reference to the function.
            ReleaseValue(m);
            return;
        }
        // Reached when the object has no such member, so a script's own member hides the object
        // module's function of the same name.
        if (IsObject(receiver)) {
            if (const BuiltinMember* b = FindValueMethod(TYPE_OBJECT, name)) {
                CallWithMethodSyntax(b, receiver, n);
                return;
            }
        }
        NotCallable(receiver, VALUE_NONE, n);
        return;
    }
    if (IsModule(receiver)) {
        HashMap* exports = ModuleExportTable(receiver);
        Value m = exports ? GetHashMapValue(exports, hash) : VALUE_NONE;
        // Raised before NotCallable runs, which then keeps this error and still consumes the
        // receiver and arguments.
        if (!exports) RaiseError(ERR_RUNTIME);
        if (!m) {
            NotCallable(receiver, VALUE_NONE, n);
            return;
        }
        RetainValue(m);
        DispatchMember(receiver, name, m, n);
        ReleaseValue(m);
        return;
    }
    // An absent receiver gets kind 0, which skips the builtin lookup and ends in NotCallable.
    const uint32_t kind = receiver ? KindOf(receiver) : 0;
    if (const BuiltinMember* b = kind ? FindValueMethod(kind, name) : nullptr) {
        CallWithMethodSyntax(b, receiver, n);
        return;
    }
    NotCallable(receiver, VALUE_NONE, n);
}

// Takes over the receiver and borrows fn. The order of tests matters: async functions are spawned
// before a native entry is considered, and a matching native entry is preferred to a bytecode
// frame.
void InvokeFunctionMember(Value receiver, Value fn, uint32_t n) {
    const FunctionRecord* record = GetFunctionRecord(fn);
    if (!record) {
        CallPlain(fn, receiver, n);
        return;
    }
    // A class cannot serve as this, so an instance method reached through its class is refused
    // instead of being run with the class in its place.
    if (IsClass(receiver) && (record->flags & FN_METHOD)) {
        DropOperands(n);
        ReleaseValue(receiver);
        RaiseError(ERR_CLASS_NON_STATIC_CALL);
        return;
    }
    if (record->flags & FN_ASYNC) {
        SpawnAsync(receiver, fn, n);
        return;
    }
    if (NativeMatches(record, n)) {
        Value r = CallNativeEntry(record, n, receiver);
        ReleaseValue(receiver);
        PushHandlerResult(r);
        return;
    }
    if (record->flags & FN_METHOD) {
        // PushMethodFrame takes over both references, and fn is merely borrowed here.
        RetainValue(fn);
        PushMethodFrame(receiver, fn, n);
        return;
    }
    // A plain function stored as a member (a field holding a function, a
    // module function): no this.
    CallPlain(fn, receiver, n);
}

// Borrows the receiver, unlike CallBuiltinFound: it is placed in args for the handler but left out
// of the release. Returns true when an exception is pending, and a count or type failure pushes no
// result.
bool CallBuiltinMember(Value member, Value receiver, uint32_t n) {
    if (n >= MAX_MEMBER_ARGUMENTS || !BuiltinCountFits(member, n)) {
        DropOperands(n);
        RaiseError(ERR_INVALID_ARGUMENTS);
        return true;
    }
    const bool passed = TakesReceiver(member);
    Value args[MAX_MEMBER_ARGUMENTS + 1];
    Value* own = passed ? args + 1 : args;
    PopOperands(own, n);
    CheckBuiltinArgTypes(AsCell(member)->aux, SignatureOf(member), own, int32_t(n));
    if (CurrentFiberHasException()) {
        ReleaseValues(own, int(n));
        return true;
    }
    if (passed) args[0] = receiver;
    PushHandlerResult(HandlerOf(member)(args, int(passed ? n + 1 : n)));
    ReleaseValues(own, int(n));
    return CurrentFiberHasException();
}

// Turns the running frame into one for fn without growing the fiber's depth. Slot 0, which holds
// this, stays untouched, so the new method must run on the same receiver. A wrong argument count
// is refused before anything in the frame changes.
void ReuseMethodFrame(CallFrame* frame, Value fn, uint32_t n) {
    const FunctionRecord* record = GetFunctionRecord(fn);
    if (!record || n + 2 > uint32_t(MAX_FRAME_SLOTS) || n < record->required || n > record->arity) {
        DropOperands(n);
        if (record && n < record->required) {
            LogInfo("Function expects at least %d arguments, got %d\n", int(record->required),
                    int(n));
        } else if (record) {
            LogInfo("Function expects at most %d arguments, got %d\n", int(record->arity), int(n));
        }
        RaiseError(ERR_INVALID_ARGUMENTS);
        return;
    }
    Value args[MAX_FRAME_SLOTS];
    // The arguments are moved to a local array first, because the frame's old slots are released
    // before the new values go in.
    PopOperands(args, n);
    // The frame's callee reference is separate from the one in the slot after the parameters. The
    // new one is stored before the old is released, so the field never names a function that has
    // gone.
    if (frame->callee != fn) {
        RetainValue(fn);
        Value old = frame->callee;
        frame->callee = fn;
        ReleaseValue(old);
    }
    frame->chunk = record->chunk;
    frame->ip = 0;
    frame->constructs = ConstructsOf(record);
    frame->globals = FrameScope(record);
    // No frame is pushed, so the current scope has to be switched here; otherwise the new method
    // would resolve globals in the old one's scope.
    g_rt.currentScope = frame->globals;
    frame->homeClass = record->ownerClass;
    // The slot after the parameters holds the method: the new reference is
    // taken before the old slots (perhaps the last one of this method) go.
    RetainValue(fn);
    // Starts at 1 to keep this. Each slot is cleared before its value is released, so anything the
    // release sets off finds no dead value in the frame.
    for (uint32_t i = 1; i < frame->slotsInUse; i++) {
        Value old = frame->slots[i];
        frame->slots[i] = VALUE_NONE;
        ReleaseValue(old);
    }
    for (uint32_t i = 0; i < n; i++) frame->slots[1 + i] = args[i];
    // Omitted optional parameters become nil. With arity 3 and one argument, slot 1 holds the
    // argument, slots 2 and 3 nil, slot 4 the method, and slotsInUse is 5.
    for (uint32_t i = n + 1; i <= record->arity; i++) frame->slots[i] = NilValue();
    frame->slots[record->arity + 1] = fn;
    frame->slotsInUse = uint8_t(record->arity + 2);
    // The full type check runs when the quick one fails. By then the frame is complete, so an
    // error raised here meets consistent slots.
    if ((record->flags & FN_TYPED_PARAMS) && !FunctionArgsPass(record, frame->slots + 1, n))
        CheckArgs(fn, frame->slots + 1, int32_t(n));
}

// Returns the function to call, borrowed, or VALUE_NONE when the call needs the general path by
// name. Fields are excluded because their value belongs to the instance, not to the class layout.
Value ResolveThisMethod(uint8_t* site, uint8_t slotOpcode, Value self, Value homeClass,
                        Value name) {
    if (!IsInstance(self)) return VALUE_NONE;
    Value cls = ClassOfInstance(AsCell(self));
    if (!cls) return VALUE_NONE;
    const uint64_t hash = MemberNameHash(name);
    ClassMember* m = FindClassMember(cls, hash);
    if (!m || m->kind == MEMBER_FIELD || !m->value) return VALUE_NONE;
    Value fn = CallableFunction(m->value);
    if (!fn) return VALUE_NONE;
    // The site is rewritten only for instances without class flags and when the home class itself
    // has the method. The index stored is the home class's, even if self is of a subclass, because
    // ResolveThisSlot starts from that layout.
    if (InstanceClassFlags(AsCell(self)) == 0 && IsClass(homeClass)) {
        ClassMember* home = FindClassMember(homeClass, hash);
        if (home && home->kind == MEMBER_METHOD) {
            site[0] = slotOpcode;
            WriteU16(site + 1, uint32_t(MemberIndex(homeClass, home)));
        }
    }
    return fn;
}

Value ResolveThisSlot(Value self, Value homeClass, uint32_t index, Value* fallbackName) {
    *fallbackName = VALUE_NONE;
    Value cls = ClassOfInstance(AsCell(self));
    ClassMember* m = cls ? MemberAtIndex(cls, index) : nullptr;
    // The index was resolved in the method's own class: a this of another
    // class (a bound method, reflection) may hold a different member there.
    ClassMember* expected = IsClass(homeClass) ? MemberAtIndex(homeClass, index) : nullptr;
    // If index 4 is the same method name in both classes, the value comes from self's class, so an
    // override is honoured. If self's class holds another name at 4, the search by hash below
    // decides.
    if (expected && m && m->keyHash == expected->keyHash && m->kind == expected->kind)
        return m->value;
    // VALUE_NONE with an empty fallbackName goes with a raised error here, while a filled one asks
    // the caller to continue by name.
    if (!cls || !expected) {
        RaiseError(ERR_RUNTIME);
        return VALUE_NONE;
    }
    m = FindClassMember(cls, expected->keyHash);
    if (m && m->kind == MEMBER_METHOD) return m->value;
    *fallbackName = expected->name;
    return VALUE_NONE;
}

// fn must be a function, as CallableFunction yields, since its record is read unchecked.
// INVOKE_DIRECT means the native entry has already run; INVOKE_CALLED means a frame was pushed or
// an async call spawned.
int CallThisMethod(Value self, Value fn, uint32_t n) {
    const FunctionRecord* record = GetFunctionRecord(fn);
    if (!(record->flags & FN_ASYNC) && NativeMatches(record, n)) {
        PushHandlerResult(CallNativeEntry(record, n, self));
        return INVOKE_DIRECT;
    }
    // The native entry above works on the borrowed self, but a frame or async call keeps self
    // beyond this function and needs its own reference.
    RetainValue(self);
    if (record->flags & FN_ASYNC) {
        SpawnAsync(self, fn, n);
    } else {
        RetainValue(fn);
        PushMethodFrame(self, fn, n);
    }
    return INVOKE_CALLED;
}

Value MemberFunction(Value m) { return CallableFunction(m); }

// Serves slot members for which CallableFunction found no function. Builtins get self as a
// borrowed receiver, and a value of any other kind uses up the arguments and yields nil.
int CallThisSlotOther(Value self, Value m, uint32_t n) {
    if (const FunctionRecord* record = GetFunctionRecord(m); record && record->forward)
        m = record->forward;
    if (IsBuiltinFunction(m)) {
        CallBuiltinMember(m, self, n);
        return INVOKE_DIRECT;
    }
    if (CellIs(m, TYPE_FFI_FUNCTION)) {
        // this is not passed to a plug-in function.
        PushOperand(m);
        CallValue(n);
        return INVOKE_CALLED;
    }
    DropOperands(n);
    PushOperandOwned(NilValue());
    return INVOKE_DIRECT;
}

// self must be the this of the frame, since reuse leaves slot 0 as it is. TAIL_RETURN tells the
// caller to return from its frame; TAIL_REUSED means to go on in the same one, including when
// ReuseMethodFrame has raised an error.
int TailThisCall(CallFrame* frame, Value self, Value fn, uint32_t n) {
    const FunctionRecord* record = GetFunctionRecord(fn);
    if (record->flags & FN_ASYNC) {
        RetainValue(self);
        SpawnAsync(self, fn, n);
        return TAIL_RETURN;
    }
    if (NativeMatches(record, n)) {
        PushHandlerResult(CallNativeEntry(record, n, self));
        return TAIL_RETURN;
    }
    ReuseMethodFrame(frame, fn, n);
    return TAIL_REUSED;
}

bool InvokeToCompletion(Value receiver, Value name, uint32_t n, void (*execute)(int32_t)) {
    Fiber* f = g_rt.currentFiber;
    const int32_t depth = f->depth;
    // The stack height once the arguments are gone: with top 12 and n 2 it is 10, so a call that
    // left a result ends at 11 or more.
    const uint32_t height = g_rt.stack.top >= n ? g_rt.stack.top - n : 0;
    InvokeMember(receiver, name, n);
    // One slice can end before the callee returns, for instance when the quantum runs out, so
    // slices are repeated until the depth is back where it began. A builtin or native call adds no
    // frame and skips the loop.
    while (f->depth > depth && !(f->flags & (FIBER_EXCEPTION | FIBER_YIELD))) {
        CheckInterrupt(f);
        execute(RUN_NESTED);
    }
    // After an error or a yield there is no finished result to supply, so the stack is left as it
    // stands.
    if (f->flags & (FIBER_EXCEPTION | FIBER_YIELD)) return false;
    if (g_rt.stack.top <= height) PushOperandOwned(NilValue());
    return true;
}

// The site holds the name constant in bytes 1 and 2, the argument count in byte 3 and a cached
// member index in bytes 4 and 5. The receiver is taken over.
int InvokeInstanceSlow(uint8_t* site, const Value* constants, Value receiver) {
    const Value name = constants[ReadU16(site + 1)];
    const uint32_t n = site[3];
    if (!IsInstance(receiver)) {
        ReleaseValue(receiver);
        RaiseError(ERR_RUNTIME);
        return INVOKE_DIRECT;
    }
    const uint64_t hash = MemberNameHash(name);
    Value cls = ClassOfInstance(AsCell(receiver));
    ClassRecord* r = GetClassRecord(cls);
    const uint32_t cached = ReadU16(site + 4);
    Value m = VALUE_NONE;
    // The cache stores no class id, so the index is believed only if this receiver's class has a
    // method with the same hash there. That also lets classes sharing a layout prefix share the
    // entry.
    if (r && cached < r->resolvedCount && r->resolved[cached].keyHash == hash &&
        r->resolved[cached].kind == MEMBER_METHOD) {
        m = r->resolved[cached].value;
    } else if (ClassMember* found = cls ? FindClassMember(cls, hash) : nullptr;
               found && found->kind == MEMBER_METHOD) {
        WriteU16(site + 4, uint32_t(MemberIndex(cls, found)));
        m = found->value;
    } else {
        // Reached when the class has no such method; the value may then be a field holding a
        // callable.
        m = GetMember(receiver, hash);
    }
    if (!m) {
        NotCallable(receiver, VALUE_NONE, n);
        return INVOKE_DIRECT;
    }
    Value fn = CallableFunction(m);
    const FunctionRecord* record = GetFunctionRecord(fn);
    // Static functions, builtins and other callables need the full dispatch, which repeats the
    // lookup. The receiver and arguments are still untouched, so they can be handed on whole.
    if (!record || (record->flags & FN_STATIC)) {
        InvokeMember(receiver, name, n);
        return INVOKE_CALLED;
    }
    if (record->flags & FN_ASYNC) {
        SpawnAsync(receiver, fn, n);
        return INVOKE_CALLED;
    }
    if (NativeMatches(record, n)) {
        Value result = CallNativeEntry(record, n, receiver);
        ReleaseValue(receiver);
        PushHandlerResult(result);
        return INVOKE_DIRECT;
    }
    RetainValue(fn);
    PushMethodFrame(receiver, fn, n);
    return INVOKE_CALLED;
}

namespace {

// The class-member half of the cache, shared by INVOKE_MEMBER and
// INVOKE_GLOBAL_CACHED: the member value of a class receiver, or of an
// instance's class when fields are allowed; VALUE_NONE sends the call to
// InvokeMember.
Value CachedMemberValue(uint8_t* cacheAt, Value receiver, uint64_t hash, bool fields) {
    const bool instance = IsInstance(receiver);
    Value cls = instance ? ClassOfInstance(AsCell(receiver)) : receiver;
    ClassRecord* r = GetClassRecord(cls);
    if (!r) return VALUE_NONE;
    const uint32_t id = uint32_t(r->classId);
    const InvokeCache cache = ReadInvokeCache(cacheAt);
    if (cache.kind == CACHE_CLASS_MEMBER && cache.classId == id) {
        ClassMember* m = MemberAtIndex(cls, cache.index);
        // The hash guards against a layout that changed under the same id.
        if (m && m->keyHash == hash && m->value && m->kind != MEMBER_FIELD) return m->value;
    } else if (cache.kind == CACHE_INSTANCE_FIELD && cache.classId == id && instance && fields) {
        // Only an instance has field slots: a class receiver never takes this path.
        if (cache.index < InstanceFieldCount(AsCell(receiver))) {
            Value v = GetInstanceSlot(receiver, cache.index);
            // An empty or nil field is not accepted from the cache; the hash search below looks at
            // the layout again before the field is read once more.
            if (v && !IsNil(v)) return v;
        }
    }
    ClassMember* m = FindClassMember(cls, hash);
    if (!m) return VALUE_NONE;
    if (m->kind != MEMBER_FIELD) {
        WriteInvokeCache(cacheAt, {CACHE_CLASS_MEMBER, id, uint16_t(MemberIndex(cls, m))});
        return m->value;
    }
    // A class has the field's declaration but no slot with a value, so the call is left to
    // InvokeMember.
    if (!instance || !fields) return VALUE_NONE;
    WriteInvokeCache(cacheAt, {CACHE_INSTANCE_FIELD, id, m->slot});
    return GetInstanceSlot(receiver, m->slot);
}

void CallCachedValue(Value receiver, Value name, Value m, uint32_t n) {
    // Functions alone take the short way. A builtin, bound method or absent value goes through
    // InvokeMember, which looks the name up again and knows how to call or reject it.
    if (Value fn = m ? CallableFunction(m) : VALUE_NONE) {
        // The value may be a field the call replaces: hold it for the call.
        RetainValue(fn);
        InvokeFunctionMember(receiver, fn, n);
        ReleaseValue(fn);
        return;
    }
    InvokeMember(receiver, name, n);
}

}  // namespace

// The site holds the name constant in bytes 1 and 2, the count in byte 3 and the seven cache bytes
// from 4. Receivers other than instances and classes have no class id to cache by.
void InvokeMemberCached(uint8_t* site, const Value* constants, Value receiver) {
    const Value name = constants[ReadU16(site + 1)];
    const uint32_t n = site[3];
    if (!IsInstance(receiver) && !IsClass(receiver)) {
        InvokeMember(receiver, name, n);
        return;
    }
    Value m = CachedMemberValue(site + 4, receiver, MemberNameHash(name), true);
    CallCachedValue(receiver, name, m, n);
}

// The site holds the global's constant in bytes 1 and 2, the member's in 3 and 4, the count in
// byte 5 and the cache from byte 6.
void InvokeGlobalCached(uint8_t* site, const Value* constants) {
    const Value global = constants[ReadU16(site + 1)];
    const Value name = constants[ReadU16(site + 3)];
    const uint32_t n = site[5];
    Value receiver = LookupInScope(g_rt.currentScope, MemberNameHash(global));
    // The scope keeps its own reference, while the invoke helpers consume one.
    RetainValue(receiver);
    if (!IsClass(receiver)) {
        InvokeMember(receiver, name, n);
        return;
    }
    Value m = CachedMemberValue(site + 6, receiver, MemberNameHash(name), false);
    CallCachedValue(receiver, name, m, n);
}

// The search starts at the parent of the class that defines the running method, not at self's
// class. With C derived from B and B from A, super inside B must reach A even when self is a C;
// starting from C's parent would find B's own method again.
int SuperInvoke(uint8_t* site, Value self, Value homeClass, const Value* constants, bool slotForm) {
    const uint32_t n = site[3];
    if (self == VALUE_NONE || IsNil(self) || !IsClass(homeClass)) {
        RaiseError(ERR_NULL_PTR);
        return INVOKE_DIRECT;
    }
    // The parent link has to be bound before it is read on the next line.
    BindParentClass(homeClass);
    Value parent = GetClassRecord(homeClass)->parent;
    if (!IsClass(parent)) {
        RaiseError(ERR_NULL_PTR);
        return INVOKE_DIRECT;
    }
    ClassMember* m = nullptr;
    // In slot form these two bytes hold a member index, so there is no name to read and the later
    // errors cannot mention one.
    const Value name = slotForm ? VALUE_NONE : constants[ReadU16(site + 1)];
    if (slotForm) {
        m = MemberAtIndex(parent, ReadU16(site + 1));
        if (!m || !m->value) {
            RaiseError(ERR_RUNTIME);
            return INVOKE_DIRECT;
        }
    } else {
        m = FindClassMember(parent, MemberNameHash(name));
        if (!m || m->kind != MEMBER_METHOD) {
            RaiseErrorWithType(ERR_RUNTIME, "super: method not found on base class", name);
            return INVOKE_DIRECT;
        }
        // Later runs take the slot form and skip the hash search. The index belongs to the
        // parent's layout, unlike the home class index used for calls on this, and the argument
        // count in byte 3 stays in place.
        site[0] = OP_SUPER_INVOKE_SLOT;
        WriteU16(site + 1, uint32_t(MemberIndex(parent, m)));
    }
    Value member = m->value;
    if (Value fn = CallableFunction(member)) {
        // self is borrowed from the running frame, so the new frame or async call gets its own
        // reference. No native entry is tried on this path.
        RetainValue(self);
        if (GetFunctionRecord(fn)->flags & FN_ASYNC) {
            SpawnAsync(self, fn, n);
        } else {
            RetainValue(fn);
            PushMethodFrame(self, fn, n);
        }
        return INVOKE_CALLED;
    }
    if (IsBuiltinFunction(member)) {
        CallBuiltinMember(member, self, n);
        return INVOKE_DIRECT;
    }
    if (slotForm) {
        RaiseError(ERR_RUNTIME);
    } else {
        RaiseErrorWithType(ERR_RUNTIME, "super: method not found on base class", name);
    }
    return INVOKE_DIRECT;
}

}  // namespace pelkor
