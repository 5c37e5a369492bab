// Lowering of calls: the pseudo-functions len, int, float and str; direct
// calls of compiled functions and methods; builtin members with an inline
// form (the intrinsic table); the Buffer byte accessors; and pure or
// JIT-callable builtin and host functions through the generic trampolines.
#include <cstring>

#include "core/hash.h"
#include "core/modules.h"
#include "frontend/token.h"
#include "jit/ir.h"
#include "jit/lower.h"
#include "jit/runtime_helpers.h"
#include "jit/runtime_math.h"

namespace pelkor {

namespace {

// Used by LowerCall for every shape it cannot resolve, whether the callee is a plain name or a
// member.
constexpr const char* kCallReason =
    "call to a function the JIT did not compile (or a non-lowered builtin)";
// Given when a call that creates an object is reached while g_jitLowering.allocationAllowed is 0,
// because then no consumer has undertaken to own the new reference.
constexpr const char* kAllocatingBuiltinReason =
    "an allocating builtin is only JIT-lowered as the initializer of a local";
// Result types that carry an object reference. A direct call whose return type has one of these
// bits must have an owner for its result; see ApplyObjectResultRules.
constexpr uint32_t kObjectResultMask = TYPE_STRING | TYPE_ARRAY | TYPE_BLOCK | TYPE_INSTANCE;
// Static types that disqualify an argument of class 1 or 3 in the intrinsic table. A mask of 0,
// meaning nothing is known about the type, shares no bit with it and therefore passes.
constexpr uint32_t kNoAddressMask =
    TYPE_FLOAT | TYPE_STRING | TYPE_ARRAY | TYPE_BLOCK | TYPE_POINTER;

// Accepts only the shape name.member with a plain identifier on the left and a string literal as
// the member name. Callers rely on this to read identifier.name and literal.text without further
// checks.
bool IsBuiltinMemberCallee(const AstNode* callee) {
    return callee != nullptr && callee->type == AST_MEMBER && callee->member.object != nullptr &&
           callee->member.object->type == AST_IDENTIFIER &&
           IsLiteralOfKind(callee->member.name, LIT_STRING);
}

// How a direct call's result is owned; false after a refusal.
struct CallFlags {
    // Copy of g_jitLowering.valueDiscarded, nonzero when the surrounding code ignores the call's
    // value.
    uint8_t discarded;
    // Copy of g_jitLowering.tailPosition. It reaches the IR as a single 0 or 1 byte, and only for
    // JIT_CALL and JIT_THISCALL.
    int32_t tail;
    // Set only for a discarded object result, so the caller of FinishDirectCall never goes on
    // using a register that was just released.
    bool releaseResult;
};

// Decides who owns the reference a direct call returns. There are three outcomes: the consumer
// announced through allocationAllowed takes it, a discarded result is released right after the
// call, and anything else is refused. A return type of -1 follows the object path too and is
// additionally refused when its value is used. Results without an object bit need no bookkeeping
// and return early.
void ApplyObjectResultRules(const AstNode* callee, CallFlags* flags) {
    if (callee == nullptr || callee->type != AST_FUNCTION) return;
    int32_t result = callee->function.returnType;
    bool objectResult = result == -1 || (uint32_t(result) & kObjectResultMask) != 0;
    if (result == -1 && !flags->discarded) JitRefuse("void call used as a value");
    if (!objectResult) return;
    if (g_jitLowering.allocationAllowed) {
        // The permission covers one object only. It is cleared here, before the callers lower
        // their arguments, so an allocating expression inside an argument cannot claim it as well.
        g_jitLowering.allocationAllowed = 0;
    } else if (flags->discarded) {
        flags->releaseResult = true;
    } else {
        JitRefuse("object-returning call used where its reference cannot be tracked");
    }
}

// Reads the context flags and clears them in one step. They describe the outer call, so this has
// to run before its arguments are lowered; otherwise in f(g(x)) the inner g would also look
// discarded or in tail position. With takeTail false the tail field stays 0, which suits JIT_SCALL
// and JIT_OBJCALL, whose encodings have no tail byte.
CallFlags TakeCallFlags(bool takeTail) {
    CallFlags flags = {g_jitLowering.valueDiscarded, 0, false};
    g_jitLowering.valueDiscarded = 0;
    if (takeTail) {
        flags.tail = g_jitLowering.tailPosition;
        g_jitLowering.tailPosition = 0;
    }
    return flags;
}

// Lowers the arguments; false (after the refusal) when there are too many.
bool LowerArguments(AstNode* call, Chunk* chunk, const LocalScope* scope, int32_t* counter,
                    int32_t* regs, bool asCallArguments) {
    int32_t n = call->call.argCount;
    // Checked before the first write, because callers pass an array of exactly MAX_JIT_CALL_ARGS
    // registers. On false they return a placeholder register instead of emitting the call.
    if (n > MAX_JIT_CALL_ARGS) {
        JitRefuse("call with more arguments than native calls pass");
        return false;
    }
    // Arguments are lowered left to right, which fixes their evaluation order. With
    // asCallArguments set, string literals are turned into constants by LowerCallArgument; the
    // super and known-class calls pass false and go straight to LowerExpressionToIr.
    for (int32_t i = 0; i < n; i++)
        regs[i] = asCallArguments ? LowerCallArgument(call->call.args[i], chunk, scope, counter)
                                  : LowerExpressionToIr(call->call.args[i], chunk, scope, counter);
    return true;
}

// Frees argument temporaries from the last to the first, and only while each one is the topmost
// register. Locals, numbered below localCount, are never given back. With localCount 3, registers
// {3, 1, 4} and a counter of 5, register 4 lowers the counter to 4, local 1 is skipped, and
// register 3 lowers it to 3.
void GiveBackArguments(const int32_t* regs, int32_t n, int32_t* counter) {
    for (int32_t i = n - 1; i >= 0; i--)
        if (regs[i] >= g_jitLowering.localCount && regs[i] + 1 == *counter) *counter = regs[i];
}

// Writes the registers as trailing operands in argument order. The count n must already be in the
// operation's header, since nothing here marks the end of the list.
void EmitArgRegs(Chunk* chunk, const int32_t* regs, int32_t n) {
    for (int32_t i = 0; i < n; i++) EmitIrReg(chunk, regs[i]);
}

// Must run after the whole call operation has been emitted, as the release is a separate operation
// that follows it. The register is returned even when released, because every lowering has to
// yield one.
int32_t FinishDirectCall(Chunk* chunk, int32_t t, const CallFlags& flags, int32_t* counter) {
    if (flags.releaseResult) EmitReleaseLocal(chunk, t, counter);
    return t;
}

// Resolves a name against the class being compiled, first as a static method and then as an
// instance method, for both name(...) and this.name(...). When neither fits, including when the
// argument count differs from the parameter count, *handled becomes false, nothing has been
// emitted, and the caller issues the refusal.
int32_t LowerNamedCall(AstNode* node, const char* name, bool viaThis, Chunk* chunk,
                       const LocalScope* scope, int32_t* counter, bool* handled) {
    *handled = true;
    int32_t n = node->call.argCount;
    int32_t regs[MAX_JIT_CALL_ARGS] = {};
    // A local variable hides a class method of the same name in a bare call. Written as
    // this.name(...), the call cannot mean the local, so viaThis skips the lookup.
    bool local = !viaThis && FindLocalSlot(scope, name) >= 0;
    AstNode* method = local ? nullptr : JitCurrentClassMethod(name);
    // Static method of the class being compiled.
    if (method != nullptr && method->type == AST_FUNCTION && method->function.isStatic &&
        method->function.paramCount == n) {
        // JitRefuse returns, so lowering continues after it. The code that follows must therefore
        // still produce well-formed operands and a result register.
        if (!IsDirectCallable(method)) JitRefuse("call to a static method the JIT did not compile");
        CallFlags flags = TakeCallFlags(false);
        ApplyObjectResultRules(method, &flags);
        if (!LowerArguments(node, chunk, scope, counter, regs, true))
            return LowerPlaceholder(chunk, counter);
        int32_t t = NextReg(counter);
        EmitOp2(chunk, JIT_SCALL, t, n);
        EmitArgRegs(chunk, regs, n);
        const char* cls = JitCurrentClassName();
        // A static call is identified by two hashes, class first and method second. The
        // known-class path at the end of LowerCall emits the same layout.
        EmitIrU64(chunk, HashName(cls != nullptr ? cls : ""));
        EmitIrU64(chunk, HashName(name));
        return FinishDirectCall(chunk, t, flags, counter);
    }
    int32_t parameters = -1;
    // The parameter count must match exactly; calls that leave out a parameter are not handled
    // here.
    if (!local && JitIsCurrentClassInstanceMethod(name, &parameters) && parameters == n) {
        CallFlags flags = TakeCallFlags(true);
        if (method != nullptr) {
            if (!IsDirectCallable(method))
                JitRefuse("call to a sibling method the JIT did not compile");
            ApplyObjectResultRules(method, &flags);
        }
        if (!LowerArguments(node, chunk, scope, counter, regs, true))
            return LowerPlaceholder(chunk, counter);
        int32_t t = NextReg(counter);
        EmitOp2(chunk, JIT_THISCALL, t, n);
        EmitArgRegs(chunk, regs, n);
        EmitIrU64(chunk, HashName(name));
        // The tail value is normalised to 0 or 1 and closes the operation, after the arguments and
        // the name hash.
        EmitIrByte(chunk, uint8_t(flags.tail != 0));
        return FinishDirectCall(chunk, t, flags, counter);
    }
    *handled = false;
    return -1;
}

// Folds an element-type argument to its TYPE_ constant at compile time. It accepts an integer
// literal equal to one of the four scalar constants, or Type.Int, Type.Float, Type.Char and
// Type.Bool. Anything else, such as a variable holding a valid type, gives -1, which
// LowerIntrinsic turns into a refusal.
int32_t TypeConstantValue(const AstNode* arg) {
    int64_t v = 0;
    if (IsLiteralOfKind(arg, LIT_INT) && IntLiteralValue(arg, &v) &&
        (v == TYPE_CHAR || v == TYPE_FLOAT || v == TYPE_INT || v == TYPE_BOOL))
        return int32_t(v);
    if (arg != nullptr && arg->type == AST_MEMBER && IsIdentifier(arg->member.object, "Type") &&
        IsLiteralOfKind(arg->member.name, LIT_STRING)) {
        const char* name = arg->member.name->literal.text;
        if (std::strcmp(name, "Int") == 0) return TYPE_INT;
        if (std::strcmp(name, "Float") == 0) return TYPE_FLOAT;
        if (std::strcmp(name, "Char") == 0) return TYPE_CHAR;
        if (std::strcmp(name, "Bool") == 0) return TYPE_BOOL;
    }
    return -1;
}

// Emits the inline form that row->kind selects: 0 and 1 call the math and character tables, 3 is
// open-coded arithmetic, 4 is float memory access, and the default is a runtime helper. The row
// was matched on argument count, so the fixed indexes into args below are within range for it.
int32_t LowerIntrinsic(AstNode* node, const JitIntrinsic* row, Chunk* chunk,
                       const LocalScope* scope, int32_t* counter) {
    AstNode** args = node->call.args;
    int32_t n = node->call.argCount;
    // For operands of float operations: it lowers the argument and then passes it through
    // EnsureFloatExpr, so an integer expression such as the 2 in a math call is usable there.
    auto lowerFloat = [&](AstNode* arg) {
        int32_t r = LowerExpressionToIr(arg, chunk, scope, counter);
        return EnsureFloatExpr(arg, r, scope, chunk, counter);
    };
    switch (row->kind) {
        case 0: {
            // The result register is taken before the arguments, so their temporaries are numbered
            // above it.
            int32_t t = NextReg(counter);
            int32_t a = lowerFloat(args[0]);
            if (n == 1) {
                EmitOp3(chunk, JIT_CALL_BUILTIN, t, a, row->id);
            } else {
                int32_t b = lowerFloat(args[1]);
                EmitOp4(chunk, JIT_CALL_BUILTIN2, t, a, b, row->id);
            }
            return t;
        }
        case 1: {
            int32_t t = NextReg(counter);
            int32_t a = LowerExpressionToIr(args[0], chunk, scope, counter);
            EmitOp3(chunk, JIT_CALL_BUILTIN_I, t, a, row->id);
            return t;
        }
        case 3: {
            // Min is id 0 and Max is id 1. The result starts as a and is overwritten by b unless
            // the jump skips that move. The jump is taken when the comparison is false: for Min(2,
            // 5), 2 > 5 fails, the move is skipped and 2 remains; for Min(5, 2) the test holds,
            // execution falls through and the result becomes 2. Equal values keep a.
            if (row->id <= 1) {
                int32_t a = LowerExpressionToIr(args[0], chunk, scope, counter);
                int32_t b = LowerExpressionToIr(args[1], chunk, scope, counter);
                int32_t t = NextReg(counter);
                EmitOp2(chunk, JIT_MOV, t, a);
                // The returned position is that of the pending jump, and PatchIrJump must be
                // called right after the move so that the jump lands behind it. These integer
                // moves and compares are why the Min, Max and Abs rows set the no-float flag.
                uint32_t p = EmitCmpJump(chunk, JIT_CMP_JUMP, a, b, row->id == 0 ? JIT_GT : JIT_LT);
                EmitOp2(chunk, JIT_MOV, t, b);
                PatchIrJump(chunk, p);
                return t;
            }
            // Abs uses the same skip pattern against a zero register. For -4 the test a < 0 holds,
            // so the negation runs and gives 4; for 7 it fails and the copy made first is kept.
            if (row->id == 2) {
                int32_t a = LowerExpressionToIr(args[0], chunk, scope, counter);
                int32_t t = NextReg(counter);
                EmitOp2(chunk, JIT_MOV, t, a);
                int32_t z = NextReg(counter);
                EmitImm8(chunk, z, 0);
                uint32_t p = EmitCmpJump(chunk, JIT_CMP_JUMP, a, z, JIT_LT);
                EmitOp2(chunk, JIT_NEG_I, t, a);
                PatchIrJump(chunk, p);
                return t;
            }
            // Lerp computes a + (b - a) * c entirely in floats. For Lerp(10, 20, 0.25), u is 10, v
            // is 2.5 and the result w is 12.5.
            int32_t a = lowerFloat(args[0]);
            int32_t b = lowerFloat(args[1]);
            int32_t c = lowerFloat(args[2]);
            int32_t u = NextReg(counter);
            EmitOp4(chunk, JIT_ARITH_FF, u, JIT_SUB, b, a);
            int32_t v = NextReg(counter);
            EmitOp4(chunk, JIT_ARITH_FF, v, JIT_MUL, u, c);
            int32_t w = NextReg(counter);
            EmitOp4(chunk, JIT_ARITH_FF, w, JIT_ADD, a, v);
            return w;
        }
        // Reads take (address, offset) and writes take (address, value, offset), with the offset
        // optional in both. Row id 0 is the read and id 1 the write; row->width is 4 or 8 bytes.
        case 4: {
            int32_t a = LowerExpressionToIr(args[0], chunk, scope, counter);
            // Supplies a zero register for an omitted offset, so the short and long forms of a row
            // emit the same operation.
            auto offsetOf = [&](int32_t i) {
                if (i < n) return LowerExpressionToIr(args[i], chunk, scope, counter);
                int32_t z = NextReg(counter);
                EmitImm8(chunk, z, 0);
                return z;
            };
            if (row->id == 0) {
                int32_t offset = offsetOf(1);
                int32_t w = NextReg(counter);
                EmitImm8(chunk, w, row->width);
                int32_t t = NextReg(counter);
                EmitOp4(chunk, JIT_MEM_READF, t, a, offset, w);
                return t;
            }
            // The value is lowered before the offset to keep the source order of the arguments,
            // although the operation lists the offset first.
            int32_t v = lowerFloat(args[1]);
            int32_t offset = offsetOf(2);
            int32_t w = NextReg(counter);
            EmitImm8(chunk, w, row->width);
            int32_t t = NextReg(counter);
            EmitOp4(chunk, JIT_MEM_WRITEF, t, a, offset, v);
            // The write has five operands, one more than EmitOp4 takes, so the width register is
            // appended. It must directly follow the operation.
            EmitIrReg(chunk, w);
            return t;
        }
        default:
            break;
    }
    // Kind 2: runtime helpers, with the byte accessors lowered to block operations.
    int32_t byteAccess = ClassifyBufferByteAccess(node);
    // A byte read can always try the block operation, but a byte write only when its value is
    // ignored; a write whose value is used goes through the helper, which delivers its own result.
    if (byteAccess == 1 || (byteAccess == 2 && g_jitLowering.valueDiscarded)) {
        g_jitLowering.valueDiscarded = 0;
        // If LowerIndexBase finds no usable base, the counter returns to this mark and the helper
        // path below lowers all arguments from the start.
        int32_t probe = *counter;
        int32_t base = LowerIndexBase(args[0], chunk, scope, counter);
        if (base >= 0) {
            if (IsFloatExpr(args[1], scope)) JitRefuse("float Buffer offset");
            int32_t x = LowerExpressionToIr(args[1], chunk, scope, counter);
            // A base slot may have its data pointer and length already held in registers. The
            // range test comes first because slots is indexed by base. When hoisted, the operation
            // names those two registers as well as the base; otherwise it names the base alone.
            bool hoisted =
                base < JIT_MAX_VREGS && g_jitLowering.slots[base].hoistPointer != JIT_NO_HOIST;
            uint8_t ptr = hoisted ? g_jitLowering.slots[base].hoistPointer : 0;
            uint8_t len = hoisted ? g_jitLowering.slots[base].hoistLength : 0;
            if (byteAccess == 1) {
                int32_t t = NextReg(counter);
                if (hoisted) {
                    // The hoisted form does not fit in four operands, so the index and the access
                    // byte trail behind. That byte has the same value in all four block operations
                    // here.
                    EmitOp4(chunk, JIT_BLOCK_LDH, t, base, ptr, len);
                    EmitIrReg(chunk, x);
                    EmitIrByte(chunk, 0x81);
                } else {
                    EmitOp4(chunk, JIT_BLOCK_LD, t, base, x, 0x81);
                }
                return t;
            }
            int32_t v = LowerExpressionToIr(args[2], chunk, scope, counter);
            int32_t t = NextReg(counter);
            if (hoisted) {
                EmitOp4(chunk, JIT_BLOCK_STH, base, ptr, len, x);
                EmitIrReg(chunk, v);
                EmitIrByte(chunk, 0x81);
            } else {
                EmitOp4(chunk, JIT_BLOCK_ST, base, x, v, 0x81);
            }
            // The store operations have no result operand, so the register returned for this
            // expression is filled with 1 separately.
            EmitImm8(chunk, t, 1);
            return t;
        }
        *counter = probe;
    }
    // Result kind 3 marks the rows that create an object, Buffer.Create and Array.Create. They
    // need the caller's permission and use it up before their own arguments are lowered.
    if (row->resultKind == 3) {
        if (!g_jitLowering.allocationAllowed)
            return LowerRefused(kAllocatingBuiltinReason, chunk, counter);
        g_jitLowering.allocationAllowed = 0;
    }
    int32_t regs[3] = {};
    for (int32_t i = 0; i < n && i < 3; i++) {
        // Class 3 is the element type of Array.Create. It is never lowered as an expression; its
        // folded value is loaded as an immediate. After a refusal 0 stands in, so that the
        // remaining emission stays well formed.
        if (row->classes[i] == 3) {
            int32_t value = TypeConstantValue(args[i]);
            if (value < 0)
                JitRefuse(
                    "element-type argument must be a literal int/float/char/bool type constant");
            regs[i] = NextReg(counter);
            // Bool (128) does not fit a signed 8-bit immediate.
            EmitImm(chunk, regs[i], value < 0 ? 0 : value);
        } else {
            regs[i] = LowerExpressionToIr(args[i], chunk, scope, counter);
        }
    }
    // Builds the helper's operand list from the recipe, stopping at the first 0. Memory.Write16(p,
    // v) has the recipe {1, 4, 2, 5} and becomes p, 0, v, 2, where the 0 is the omitted offset and
    // the 2 is the width.
    int32_t operands[4] = {};
    int32_t entries = 0;
    for (int32_t k = 0; k < 4 && row->recipe[k] != 0; k++) {
        uint8_t e = row->recipe[k];
        if (e >= 1 && e <= 3) {
            operands[entries++] = regs[e - 1];
        } else {
            // Codes 4 and 5 need a register of their own, loaded with 0 or with the width.
            int32_t tmp = NextReg(counter);
            EmitImm8(chunk, tmp, e == 5 ? row->width : 0);
            operands[entries++] = tmp;
        }
    }
    int32_t t = NextReg(counter);
    // The recipes in the table have either three or four entries, and these are the only two
    // operation sizes emitted. A new row with fewer entries would wrongly take the four-operand
    // branch.
    if (entries == 3) {
        EmitOp4(chunk, JIT_HELPER3, t, operands[0], operands[1], operands[2]);
    } else {
        EmitOp4(chunk, JIT_HELPER4, t, operands[0], operands[1], operands[2]);
        EmitIrReg(chunk, operands[3]);
    }
    // The helper id comes last in both encodings, behind the optional fourth operand.
    EmitIrByte(chunk, row->id);
    return t;
}

// Emits a trampoline call from what MatchJitBuiltinCall found. A negative moduleIndex selects the
// host form, identified by two name hashes; otherwise the builtin is identified by its table
// indexes. The matcher admits at most six arguments, which is what bounds the arrays below.
int32_t LowerGenericCall(AstNode* node, int32_t kind, const uint8_t* kinds, int32_t moduleIndex,
                         int32_t memberIndex, uint32_t hostModule, uint32_t hostFunction,
                         Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    if (kind == JIT_RESULT_VALUE) {
        if (!g_jitLowering.allocationAllowed)
            return LowerRefused(kAllocatingBuiltinReason, chunk, counter);
        g_jitLowering.allocationAllowed = 0;
    }
    int32_t n = node->call.argCount;
    int32_t regs[6] = {};
    bool release[6] = {};
    for (int32_t i = 0; i < n; i++) {
        AstNode* arg = node->call.args[i];
        // An argument that creates a fresh object, such as a string concatenation, has no other
        // owner. It is given the allocation permission for just this one lowering and is marked so
        // that its reference is released once the call has used it.
        if (kinds[i] == JIT_ARG_VALUE && (IsStringConcat(arg) || IsObjectReturningCall(arg))) {
            g_jitLowering.allocationAllowed = 1;
            regs[i] = LowerExpressionToIr(arg, chunk, scope, counter);
            g_jitLowering.allocationAllowed = 0;
            release[i] = true;
        } else if (kinds[i] == JIT_ARG_VALUE && IsLiteralOfKind(arg, LIT_STRING)) {
            // A literal becomes a string constant and is not marked for release.
            regs[i] = EmitStringConstant(chunk, arg->literal.text, counter);
        } else {
            // LowerTypedExpr returns the register number together with JIT_FLOAT_FLAG. The flag
            // steers the conversion or the refusal below, and the 0xFF mask then strips it to
            // leave the bare register.
            int32_t r = LowerTypedExpr(arg, chunk, scope, counter);
            if (kinds[i] == JIT_ARG_FLOAT) {
                r = EnsureFloatReg(r, chunk, counter);
            } else if (r & JIT_FLOAT_FLAG) {
                JitRefuse("float value passed to a non-float builtin parameter");
            }
            regs[i] = r & 0xFF;
        }
    }
    int32_t t = NextReg(counter);
    bool host = moduleIndex < 0;
    // The layout is the header, then n kind bytes, then n registers, then the identification of
    // the callee. The order has to stay in step with whatever decodes these operations.
    EmitOp3(chunk, host ? JIT_CALL_HOST : JIT_CALL_GENERIC, t, n, kind);
    for (int32_t i = 0; i < n; i++) EmitIrByte(chunk, kinds[i]);
    EmitArgRegs(chunk, regs, n);
    if (host) {
        // The hashes are written low byte first: 0x11223344 is emitted as 44, 33, 22, 11.
        for (int b = 0; b < 4; b++) EmitIrByte(chunk, uint8_t(hostModule >> (8 * b)));
        for (int b = 0; b < 4; b++) EmitIrByte(chunk, uint8_t(hostFunction >> (8 * b)));
    } else {
        // Each index takes a single byte in the encoding, so both must stay below 256.
        EmitIrByte(chunk, uint8_t(moduleIndex));
        EmitIrByte(chunk, uint8_t(memberIndex));
    }
    // Releases come after the call, since the callee still reads these values while it runs.
    for (int32_t i = 0; i < n; i++)
        if (release[i]) EmitReleaseLocal(chunk, regs[i], counter);
    return t;
}

// A helper row: the helper id, argument count, no-float flag, the first two
// argument classes, width, recipe and result kind.
constexpr JitIntrinsic Helper(const char* module, const char* member, uint8_t id, uint8_t argCount,
                              uint8_t noFloat, uint8_t class0, uint8_t class1, uint8_t width,
                              uint8_t r0, uint8_t r1, uint8_t r2, uint8_t r3, uint8_t result) {
    // The kind is fixed at 2 and the third argument class at 0, so a third argument is subject to
    // the no-float check at most.
    return {module, member,           2,     id, argCount, noFloat, {class0, class1, 0},
            width,  {r0, r1, r2, r3}, result};
}

}  // namespace

// Rows: module, member, kind, id, argument count, no-float, classes, width,
// recipe, result kind.  The math and character rows come from the list of the
// two tables they call; an entry without a name in the lowering has no row.
#define PELKOR_JIT_MATH_ROW(id, member, arity, fn, behind) \
    PELKOR_JIT_ROW_##behind(                               \
        {"Math", #member, 0, JIT_MATH_##id, arity, 0, {0, 0, 0}, 0, {0, 0, 0, 0}, 0})
// Character rows have a fixed argument count of 1 and take their no-float flag from the list,
// whereas math rows take their arity from it and always allow floats.
#define PELKOR_JIT_CHAR_ROW(id, module, member, noFloat, fn, behind) \
    PELKOR_JIT_ROW_##behind(                                         \
        {#module, #member, 1, JIT_CHAR_##id, 1, noFloat, {0, 0, 0}, 0, {0, 0, 0, 0}, 0})
// The row contains commas inside braces, which the preprocessor still treats as argument
// separators; the variadic form puts them back together. The trailing comma belongs to the
// expansion, so a NONE entry leaves no stray comma behind.
#define PELKOR_JIT_ROW_MEMBER(...) __VA_ARGS__,
#define PELKOR_JIT_ROW_NAMED(...) __VA_ARGS__,
#define PELKOR_JIT_ROW_NONE(...)
// Recipe codes 1 to 3 name an argument, 4 is a constant zero, 5 is the row's width, and 0 ends the
// list. A member with an optional argument has one row for each accepted count: Memory.Read32(p)
// uses {1, 4, 5} and Memory.Read32(p, o) uses {1, 2, 5}. The row with a null module ends the table
// and must stay last, because FindJitIntrinsic stops there.
const JitIntrinsic JIT_INTRINSIC_TABLE[] = {
    PELKOR_JIT_INTRINSICS(PELKOR_JIT_MATH_ROW, PELKOR_JIT_CHAR_ROW)  // kinds 0 and 1
    {"Math", "Min", 3, 0, 2, 1, {0, 0, 0}, 0, {0, 0, 0, 0}, 0},
    {"Math", "Max", 3, 1, 2, 1, {0, 0, 0}, 0, {0, 0, 0, 0}, 0},
    {"Math", "Abs", 3, 2, 1, 1, {0, 0, 0}, 0, {0, 0, 0, 0}, 0},
    {"Math", "Lerp", 3, 3, 3, 0, {0, 0, 0}, 0, {0, 0, 0, 0}, 0},
    {"Memory", "ReadFloat32", 4, 0, 1, 0, {0, 0, 0}, 4, {0, 0, 0, 0}, 0},
    {"Memory", "ReadFloat32", 4, 0, 2, 0, {0, 0, 0}, 4, {0, 0, 0, 0}, 0},
    {"Memory", "ReadFloat64", 4, 0, 1, 0, {0, 0, 0}, 8, {0, 0, 0, 0}, 0},
    {"Memory", "ReadFloat64", 4, 0, 2, 0, {0, 0, 0}, 8, {0, 0, 0, 0}, 0},
    {"Memory", "WriteFloat32", 4, 1, 2, 0, {0, 0, 0}, 4, {0, 0, 0, 0}, 0},
    {"Memory", "WriteFloat32", 4, 1, 3, 0, {0, 0, 0}, 4, {0, 0, 0, 0}, 0},
    {"Memory", "WriteFloat64", 4, 1, 2, 0, {0, 0, 0}, 8, {0, 0, 0, 0}, 0},
    {"Memory", "WriteFloat64", 4, 1, 3, 0, {0, 0, 0}, 8, {0, 0, 0, 0}, 0},
    Helper("Memory", "Read8", JIT_HELPER_RAW_LOAD, 1, 0, 1, 0, 1, 1, 4, 5, 0, 0),
    Helper("Memory", "Read16", JIT_HELPER_RAW_LOAD, 1, 0, 1, 0, 2, 1, 4, 5, 0, 0),
    Helper("Memory", "Read32", JIT_HELPER_RAW_LOAD, 1, 0, 1, 0, 4, 1, 4, 5, 0, 0),
    Helper("Memory", "Read64", JIT_HELPER_RAW_LOAD, 1, 0, 1, 0, 8, 1, 4, 5, 0, 0),
    Helper("Memory", "Read8", JIT_HELPER_RAW_LOAD, 2, 0, 1, 0, 1, 1, 2, 5, 0, 0),
    Helper("Memory", "Read16", JIT_HELPER_RAW_LOAD, 2, 0, 1, 0, 2, 1, 2, 5, 0, 0),
    Helper("Memory", "Read32", JIT_HELPER_RAW_LOAD, 2, 0, 1, 0, 4, 1, 2, 5, 0, 0),
    Helper("Memory", "Read64", JIT_HELPER_RAW_LOAD, 2, 0, 1, 0, 8, 1, 2, 5, 0, 0),
    Helper("Memory", "Write8", JIT_HELPER_RAW_STORE, 2, 0, 1, 0, 1, 1, 4, 2, 5, 0),
    Helper("Memory", "Write16", JIT_HELPER_RAW_STORE, 2, 0, 1, 0, 2, 1, 4, 2, 5, 0),
    Helper("Memory", "Write32", JIT_HELPER_RAW_STORE, 2, 0, 1, 0, 4, 1, 4, 2, 5, 0),
    Helper("Memory", "Write64", JIT_HELPER_RAW_STORE, 2, 0, 1, 0, 8, 1, 4, 2, 5, 0),
    Helper("Memory", "Write8", JIT_HELPER_RAW_STORE, 3, 0, 1, 0, 1, 1, 3, 2, 5, 0),
    Helper("Memory", "Write16", JIT_HELPER_RAW_STORE, 3, 0, 1, 0, 2, 1, 3, 2, 5, 0),
    Helper("Memory", "Write32", JIT_HELPER_RAW_STORE, 3, 0, 1, 0, 4, 1, 3, 2, 5, 0),
    Helper("Memory", "Write64", JIT_HELPER_RAW_STORE, 3, 0, 1, 0, 8, 1, 3, 2, 5, 0),
    Helper("Memory", "Swap16", JIT_HELPER_BYTE_SWAP, 1, 0, 1, 0, 2, 1, 5, 4, 0, 0),
    Helper("Memory", "Swap32", JIT_HELPER_BYTE_SWAP, 1, 0, 1, 0, 4, 1, 5, 4, 0, 0),
    Helper("Memory", "Swap64", JIT_HELPER_BYTE_SWAP, 1, 0, 1, 0, 8, 1, 5, 4, 0, 0),
    Helper("Memory", "Compare", JIT_HELPER_RAW_COMPARE, 3, 0, 1, 1, 0, 1, 2, 3, 0, 0),
    Helper("Buffer", "ReadU8At", JIT_HELPER_BLOCK_READ_BYTES, 2, 0, 2, 0, 1, 1, 2, 5, 4, 0),
    Helper("Buffer", "ReadU16At", JIT_HELPER_BLOCK_READ_BYTES, 2, 0, 2, 0, 2, 1, 2, 5, 4, 0),
    Helper("Buffer", "ReadU32At", JIT_HELPER_BLOCK_READ_BYTES, 2, 0, 2, 0, 4, 1, 2, 5, 4, 0),
    Helper("Buffer", "ReadU64At", JIT_HELPER_BLOCK_READ_BYTES, 2, 0, 2, 0, 8, 1, 2, 5, 4, 0),
    Helper("Buffer", "ReadU16At", JIT_HELPER_BLOCK_READ_BYTES, 3, 0, 2, 0, 2, 1, 2, 5, 3, 0),
    Helper("Buffer", "ReadU32At", JIT_HELPER_BLOCK_READ_BYTES, 3, 0, 2, 0, 4, 1, 2, 5, 3, 0),
    Helper("Buffer", "ReadU64At", JIT_HELPER_BLOCK_READ_BYTES, 3, 0, 2, 0, 8, 1, 2, 5, 3, 0),
    Helper("Buffer", "WriteU8At", JIT_HELPER_BLOCK_WRITE_BYTES, 3, 0, 2, 0, 1, 1, 2, 3, 5, 0),
    Helper("Buffer", "WriteU16At", JIT_HELPER_BLOCK_WRITE_BYTES, 3, 0, 2, 0, 2, 1, 2, 3, 5, 0),
    Helper("Buffer", "WriteU32At", JIT_HELPER_BLOCK_WRITE_BYTES, 3, 0, 2, 0, 4, 1, 2, 3, 5, 0),
    Helper("Buffer", "WriteU64At", JIT_HELPER_BLOCK_WRITE_BYTES, 3, 0, 2, 0, 8, 1, 2, 3, 5, 0),
    Helper("Buffer", "Create", JIT_HELPER_NEW_BLOCK, 2, 1, 1, 1, 0, 1, 2, 4, 0, 3),
    Helper("Array", "Create", JIT_HELPER_NEW_TYPED_ARRAY, 2, 1, 1, 3, 0, 1, 2, 4, 0, 3),
    Helper("Buffer", "Fill", JIT_HELPER_BLOCK_FILL_BYTE, 2, 0, 2, 1, 0, 1, 2, 4, 0, 0),
    Helper("Buffer", "Reserve", JIT_HELPER_BLOCK_RESERVE, 2, 0, 2, 1, 0, 1, 2, 4, 0, 0),
    {nullptr, nullptr, 0, 0, 0, 0, {0, 0, 0}, 0, {0, 0, 0, 0}, 0},
};
#undef PELKOR_JIT_MATH_ROW
#undef PELKOR_JIT_CHAR_ROW
#undef PELKOR_JIT_ROW_MEMBER
#undef PELKOR_JIT_ROW_NAMED
#undef PELKOR_JIT_ROW_NONE
// The closing null row is not counted.
const int JIT_INTRINSIC_COUNT =
    int(sizeof(JIT_INTRINSIC_TABLE) / sizeof(JIT_INTRINSIC_TABLE[0])) - 1;

// Scans for the first row with the same module, member and argument count, then checks the static
// argument types against it. A type mismatch ends the search with null instead of trying later
// rows, and LowerCall then goes on to the generic builtin path.
const JitIntrinsic* FindJitIntrinsic(const char* module, const char* member, int32_t argCount,
                                     AstNode* const* args) {
    if (module == nullptr || member == nullptr) return nullptr;
    for (const JitIntrinsic* row = JIT_INTRINSIC_TABLE; row->module != nullptr; row++) {
        if (row->argCount != argCount || std::strcmp(row->module, module) != 0 ||
            std::strcmp(row->member, member) != 0)
            continue;
        for (int32_t i = 0; i < argCount && i < 3; i++) {
            uint32_t type = StaticMask(args[i]);
            // One possible float bit is enough to reject, so an argument that may be either int or
            // float does not get the integer form.
            if (row->noFloat && (type & TYPE_FLOAT)) return nullptr;
            if (row->kind == 2) {
                // Class 1 is an address or plain integer and class 3 an element type; both reject
                // only types known to be unsuitable. Class 2 is a block and needs positive proof,
                // so an argument of unknown type passes the first test but fails this one.
                uint8_t cls = row->classes[i];
                if ((cls == 1 || cls == 3) && (type & kNoAddressMask)) return nullptr;
                if (cls == 2 && !(type & TYPE_BLOCK)) return nullptr;
            }
        }
        return row;
    }
    return nullptr;
}

// Tells callers what a matched row yields without lowering it: 1 is a float, 0 a non-float value
// and 3 a new object. It has to agree with LowerIntrinsic, where Lerp is the only float result of
// kind 3 and reads the only float results of kind 4.
int32_t IntrinsicResultKind(const JitIntrinsic* row) {
    switch (row->kind) {
        case 0:
            return 1;
        case 1:
            return 0;
        case 3:
            return row->id == 3 ? 1 : 0;
        case 4:
            return row->id == 0 ? 1 : 0;
        default:
            return row->resultKind;
    }
}

// Decides whether a module.member(...) call can go through a trampoline, and fills in each
// argument's kind and the callee's identity. The result is 0 for nil and scalar results, 1 for
// float, 2 for an object, and -1 for no match. The kinds array may be partly written when -1 is
// returned, so use it only after a match.
int32_t MatchJitBuiltinCall(AstNode* call, const LocalScope* scope, uint8_t kinds[6],
                            int32_t* moduleIndex, int32_t* memberIndex, uint32_t* hostModule,
                            uint32_t* hostFunction) {
    *moduleIndex = -1;
    *memberIndex = -1;
    *hostModule = 0;
    *hostFunction = 0;
    if (call == nullptr || call->type != AST_CALL) return -1;
    AstNode* callee = call->call.callee;
    if (callee == nullptr || callee->type != AST_MEMBER) return -1;
    if (callee->member.safeAccess) {
        JitRefuse("?. is interpreter-only");
        return -1;
    }
    if (!IsBuiltinMemberCallee(callee) || call->call.argCount > 6) return -1;
    const char* moduleName = callee->member.object->identifier.name;
    const char* memberName = callee->member.name->literal.text;
    // A local variable with the module's name hides the module.
    if (scope != nullptr && FindLocalSlot(scope, moduleName) >= 0) return -1;
    const BuiltinMember* member = nullptr;
    const BuiltinSignature* signature = nullptr;
    int mi = FindBuiltinModule(moduleName);
    int me = mi >= 0 ? FindBuiltinMember(mi, memberName) : -1;
    if (mi >= 0 && me >= 0 && uint32_t(mi) < g_builtinModuleCount) {
        member = &g_builtinModules[mi]->members[me];
        signature = member->signature;
        *moduleIndex = mi;
        *memberIndex = me;
    } else {
        // Host modules are consulted only when no builtin member matched, so a builtin wins over a
        // host function of the same name. moduleIndex then stays -1, which is how LowerGenericCall
        // recognises a host call.
        HostModule* host = FindHostModuleByName(moduleName);
        int index = host != nullptr ? FindHostFunctionIndex(host, memberName) : -1;
        if (index < 0) return -1;
        member = &host->functions[index];
        signature = &host->kinds[index];
        *hostModule = host->nameHash;
        *hostFunction = host->functionHashes[index];
    }
    if (member->handler.fn == nullptr || signature == nullptr) return -1;
    // Members flagged neither pure nor JIT-callable are left out, even when their signature would
    // fit.
    if (!(member->flags & (MEMBER_PURE | MEMBER_JIT_CALLABLE))) return -1;
    int32_t n = call->call.argCount;
    // With two required and one optional parameter, two or three arguments are accepted. A
    // variadic member has no upper limit of its own, only the six-argument cap above.
    if (n < member->required) return -1;
    if (member->optional != ARGS_VARIADIC && n > member->required + member->optional) return -1;
    uint32_t r = signature->result;
    uint32_t rn = r & ~uint32_t(PARAM_OPTIONAL);
    int32_t kind = -1;
    if (rn == TYPE_NIL || rn == TYPE_CHAR || rn == TYPE_INT || rn == TYPE_BOOL) {
        kind = 0;
    } else if (rn == TYPE_FLOAT) {
        kind = 1;
    } else if (member->flags & MEMBER_OBJECT_RESULT) {
        // Removing the array bit leaves the element types. An array result is accepted only when
        // exactly one scalar type remains: array of int passes, while an array of int or float, or
        // of strings, does not.
        uint32_t element = rn & 0xFFFFu & ~uint32_t(TYPE_ARRAY);
        if (rn == TYPE_STRING || rn == TYPE_BLOCK ||
            ((rn & TYPE_ARRAY) && (element == TYPE_CHAR || element == TYPE_FLOAT ||
                                   element == TYPE_INT || element == TYPE_BOOL)))
            kind = 2;
    }
    if (kind < 0) return -1;
    for (int32_t i = 0; i < n; i++) {
        uint32_t a = uint32_t(call->call.args[i]->staticType);
        uint32_t p = signature->args[i];
        // Two arrays are compared as arrays only, ignoring their element types. In all other cases
        // the optional bit is dropped from the argument's type before the comparison.
        uint32_t h = ((a & TYPE_ARRAY) && (p & TYPE_ARRAY)) ? uint32_t(TYPE_ARRAY)
                                                            : a & ~uint32_t(PARAM_OPTIONAL);
        // Every type the argument may have must be allowed by the parameter: int fits a parameter
        // taking int or float, while string does not. A parameter with no bits under this mask
        // places no restriction on the argument.
        if ((p & 0xE7FFFFFFu) != 0 && (h & ~p) != 0) return -1;
        // The kind must be unambiguous. An argument that may be int or float can pass the
        // parameter check and still end in the final -1, as does one of unknown type.
        if (h == TYPE_CHAR)
            kinds[i] = JIT_ARG_CHAR;
        else if (h == TYPE_FLOAT)
            kinds[i] = JIT_ARG_FLOAT;
        else if (h == TYPE_INT)
            kinds[i] = JIT_ARG_INT;
        else if (h == TYPE_BOOL)
            kinds[i] = JIT_ARG_BOOL;
        else if (h == TYPE_STRING)
            kinds[i] = JIT_ARG_VALUE;
        else if (h & (TYPE_ARRAY | TYPE_BLOCK))
            kinds[i] = JIT_ARG_VALUE;
        else
            return -1;
    }
    return kind;
}

// Requires a function marked jitEligible with at most eight float and eight other parameters,
// counted separately: eight of each pass, nine ints do not. A parameter counts as float only if
// its type, apart from the optional bit, is exactly float; untyped ones count among the others.
bool IsDirectCallable(const AstNode* function) {
    if (function == nullptr || function->type != AST_FUNCTION || !function->function.jitEligible)
        return false;
    int32_t floats = 0, others = 0;
    for (int32_t i = 0; i < function->function.paramCount; i++) {
        uint32_t m = function->function.paramTypes != nullptr
                         ? uint32_t(function->function.paramTypes[i]) & ~uint32_t(PARAM_OPTIONAL)
                         : 0;
        if (m == TYPE_FLOAT)
            floats++;
        else
            others++;
    }
    return floats <= 8 && others <= 8;
}

// Returns 1 for Buffer.ReadU8At(b, i), 2 for Buffer.WriteU8At(b, i, v) and 0 for everything else.
// The buffer must be a plain identifier statically known as a block, because the block operations
// work from a base slot. It may also record a refusal: any call through ?. triggers one, whatever
// its object.
int32_t ClassifyBufferByteAccess(AstNode* call) {
    if (call == nullptr || call->type != AST_CALL) return 0;
    AstNode* callee = call->call.callee;
    if (callee == nullptr || callee->type != AST_MEMBER) return 0;
    if (callee->member.safeAccess) {
        JitRefuse("?. is interpreter-only");
        return 0;
    }
    if (!IsBuiltinMemberCallee(callee) || !IsIdentifier(callee->member.object, "Buffer")) return 0;
    if (call->call.argCount < 1) return 0;
    AstNode* first = call->call.args[0];
    if (first == nullptr || first->type != AST_IDENTIFIER || !(StaticMask(first) & TYPE_BLOCK))
        return 0;
    const char* name = callee->member.name->literal.text;
    if (std::strcmp(name, "ReadU8At") == 0 && call->call.argCount == 2) return 1;
    if (std::strcmp(name, "WriteU8At") == 0 && call->call.argCount == 3) return 2;
    return 0;
}

// Returns the name of a string-typed field of the current class, written either as this.name or as
// a bare name that no local hides, and null otherwise. An optional string field counts as well.
// The pointer refers to the text held by the syntax tree, so it must not be freed.
const char* StringFieldName(AstNode* node, const LocalScope* scope) {
    if (node == nullptr) return nullptr;
    const char* name = nullptr;
    if (node->type == AST_MEMBER && IsThisNode(node->member.object) &&
        IsLiteralOfKind(node->member.name, LIT_STRING)) {
        name = node->member.name->literal.text;
    } else if (node->type == AST_IDENTIFIER && FindLocalSlot(scope, node->identifier.name) < 0 &&
               scope != nullptr) {
        name = node->identifier.name;
    }
    if (name == nullptr) return nullptr;
    return (JitClassFieldType(name) & ~uint32_t(PARAM_OPTIONAL)) == TYPE_STRING ? name : nullptr;
}

// The static type has to be exactly string here; a string-or-nil mask does not qualify through
// that test, though a declared optional string field still does through StringFieldName.
bool IsStringValued(AstNode* node, const LocalScope* scope) {
    return IsLiteralOfKind(node, LIT_STRING) || StaticMask(node) == TYPE_STRING ||
           StringFieldName(node, scope) != nullptr || IsStringConcat(node);
}

// Only direct calls use this entry, so a string literal can be passed to a compiled function
// without needing the allocation permission.
int32_t LowerCallArgument(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    if (IsLiteralOfKind(node, LIT_STRING))
        return EmitStringConstant(chunk, node->literal.text, counter);
    return LowerExpressionToIr(node, chunk, scope, counter);
}

// Tries the possible meanings of a call in a fixed order, and the first match wins. A bare name is
// a pseudo-function, then a compiled function, then a method of the current class. A member call
// is super, this, a method on a receiver of known class, an intrinsic, a generic builtin or host
// call, and last a static method of a known class. Whatever is left is refused.
int32_t LowerCall(AstNode* node, Chunk* chunk, const LocalScope* scope, int32_t* counter) {
    AstNode* callee = node->call.callee;
    int32_t n = node->call.argCount;
    if (callee == nullptr) return LowerRefused(kCallReason, chunk, counter);
    // A program function named int, float or str takes precedence over the pseudo-function.
    bool resolvedToFunction =
        node->call.target != nullptr && node->call.target->type == AST_FUNCTION;
    if (callee->type == AST_IDENTIFIER) {
        const char* name = callee->identifier.name;
        if (std::strcmp(name, "len") == 0 && n == 1) {
            uint32_t m = StaticMask(node->call.args[0]);
            // Scalar bits are allowed only next to the array bit, where they describe the
            // elements. Array of int is accepted, whereas a value that may be a string or an int
            // is refused.
            bool ok = (m & (TYPE_STRING | TYPE_ARRAY | TYPE_BLOCK)) &&
                      ((m & TYPE_ARRAY) || !(m & (TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL)));
            if (!ok) return LowerRefused("len() on a non-object argument", chunk, counter);
            int32_t t = NextReg(counter);
            int32_t o = LowerExpressionToIr(node->call.args[0], chunk, scope, counter);
            EmitOp2(chunk, JIT_LEN, t, o);
            return t;
        }
        if ((std::strcmp(name, "int") == 0 || std::strcmp(name, "float") == 0) && n == 1 &&
            !resolvedToFunction) {
            uint32_t m = StaticMask(node->call.args[0]);
            // An unknown type, with mask 0, is refused as well, since the choice between the
            // conversions below depends on knowing whether the operand is a float.
            if (m == 0 || (m & ~uint32_t(TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL)) != 0)
                return LowerRefused("int()/float() on a non-numeric operand", chunk, counter);
            int32_t r = LowerTypedExpr(node->call.args[0], chunk, scope, counter);
            int32_t t = NextReg(counter);
            bool isFloat = (r & JIT_FLOAT_FLAG) != 0;
            // The first letter tells float from int. float(3) converts with JIT_I2F and int(2.5)
            // with JIT_F2I, while a value already in the wanted form is only copied.
            if (name[0] == 'f')
                EmitOp2(chunk, isFloat ? JIT_FMOV : JIT_I2F, t, r & 0xFF);
            else
                EmitOp2(chunk, isFloat ? JIT_F2I : JIT_MOV, t, r & 0xFF);
            return t;
        }
        if (std::strcmp(name, "str") == 0 && n == 1 && !resolvedToFunction &&
            StaticMask(node->call.args[0]) == TYPE_INT) {
            if (!g_jitLowering.allocationAllowed)
                return LowerRefused(
                    "str() result must initialise a local, be returned, or be concatenated", chunk,
                    counter);
            // Taken before the operand is lowered, so a nested allocation cannot use the same
            // permission.
            g_jitLowering.allocationAllowed = 0;
            int32_t o = LowerExpressionToIr(node->call.args[0], chunk, scope, counter);
            int32_t t = NextReg(counter);
            // The operation has two operand fields but there is a single input, so the same
            // register fills both.
            EmitOp4(chunk, JIT_HELPER2, t, o, o, 16);
            return t;
        }
        // A method of the current class takes precedence over a function of the same name. The
        // exclusions leave such names to LowerNamedCall below.
        if (resolvedToFunction && IsDirectCallable(node->call.target) &&
            !JitIsCurrentClassInstanceMethod(name, nullptr) &&
            !(JitCurrentClassMethod(name) != nullptr &&
              JitCurrentClassMethod(name)->type == AST_FUNCTION &&
              JitCurrentClassMethod(name)->function.isStatic)) {
            AstNode* f = node->call.target;
            CallFlags flags = TakeCallFlags(true);
            ApplyObjectResultRules(f, &flags);
            int32_t regs[MAX_JIT_CALL_ARGS] = {};
            if (!LowerArguments(node, chunk, scope, counter, regs, true))
                return LowerPlaceholder(chunk, counter);
            // Among the direct calls, only this one reuses argument temporaries, which keeps
            // register use low in nested calls. The result may then share a register with an
            // argument, so JIT_CALL has to read its arguments before writing the result.
            GiveBackArguments(regs, n, counter);
            int32_t t = NextReg(counter);
            EmitOp2(chunk, JIT_CALL, t, n);
            EmitArgRegs(chunk, regs, n);
            // The hash uses the resolved function's own name, not the name written at the call.
            EmitIrU64(chunk, HashName(f->function.name != nullptr ? f->function.name : ""));
            EmitIrByte(chunk, uint8_t(flags.tail != 0));
            return FinishDirectCall(chunk, t, flags, counter);
        }
        bool handled = false;
        int32_t r = LowerNamedCall(node, name, false, chunk, scope, counter, &handled);
        if (handled) return r;
        return LowerRefused(kCallReason, chunk, counter);
    }
    if (callee->type != AST_MEMBER) return LowerRefused(kCallReason, chunk, counter);
    AstNode* object = callee->member.object;
    bool literalName = IsLiteralOfKind(callee->member.name, LIT_STRING);
    // This operation carries the method name's hash but no class hash and no tail byte.
    if (IsIdentifier(object, "super") && literalName) {
        int32_t regs[MAX_JIT_CALL_ARGS] = {};
        if (!LowerArguments(node, chunk, scope, counter, regs, false))
            return LowerPlaceholder(chunk, counter);
        int32_t t = NextReg(counter);
        EmitOp2(chunk, JIT_SUPERCALL, t, n);
        EmitArgRegs(chunk, regs, n);
        EmitIrU64(chunk, HashName(callee->member.name->literal.text));
        return t;
    }
    if (callee->member.safeAccess) return LowerRefused("?. is interpreter-only", chunk, counter);
    // Passing viaThis as true keeps a local of the same name from hiding the method.
    if (IsThisNode(object) && literalName) {
        bool handled = false;
        int32_t r = LowerNamedCall(node, callee->member.name->literal.text, true, chunk, scope,
                                   counter, &handled);
        if (handled) return r;
        return LowerRefused(kCallReason, chunk, counter);
    }
    if (object == nullptr || object->type != AST_IDENTIFIER || !literalName)
        return LowerRefused(kCallReason, chunk, counter);
    const char* member = callee->member.name->literal.text;
    const char* cls = ReceiverClassName(object, scope);
    AstNode* method = cls != nullptr ? JitMethodInHierarchy(cls, member) : nullptr;
    // A static method or a differing argument count does not end the search here; the call may
    // still match a module or class name further down.
    if (method != nullptr && method->type == AST_FUNCTION && !method->function.isStatic &&
        method->function.paramCount == n) {
        if (!IsDirectCallable(method)) JitRefuse("call to a method the JIT did not compile");
        CallFlags flags = TakeCallFlags(false);
        ApplyObjectResultRules(method, &flags);
        // The receiver is named by its local slot, not lowered as an expression, so it takes no
        // temporary and does not count in n.
        int32_t receiver = FindLocalSlot(scope, object->identifier.name);
        int32_t regs[MAX_JIT_CALL_ARGS] = {};
        if (!LowerArguments(node, chunk, scope, counter, regs, true))
            return LowerPlaceholder(chunk, counter);
        int32_t t = NextReg(counter);
        EmitOp3(chunk, JIT_OBJCALL, t, receiver, n);
        EmitArgRegs(chunk, regs, n);
        // The hash is that of the receiver's static class, even if the method was found further up
        // its hierarchy.
        EmitIrU64(chunk, HashName(cls));
        EmitIrU64(chunk, HashName(member));
        return FinishDirectCall(chunk, t, flags, counter);
    }
    const char* moduleName = object->identifier.name;
    // The table describes at most three arguments, and LowerIntrinsic has room for three, so
    // longer calls go directly to the generic path.
    if (n <= 3) {
        const JitIntrinsic* row = FindJitIntrinsic(moduleName, member, n, node->call.args);
        if (row != nullptr && FindLocalSlot(scope, moduleName) < 0)
            return LowerIntrinsic(node, row, chunk, scope, counter);
    }
    uint8_t kinds[6] = {};
    int32_t mi, me;
    uint32_t hm, hf;
    // Runs after the table lookup so that an inline form is preferred to a trampoline where both
    // exist.
    int32_t kind = MatchJitBuiltinCall(node, scope, kinds, &mi, &me, &hm, &hf);
    if (kind >= 0)
        return LowerGenericCall(node, kind, kinds, mi, me, hm, hf, chunk, scope, counter);
    // Last resort for Name.member(...): the method's declaration is not consulted, and the call is
    // emitted from the two name hashes alone. Builtin and host matches were tried first, so they
    // win over a class of the same name.
    if (FindLocalSlot(scope, moduleName) < 0 && JitIsKnownClass(moduleName)) {
        int32_t regs[MAX_JIT_CALL_ARGS] = {};
        if (!LowerArguments(node, chunk, scope, counter, regs, false))
            return LowerPlaceholder(chunk, counter);
        int32_t t = NextReg(counter);
        EmitOp2(chunk, JIT_SCALL, t, n);
        EmitArgRegs(chunk, regs, n);
        EmitIrU64(chunk, HashName(moduleName));
        EmitIrU64(chunk, HashName(member));
        return t;
    }
    return LowerRefused(kCallReason, chunk, counter);
}

}  // namespace pelkor
