// The JIT drivers: the chunk-tree compile, the per-function compile, the
// direct-call and typed-field resolution for the code generator, and the
// record through which the engine reaches all of it.
#include "jit/jit_driver.h"

#include <cstdlib>
#include <string_view>

#include "bytecode/chunk.h"
#include "core/object.h"
#include "core/scope.h"
#include "jit/codegen.h"
#include "jit/jit_stats.h"
#include "jit/perf_map.h"
#include "vm/hooks.h"
#include "vm/vm.h"

namespace pelkor {

namespace {

// Decides which functions get machine code and which calls can go straight to it. A candidate is
// eligible and not yet attempted. JitCompileChunkTree prepares the classes of a chunk tree,
// compiles the candidates in it, then retries those left without code. JitCompileFunction runs the
// code generator on one function; the call resolvers serve that generator and, through
// CheckDirectCallee, may compile a callee in the middle of its caller's compile. The shared state
// sits in each FunctionRecord: FN_JIT_ATTEMPTED stops repeats and recursion, and nativeEntry shows
// success.
bool IsCandidate(const FunctionRecord* r) {
    return r && (r->flags & (FN_JIT_ELIGIBLE | FN_JIT_ATTEMPTED)) == FN_JIT_ELIGIBLE;
}

// Has to finish before the first compile, because call resolution reads class parents and the
// FN_OVERRIDDEN flag. Function constants are followed into their own chunks.
void FinalizeChunkTreeClasses(Chunk* chunk) {
    if (!chunk) return;
    for (uint32_t i = 0; i < chunk->constantCount; i++) {
        const Value c = chunk->constants[i];
        if (GetClassRecord(c)) {
            BindParentClass(c);
            MarkOverriddenMethods(c);
        } else if (FunctionRecord* r = GetFunctionRecord(c)) {
            FinalizeChunkTreeClasses(r->chunk);
        }
    }
}

void CompileOne(Value fn) {
    FunctionRecord* r = GetFunctionRecord(fn);
    if (!r) return;
    // Eligibility is tested here because JitCompileFunction itself looks only at FN_JIT_ATTEMPTED.
    if (IsCandidate(r)) JitCompileFunction(fn);
}

// Tries each function before those nested in its chunk; a class constant contributes its declared
// values that are functions. Depth starts at 0, so levels 0 to 256 are visited and the walk stops
// below them.
void CompileChunkTreeFunctions(Chunk* chunk, int depth) {
    if (!chunk || depth > 256) return;
    for (uint32_t i = 0; i < chunk->constantCount; i++) {
        const Value c = chunk->constants[i];
        if (ClassRecord* cr = GetClassRecord(c)) {
            for (uint16_t k = 0; k < cr->declaredCount; k++) {
                const Value m = cr->declared[k].value;
                FunctionRecord* r = GetFunctionRecord(m);
                if (!r) continue;
                CompileOne(m);
                CompileChunkTreeFunctions(r->chunk, depth + 1);
            }
        } else if (FunctionRecord* r = GetFunctionRecord(c)) {
            CompileOne(c);
            CompileChunkTreeFunctions(r->chunk, depth + 1);
        }
    }
}

// Count mode (rearm false) or re-arm mode over the same tree.
uint64_t CountNativeFunctions(Chunk* chunk, bool rearm, int depth) {
    if (!chunk || depth > 256) return 0;
    uint64_t n = 0;
    // Re-arming clears FN_JIT_ATTEMPTED on eligible functions without code, which makes them
    // candidates again. A function held by two constants counts twice, which does no harm:
    // JitCompileChunkTree only compares one total with the next.
    auto visit = [&](Value fn) {
        FunctionRecord* r = GetFunctionRecord(fn);
        if (!r) return;
        if (r->nativeEntry)
            n++;
        else if (rearm && (r->flags & FN_JIT_ELIGIBLE))
            r->flags &= ~uint32_t(FN_JIT_ATTEMPTED);
        n += CountNativeFunctions(r->chunk, rearm, depth + 1);
    };
    for (uint32_t i = 0; i < chunk->constantCount; i++) {
        const Value c = chunk->constants[i];
        if (ClassRecord* cr = GetClassRecord(c)) {
            for (uint16_t k = 0; k < cr->declaredCount; k++) visit(cr->declared[k].value);
        } else if (GetFunctionRecord(c)) {
            visit(c);
        }
    }
    return n;
}

Scope* ScopeOf(const FunctionRecord* r) { return r ? r->scope : nullptr; }

// The self-call test: the hash names the caller itself.
bool SelfCall(Value caller, uint64_t hash, int argc, const char* kind, bool* self, bool* refused) {
    *refused = false;
    // Returning false means the hash names something else and the resolver goes on with its
    // lookup. Returning true settles the call, with *refused telling whether a direct call is
    // ruled out.
    const FunctionRecord* r = GetFunctionRecord(caller);
    if (!r || !IsCellValue(r->name) || ComputeKeyHash(r->name) != hash) return false;
    // A wrong argument count still returns true, so the resolver gives VALUE_NONE instead of
    // looking the same name up again. With arity 2, a call passing 1 argument ends here.
    if (argc != r->arity) {
        ReportJitNoCallKind(kind, "self-arity");
        *refused = true;
        return true;
    }
    // kind is a C string, so the view compares its text where == on the pointers would compare
    // addresses. An overridden method cannot be bound to itself, since the receiver may belong to
    // a subclass with its own version.
    if (std::string_view(kind) == "this" && (r->flags & FN_OVERRIDDEN)) {
        ReportJitNoCallKind(kind, "self-overridden");
        *refused = true;
        return true;
    }
    *self = true;
    return true;
}

Value MethodOf(Value cls, uint64_t key) {
    if (!GetClassRecord(cls)) return VALUE_NONE;
    ClassMember* m = FindClassMember(cls, key);
    return m && m->kind == MEMBER_METHOD ? m->value : VALUE_NONE;
}

}  // namespace

Value LookupJitClass(const FunctionRecord* record, uint64_t classHash, bool rootWhenMissing) {
    Scope* scope = ScopeOf(record);
    if (!scope && !rootWhenMissing) return VALUE_NONE;
    // The hash may name a value that is not a class; such a hit also becomes VALUE_NONE.
    const Value v = LookupInScope(scope, classHash);
    return GetClassRecord(v) ? v : VALUE_NONE;
}

void JitCompileFunction(Value fn) {
    if (!fn || !(CurrentOptions() & OPT_JIT)) return;
    FunctionRecord* r = GetFunctionRecord(fn);
    if (!r || (r->flags & FN_JIT_ATTEMPTED)) return;
    // Set before compiling, since the code generator can come back here through CheckDirectCallee.
    // When compiling A leads to B and B calls A, the second request for A stops at the test above
    // instead of recursing.
    r->flags |= FN_JIT_ATTEMPTED;
    // Native code is made once per record; a closure copy's code belongs to
    // its source (the copy never unmaps it).
    if (r->nativeEntry || (r->flags & FN_CLOSURE_COPY)) return;
    const Chunk* chunk = r->chunk;
    if (!chunk || !chunk->jitIr || chunk->irLength == 0) {
        ReportJitBail(fn, "no-ir", 0);
        return;
    }
    if (chunk->irLength > MAX_JIT_IR_BYTES) {
        ReportJitBail(fn, "ir-too-big", int32_t(chunk->irLength));
        return;
    }
    // Counts entries into the code generator: the bails above are left out, and a function retried
    // after a re-arm counts again.
    JitAttemptCount++;
    CompileFunctionX64(fn);
    if (r->nativeEntry) {
        JitCompiledCount++;
        WritePerfMapEntry(fn);
    }
}

void JitCompileChunkTree(Chunk* chunk) {
    if (!chunk) return;
    FinalizeChunkTreeClasses(chunk);
    CompileChunkTreeFunctions(chunk, 0);
    uint64_t count = CountNativeFunctions(chunk, false, 0);
    // A function may have failed because a callee had no code at the time, as with two functions
    // that call each other, so the ones without code get another try. Totals of 5, 7 and 7 end the
    // loop in its second round.
    for (int round = 0; round < 3; round++) {
        CountNativeFunctions(chunk, true, 0);
        CompileChunkTreeFunctions(chunk, 0);
        const uint64_t again = CountNativeFunctions(chunk, false, 0);
        if (again == count) break;
        count = again;
    }
}

// Returns the callee only if it passes the tests and has native code, compiling it on the spot if
// needed. The tests form one chain, so only the first failure is reported. All required flags must
// be set, while a single rejected flag refuses; a zero required or rejectedResultMask switches
// that test off.
Value CheckDirectCallee(Value callee, int argc, const char* kind, uint32_t required,
                        uint32_t rejected, uint32_t rejectedResultMask, bool checkNoResult) {
    FunctionRecord* r = GetFunctionRecord(callee);
    const char* why = nullptr;
    if (!r)
        why = "not-a-function";
    else if (r->forward)
        why = "override";
    else if (required && (r->flags & required) != required)
        why = "missing-flag";
    else if (r->flags & rejected)
        why = "rejected-flag";
    else if (argc != r->arity)
        why = "arity";
    else if (checkNoResult && r->resultType == -1)
        why = "void-return";
    else if (rejectedResultMask && (uint32_t(r->resultType) & rejectedResultMask))
        why = "object-return";
    if (why) {
        ReportJitNoCallKind(kind, why);
        return VALUE_NONE;
    }
    if (r->nativeEntry) return callee;
    JitCompileFunction(callee);
    // Read again because the compile above may have set it. It stays null when the callee was
    // declined, or is itself still being compiled further up the stack.
    if (r->nativeEntry) return callee;
    ReportJitNoCallKind(kind, "callee-not-compiled");
    return VALUE_NONE;
}

namespace {

// The method keyHash of cls; VALUE_NONE after reporting why under kind.
Value MethodOrReport(Value cls, uint64_t keyHash, const char* kind) {
    const Value m = MethodOf(cls, keyHash);
    if (m == VALUE_NONE) ReportJitNoCallKind(kind, "method-not-found");
    return m;
}

// The same for the class classHash names as seen from the caller.
Value NamedClassMethod(Value caller, uint64_t classHash, uint64_t keyHash, const char* kind) {
    const Value cls = LookupJitClass(GetFunctionRecord(caller), classHash, true);
    if (cls == VALUE_NONE) {
        ReportJitNoCallKind(kind, "class-not-found");
        return VALUE_NONE;
    }
    return MethodOrReport(cls, keyHash, kind);
}

}  // namespace

Value ResolveGlobalCallTarget(Value caller, uint64_t nameHash, int argc, bool* self) {
    *self = false;
    bool refused = false;
    // A self call skips CheckDirectCallee, which would refuse it: a caller still being compiled
    // has no nativeEntry yet.
    if (SelfCall(caller, nameHash, argc, "global", self, &refused))
        return refused ? VALUE_NONE : caller;
    const Value v = LookupInScope(ScopeOf(GetFunctionRecord(caller)), nameHash);
    return CheckDirectCallee(v, argc, "global", 0, FN_ASYNC, 0, false);
}

Value ResolveThisCallTarget(Value caller, uint64_t keyHash, int argc, bool* self) {
    *self = false;
    bool refused = false;
    if (SelfCall(caller, keyHash, argc, "this", self, &refused))
        return refused ? VALUE_NONE : caller;
    const FunctionRecord* r = GetFunctionRecord(caller);
    if (!r || !GetClassRecord(r->ownerClass)) {
        ReportJitNoCall("this:no-owner");
        return VALUE_NONE;
    }
    const Value m = MethodOrReport(r->ownerClass, keyHash, "this");
    if (m == VALUE_NONE) return VALUE_NONE;
    return CheckDirectCallee(m, argc, "this", FN_METHOD, FN_ASYNC | FN_OVERRIDDEN, 0, false);
}

// The target must carry FN_STATIC and not FN_METHOD, and a callee whose resultType is -1 is
// refused.
Value ResolveStaticCallTarget(Value caller, uint64_t classHash, uint64_t keyHash, int argc) {
    const Value m = NamedClassMethod(caller, classHash, keyHash, "static");
    if (m == VALUE_NONE) return VALUE_NONE;
    return CheckDirectCallee(m, argc, "static", FN_STATIC, FN_ASYNC | FN_METHOD, 0, true);
}

Value ResolveSuperCallTarget(Value caller, uint64_t keyHash, int argc) {
    const FunctionRecord* r = GetFunctionRecord(caller);
    ClassRecord* owner = r ? GetClassRecord(r->ownerClass) : nullptr;
    if (!owner) {
        ReportJitNoCall("super:no-owner");
        return VALUE_NONE;
    }
    if (!GetClassRecord(owner->parent)) {
        ReportJitNoCall("super:no-base");
        return VALUE_NONE;
    }
    // The search starts at the parent of the caller's owner class, whatever the receiver's class
    // is. The target is thus fixed, and FN_OVERRIDDEN is not among the rejected flags.
    const Value m = MethodOrReport(owner->parent, keyHash, "super");
    if (m == VALUE_NONE) return VALUE_NONE;
    return CheckDirectCallee(m, argc, "super", FN_METHOD, FN_ASYNC,
                             TYPE_INSTANCE | TYPE_BLOCK | TYPE_ARRAY | TYPE_STRING, true);
}

Value ResolveObjectCallTarget(Value caller, uint64_t classHash, uint64_t keyHash, int argc) {
    const Value m = NamedClassMethod(caller, classHash, keyHash, "obj");
    if (m == VALUE_NONE) return VALUE_NONE;
    return CheckDirectCallee(m, argc, "obj", FN_METHOD, FN_ASYNC | FN_OVERRIDDEN, 0, false);
}

// Failures return false without a JITNOCALL line and leave *out untouched. *paramClasses must be
// null or the array from an earlier call for the same caller; it is allocated here on first need
// and stays with the holder of the pointer.
bool ResolveObjectFieldTarget(FunctionRecord* caller, uint64_t classHash, uint64_t fieldHash,
                              uint8_t objectReg, Value** paramClasses, ClassMember** out) {
    if (!caller || !caller->scope) return false;
    const Value cls = LookupJitClass(caller, classHash, false);
    if (cls == VALUE_NONE) return false;
    ResolveClassLayout(cls);
    ClassMember* m = FindClassMember(cls, fieldHash);
    if (!m || m->kind != MEMBER_FIELD) return false;
    // Registers below arity hold the parameters: with arity 2, registers 0 and 1 get an entry and
    // register 2 does not.
    if (objectReg < caller->arity) {
        if (!*paramClasses) {
            *paramClasses = static_cast<Value*>(std::calloc(caller->arity, sizeof(Value)));
            if (!*paramClasses) return false;
        }
        (*paramClasses)[objectReg] = cls;
    }
    *out = m;
    return true;
}

namespace {
// Filled by position, so the order has to match the fields of JitHooks.
const JitHooks kJitHooks = {JitCompileFunction, JitCompileChunkTree, PrintJitStats};
}  // namespace

const JitHooks* JitServiceHooks() { return &kJitHooks; }

}  // namespace pelkor
