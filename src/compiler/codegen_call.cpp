// Code generation for calls: direct calls of builtin module members and host
// functions, the intrinsics, invocations on `this`, `super`, globals and typed
// receivers, self calls, typed calls and plain calls, with the resolution of
// dotted member paths.  Inline expansion lives in codegen_inline.cpp.
#include <cstdio>
#include <cstring>

#include "compiler/codegen.h"
#include "core/function.h"
#include "core/log.h"
#include "core/modules.h"
#include "core/sysmem.h"

namespace pelkor {

namespace {

// Direct calls encode the argument count in the opcode, as `OP_CALL0_BUILTIN + argc` or
// `OP_CALL0_HOST + argc`. Counts 0 to 5 therefore need six consecutive opcodes in each family, and
// raising this limit without adding opcodes would select an unrelated instruction.
constexpr int32_t MAX_DIRECT_BUILTIN_ARGS = 5;
// One less than the direct limit, because the receiver is passed as an extra first argument: four
// written arguments already use the five-argument opcode.
constexpr int32_t MAX_METHOD_SYNTAX_ARGS = 4;
// Bytes reserved after the operands of `OP_INVOKE_MEMBER` and `OP_INVOKE_GLOBAL_CACHED`. They are
// part of the instruction's length, so anything that decodes or skips these instructions has to
// agree on this number.
constexpr int INLINE_CACHE_BYTES = 7;

struct Intrinsic {
    const char* name;  // as written in source
    uint8_t opcode;
};

const Intrinsic INTRINSICS[] = {
    {"len", OP_LEN},
    {"type", OP_TYPE},
    {"is_nil", OP_IS_NIL},
    {"is_array", OP_IS_ARRAY},
    {"is_object", OP_IS_OBJECT},
    {"str", OP_TO_STRING},
    {"int", OP_TO_INT},
    {"float", OP_TO_FLOAT},
    {"char", OP_TO_CHAR},
    {"u8", OP_TO_U8},
    {"i8", OP_TO_I8},
    {"u16", OP_TO_U16},
    {"i16", OP_TO_I16},
    {"u32", OP_TO_U32},
    {"i32", OP_TO_I32},
};

// Receivers whose member calls may go straight to their type's module.
struct MethodSyntaxModule {
    uint32_t type;
    int module;
};

// A row is chosen by equality with the receiver's whole static type, so a receiver that may have
// several types matches none and takes the ordinary member call.
const MethodSyntaxModule METHOD_SYNTAX[] = {
    {TYPE_CHAR, MOD_CHAR},   {TYPE_STRING, MOD_STRING}, {TYPE_ARRAY, MOD_ARRAY},
    {TYPE_FIBER, MOD_FIBER}, {TYPE_STREAM, MOD_STREAM},
};

const Intrinsic* FindIntrinsic(const char* name) {
    for (const Intrinsic& row : INTRINSICS) {
        if (SameText(row.name, name)) return &row;
    }
    return nullptr;
}

const MethodSyntaxModule* FindMethodSyntax(uint32_t mask) {
    for (const MethodSyntaxModule& row : METHOD_SYNTAX) {
        if (row.type == mask) return &row;
    }
    return nullptr;
}

// A true result also guarantees that `literal.text` is not null, which lets CompileMemberCall read
// the method name without testing it again.
bool IsStringLiteralNode(const AstNode* node) {
    return node != nullptr && node->type == AST_LITERAL && node->literal.kind == LIT_STRING &&
           node->literal.text != nullptr;
}

// `this` can arrive either as its own node type or as an identifier spelled that way, and both
// must be treated alike.
bool IsThisNode(const AstNode* node) {
    return node != nullptr && (node->type == AST_THIS || IsIdentifierNamed(node, "this"));
}

// A mask that lets any argument through (no run-time check).
bool IsWildcardMask(uint32_t mask) {
    // `PARAM_OPTIONAL` alone names no type once the flag is set aside, so it restricts nothing,
    // just like 0.
    return mask == 0 || mask == 0xFFFFFFFFu || mask == 0xEFFFFFFFu || mask == PARAM_OPTIONAL;
}

// The argument fits when every type it may have is among those accepted. With type bits 1 and 2, a
// static type of 1 fits mask 3, but 3 does not fit mask 1, since bit 2 is left over. A null
// argument or a static type of 0 proves nothing and never fits. The optional flag is cleared first
// so that it cannot pass for a type.
bool ArgumentFits(const AstNode* arg, uint32_t mask) {
    uint32_t kinds = mask & ~uint32_t(PARAM_OPTIONAL);
    uint32_t actual = arg != nullptr ? uint32_t(arg->staticType) : 0;
    return actual != 0 && (actual & ~kinds) == 0;
}

// Leaves exactly `argCount` values on the stack, pushed left to right. A null argument still
// pushes a nil, because the count operand of the call and the pops in FinishNilGuard both rely on
// that number.
void CompileArguments(Codegen* cg, AstNode* node) {
    for (int32_t i = 0; i < node->call.argCount; i++) {
        AstNode* arg = node->call.args[i];
        if (arg != nullptr) {
            CompileNode(cg, arg);
        } else {
            EmitOp(cg->chunk, OP_NIL);
        }
    }
}

void EmitInlineCache(Chunk* chunk) {
    for (int i = 0; i < INLINE_CACHE_BYTES; i++) EmitByte(chunk, 0);
}

// The `?.` jumps of a callee or receiver that is compiled after the arguments
// would reach the end of the chain with the arguments still on the stack.
// They are sent to a landing pad that drops the arguments and the nil, pushes
// the nil result and then jumps on to the end of the chain.
void FinishNilGuard(Codegen* cg, int32_t mark, int32_t arguments) {
    // `mark` is the length of the nil chain before the callee or receiver was compiled, and this
    // runs after the call instruction. Both routes then leave one value: the normal one the call's
    // result, the landing pad a nil.
    Chunk* chunk = cg->chunk;
    SiteList* chain = &cg->state->nilChain;
    // No jump was added since `mark`, so the pad could never be reached and none is emitted.
    if (chain->count <= mark || HasCompileError()) return;
    // The completed call must step over the pad, or its result would be popped as if it were an
    // argument.
    int32_t skip = EmitJump(chunk, OP_JUMP);
    PatchNilChainFrom(cg, mark);
    // One pop more than there are arguments: with two arguments, three pops remove the nil
    // receiver and both values beneath it.
    for (int32_t i = 0; i <= arguments; i++) EmitOp(chunk, OP_POP);
    EmitOp(chunk, OP_NIL);
    // The pad's exit joins the chain as a new site, so it is patched with the others when the end
    // of the chain is known.
    int32_t site = EmitJump(chunk, OP_JUMP);
    if (!HasCompileError()) PushSite(chain, site);
    PatchJump(chunk, skip);
}

// Looks only at the statement itself and not at anything nested in it, so it answers for names
// declared at the level of the statement it is given.
bool DeclaresName(const AstNode* statement, const char* name) {
    if (statement == nullptr) return false;
    switch (statement->type) {
        case AST_FUNCTION:
            return SameText(statement->function.name, name);
        case AST_VAR:
            return SameText(statement->var.name, name);
        case AST_CONST:
            return SameText(statement->constDecl.name, name);
        case AST_CLASS:
            return SameText(statement->classDecl.name, name);
        case AST_ENUM:
            return SameText(statement->enumDecl.name, name);
        case AST_IMPORT: {
            const ImportNode* im = &statement->importDecl;
            for (int32_t i = 0; i < im->count; i++) {
                // A non-empty alias replaces the imported name: with an alias `b` for `a`, only
                // `b` counts as declared. The original name is compared only where there is no
                // alias.
                const char* alias = im->aliases != nullptr ? im->aliases[i] : nullptr;
                if (alias != nullptr && alias[0] != '\0') {
                    if (SameText(alias, name)) return true;
                } else if (im->names != nullptr && SameText(im->names[i], name)) {
                    return true;
                }
            }
            return false;
        }
        default:
            return false;
    }
}

// Whether the program gives the name a meaning of its own: a local, the
// declaration the analyser bound the call to, a member of the current class,
// or a top-level declaration.  Such a name is never an intrinsic.
bool IsUserBoundName(Codegen* cg, const char* name, const AstNode* call) {
    // The cheap and most local answers come first. A call the analyser has bound to any
    // declaration is settled without a search by name.
    if (FindLocal(cg->scope, name) >= 0 || call->call.target != nullptr) return true;
    IdentifierKind kind = ClassifyIdentifier(cg->state, name, cg->scope, nullptr);
    if (kind == IDENT_FIELD || kind == IDENT_METHOD || kind == IDENT_CLASS) return true;
    if (GetCurrentClassName(cg->state) != nullptr && IsCurrentClassMethodName(cg->state, name))
        return true;
    const AstNode* root = cg->state->programRoot;
    if (root == nullptr || root->type != AST_BLOCK) return false;
    // The whole program is scanned, not just what precedes the call, so a top-level function named
    // `len` replaces the intrinsic even when it is declared further down.
    for (int32_t i = 0; i < root->block.count; i++) {
        if (DeclaresName(root->block.statements[i], name)) return true;
    }
    return false;
}

// Step 6 of call selection: the arguments, optional nils, then CALL_SELF,
// CALL_TYPED or CALL.
void CompileGenericCall(Codegen* cg, AstNode* node) {
    const CallNode* call = &node->call;
    AstNode* callee = call->callee;
    // The arguments go on the stack before the callee, which ends up on top of them. Any `?.` in
    // the callee therefore jumps with arguments pending, which is why FinishNilGuard is needed
    // below.
    CompileArguments(cg, node);
    int32_t count = call->argCount;
    const AstNode* target = call->target;
    bool functionTarget = target != nullptr && target->type == AST_FUNCTION;
    // Stays null unless the target is a function with parameter types, and a null here rules out
    // both the nil padding and the typed call.
    const int32_t* masks = functionTarget ? target->function.paramTypes : nullptr;
    int32_t params = functionTarget ? target->function.paramCount : 0;
    bool padded = false;
    // The upper bound applies to the padded count as well, since `count` becomes `params` and is
    // emitted as a one-byte operand.
    if (masks != nullptr && count < params && params <= MAX_CALL_ARGUMENTS) {
        // Only a run of optional parameters is filled: a nil standing in for a
        // required parameter would hide the missing argument from the
        // run-time argument check.
        bool allOptional = true;
        for (int32_t j = count; j < params; j++) {
            if (!(uint32_t(masks[j]) & PARAM_OPTIONAL)) allOptional = false;
        }
        // With three parameters and one argument, parameters 1 and 2 must both be optional; two
        // nils are then pushed and `count` becomes 3. If either is required, nothing is pushed and
        // the count stays 1.
        if (allOptional) {
            for (int32_t j = count; j < params; j++) EmitOp(cg->chunk, OP_NIL);
            padded = true;
            count = params;
        }
    }
    // An async function calling itself starts a new fiber each time, which
    // only the general call does: it is never a synchronous self call.
    bool selfCall = callee->type == AST_IDENTIFIER && cg->state->currentFunctionName != nullptr &&
                    SameText(callee->identifier.name, cg->state->currentFunctionName) &&
                    FindLocal(cg->scope, callee->identifier.name) < 0 &&
                    !(functionTarget && target->function.isAsync);
    if (selfCall) {
        // The name matches the current function but the analyser gave no function declaration to
        // check against, so the callee is loaded and called normally. A self call's callee is a
        // plain identifier, so it adds no `?.` jumps and needs no nil guard.
        if (!functionTarget) {
            CompileNode(cg, callee);
            EmitOpU8(cg->chunk, OP_CALL, uint32_t(count));
            return;
        }
        // `OP_CALL_SELF` is emitted without pushing a callee, and only when the static types of
        // the written arguments are known to fit. The padding nils are left out of the test by
        // passing the original `argCount`. On a mismatch the code falls through to the general
        // call, with the arguments already on the stack.
        if (ArgTypesMatch(masks, params, call->args, call->argCount)) {
            EmitOpU8(cg->chunk, OP_CALL_SELF, uint32_t(count));
            return;
        }
    }
    // The typed call demands proof for every parameter: the exact count, no padding, a concrete
    // mask and an argument known to fit it. A single wildcard parameter or an argument of unknown
    // type turns the whole call into `OP_CALL`.
    bool typed = masks != nullptr && call->argCount >= 1 && !padded && call->argCount == params;
    for (int32_t i = 0; typed && i < params; i++) {
        uint32_t mask = uint32_t(masks[i]);
        if (IsWildcardMask(mask) || !ArgumentFits(call->args[i], mask)) typed = false;
    }
    // Taken after the arguments are compiled, so that only the jumps of the callee itself are sent
    // to the landing pad.
    int32_t mark = cg->state->nilChain.count;
    CompileNode(cg, callee);
    EmitOpU8(cg->chunk, typed ? OP_CALL_TYPED : OP_CALL, uint32_t(count));
    FinishNilGuard(cg, mark, count);
}

void CompileIntrinsic(Codegen* cg, AstNode* node, const Intrinsic* intrinsic) {
    const CallNode* call = &node->call;
    // The opcode consumes one operand, so a missing first argument is a compile error and no code
    // is emitted for the call.
    if (call->argCount == 0 || call->args[0] == nullptr) {
        LogError("[Compiler] '%s' expects 1 argument (line %d).\n", intrinsic->name, node->line);
        MarkCompileError();
        return;
    }
    CompileNode(cg, call->args[0]);
    // Further arguments are still evaluated, in order, for their effects.
    for (int32_t i = 1; i < call->argCount; i++) {
        // A null argument pushes nothing here, so its pop has to be skipped too, or the first
        // argument would be removed instead.
        if (call->args[i] == nullptr) continue;
        CompileNode(cg, call->args[i]);
        EmitOp(cg->chunk, OP_POP);
    }
    EmitOp(cg->chunk, intrinsic->opcode);
}

// The order of the tests is the precedence of meanings: `super`, inline expansion, intrinsic,
// method of the current instance, static method of the current class, and finally the generic
// call. Each branch that succeeds emits the complete call and returns, so moving a test changes
// which meaning a shared name gets.
void CompileIdentifierCall(Codegen* cg, AstNode* node) {
    const CallNode* call = &node->call;
    const char* name = call->callee->identifier.name;
    if (name == nullptr) {
        CompileGenericCall(cg, node);
        return;
    }
    bool thisReceiver = IsThisReceiver(cg->scope);
    // A bare `super(...)` invokes the method named "Constructor". No receiver is pushed; the
    // operands are the name constant in two bytes and the argument count in one.
    if (SameText(name, "super") && thisReceiver) {
        CompileArguments(cg, node);
        EmitOpU16(cg->chunk, OP_SUPER_INVOKE, uint32_t(NameConstant(cg->chunk, "Constructor")));
        EmitByte(cg->chunk, uint8_t(call->argCount));
        return;
    }
    // A true result from TryInlineCall means the call has been dealt with, so nothing more may be
    // emitted for it.
    if (IsTopLevelFunction(cg->state, call->target) && TryInlineCall(cg, node, call->target)) {
        return;
    }
    const Intrinsic* intrinsic = FindIntrinsic(name);
    // The table match alone is not enough, because a program may reuse an intrinsic's name for its
    // own declaration.
    if (intrinsic != nullptr && !IsUserBoundName(cg, name, node)) {
        CompileIntrinsic(cg, node, intrinsic);
        return;
    }
    // Inside an instance method, an unqualified method name is called on `this`. The second test
    // keeps out methods that are not instance methods, as the first only says that the name is a
    // method.
    if (thisReceiver && ClassifyIdentifier(cg->state, name, cg->scope, nullptr) == IDENT_METHOD &&
        IsCurrentClassInstanceMethod(cg->state, name, nullptr)) {
        CompileArguments(cg, node);
        EmitOpU16(cg->chunk, OP_THIS_INVOKE, uint32_t(NameConstant(cg->chunk, name)));
        EmitByte(cg->chunk, uint8_t(call->argCount));
        return;
    }
    const char* className = GetCurrentClassName(cg->state);
    // A local with the same name hides the method, so that case is left to the generic call.
    if (className != nullptr && !thisReceiver && IsCurrentClassMethodName(cg->state, name) &&
        FindLocal(cg->scope, name) < 0) {
        // A static method reaches its class's members through the class global.
        CompileArguments(cg, node);
        EmitOpU16(cg->chunk, OP_GET_GLOBAL, uint32_t(NameConstant(cg->chunk, className)));
        EmitOpU16(cg->chunk, OP_INVOKE_MEMBER, uint32_t(NameConstant(cg->chunk, name)));
        EmitByte(cg->chunk, uint8_t(call->argCount));
        EmitInlineCache(cg->chunk);
        return;
    }
    CompileGenericCall(cg, node);
}

// The first parameter of the module member accepts the receiver's type.
bool MethodSyntaxApplies(int module, int member, uint32_t mask) {
    // The direct form hands the receiver to the member as its first argument, so the member must
    // be a builtin with a known signature whose first parameter accepts every type bit of the
    // receiver. Otherwise the caller falls back to a normal invocation.
    const BuiltinModule* m = g_builtinModules[module];
    if (m == nullptr || member < 0 || uint64_t(member) >= m->memberCount) return false;
    const BuiltinMember* record = &m->members[member];
    if (record->type != TYPE_BUILTIN || record->signature == nullptr) return false;
    return (record->signature->args[0] & mask) == mask;
}

// CompileCall sends only callees whose name is a string literal and which neither use `?.` nor end
// such a chain, so the name is read without a check. The receiver is tried from the most specific
// form to the least: `super`, `this`, a type with a builtin module, a global, then any expression.
void CompileMemberCall(Codegen* cg, AstNode* node) {
    const CallNode* call = &node->call;
    AstNode* object = call->callee->member.object;
    const char* method = call->callee->member.name->literal.text;
    int32_t argc = call->argCount;
    bool thisReceiver = IsThisReceiver(cg->scope);
    // Neither `super` nor `this` is pushed as a value; their instructions carry only the method
    // name and the argument count.
    if (IsIdentifierNamed(object, "super") && thisReceiver) {
        CompileArguments(cg, node);
        EmitOpU16(cg->chunk, OP_SUPER_INVOKE, uint32_t(NameConstant(cg->chunk, method)));
        EmitByte(cg->chunk, uint8_t(argc));
        return;
    }
    if (IsThisNode(object) && thisReceiver) {
        CompileArguments(cg, node);
        EmitOpU16(cg->chunk, OP_THIS_INVOKE, uint32_t(NameConstant(cg->chunk, method)));
        EmitByte(cg->chunk, uint8_t(argc));
        return;
    }
    uint32_t mask = object != nullptr ? uint32_t(object->staticType) : 0;
    const MethodSyntaxModule* syntax = FindMethodSyntax(mask);
    if (syntax != nullptr && argc <= MAX_METHOD_SYNTAX_ARGS) {
        int member = FindBuiltinMember(syntax->module, method);
        // The member index is emitted as a single byte, so an index above 255 cannot use this form
        // and the call goes on to the other cases.
        if (member >= 0 && member <= 0xFF && MethodSyntaxApplies(syntax->module, member, mask)) {
            // Here the receiver is compiled before the arguments, because it is the first
            // parameter. A `?.` inside it jumps before any argument is pushed, so no landing pad
            // is needed.
            CompileNode(cg, object);
            CompileArguments(cg, node);
            // The receiver counts as an argument: `s.m(a, b)` has `argc` 2 and selects
            // `OP_CALL0_BUILTIN + 3`.
            EmitBytes(cg->chunk, uint8_t(OP_CALL0_BUILTIN + argc + 1), uint8_t(syntax->module));
            EmitByte(cg->chunk, uint8_t(member));
            return;
        }
    }
    // Aims at receivers that are plain global names. Locals, `this` and `super` are not globals,
    // and a receiver known to be an instance has its own instruction below.
    if (object != nullptr && object->type == AST_IDENTIFIER && !IsThisNode(object) &&
        !IsIdentifierNamed(object, "super") && FindLocal(cg->scope, object->identifier.name) < 0 &&
        mask != TYPE_INSTANCE) {
        IdentifierKind kind =
            ClassifyIdentifier(cg->state, object->identifier.name, cg->scope, nullptr);
        // Inside a class, a name may stand for a field or method of that class; looking it up as a
        // global would find the wrong thing or nothing.
        if (kind != IDENT_FIELD && kind != IDENT_METHOD) {
            CompileArguments(cg, node);
            // The global is named in the instruction instead of being pushed, so the operands are
            // two name constants, the argument count and the cache bytes.
            EmitOpU16(cg->chunk, OP_INVOKE_GLOBAL_CACHED,
                      uint32_t(NameConstant(cg->chunk, object->identifier.name)));
            EmitU16(cg->chunk, uint32_t(NameConstant(cg->chunk, method)));
            EmitByte(cg->chunk, uint8_t(argc));
            EmitInlineCache(cg->chunk);
            return;
        }
    }
    // From here the receiver is an arbitrary expression pushed after the arguments, so the nil
    // chain is marked in between and repaired after the call, as in CompileGenericCall.
    CompileArguments(cg, node);
    int32_t mark = cg->state->nilChain.count;
    CompileNode(cg, object);
    // The two invocations differ in length after the count: two bytes of 0xFF for
    // `OP_INVOKE_INSTANCE`, the zeroed inline cache for `OP_INVOKE_MEMBER`.
    if (mask == TYPE_INSTANCE) {
        EmitOpU16(cg->chunk, OP_INVOKE_INSTANCE, uint32_t(NameConstant(cg->chunk, method)));
        EmitByte(cg->chunk, uint8_t(argc));
        EmitBytes(cg->chunk, 0xFF, 0xFF);
    } else {
        EmitOpU16(cg->chunk, OP_INVOKE_MEMBER, uint32_t(NameConstant(cg->chunk, method)));
        EmitByte(cg->chunk, uint8_t(argc));
        EmitInlineCache(cg->chunk);
    }
    FinishNilGuard(cg, mark, argc);
}

// Splits "module.rest" in place; false without a '.'.
bool SplitPath(char* path, const char** module, const char** rest) {
    // Only the first dot splits: "a.b.c" gives "a" and "b.c", so the rest may itself be dotted.
    // Both results point into `path` and live only as long as that buffer.
    char* dot = std::strchr(path, '.');
    if (dot == nullptr) return false;
    *dot = '\0';
    *module = path;
    *rest = dot + 1;
    return true;
}

}  // namespace

// Weaker than the test for a typed call: a wildcard parameter accepts anything, while a concrete
// mask still needs an argument whose static type is known to fit. Only positions present in both
// lists are compared, so a difference in count is not reported here.
bool ArgTypesMatch(const int32_t* masks, int32_t paramCount, AstNode* const* args,
                   int32_t argCount) {
    if (masks == nullptr || paramCount == 0) return true;
    for (int32_t i = 0; i < paramCount && i < argCount; i++) {
        uint32_t mask = uint32_t(masks[i]);
        if (IsWildcardMask(mask)) continue;
        if (!ArgumentFits(args[i], mask)) return false;
    }
    return true;
}

// Rebuilds the dotted text of nested member nodes and returns 1, or returns 0 when the expression
// is not a pure chain of names.
int FlattenMemberPath(const AstNode* member, char* buffer, int size) {
    if (buffer == nullptr || size <= 0) return 0;
    buffer[0] = '\0';
    const AstNode* links[MAX_MEMBER_PATH];
    int count = 0;
    const AstNode* node = member;
    while (node != nullptr && node->type == AST_MEMBER) {
        // `links` is a fixed array, so a longer chain is refused before it could write past the
        // end.
        if (count == MAX_MEMBER_PATH) return 0;
        const AstNode* name = node->member.name;
        bool named =
            IsStringLiteralNode(name) ||
            (name != nullptr && name->type == AST_IDENTIFIER && name->identifier.name != nullptr);
        if (!named) return 0;
        links[count++] = node;
        node = node->member.object;
    }
    // The chain must start at an identifier, so something like `f().x` has no path. A bare
    // identifier has no member link and is refused too.
    if (count == 0 || node == nullptr || node->type != AST_IDENTIFIER ||
        node->identifier.name == nullptr) {
        return 0;
    }
    int used = std::snprintf(buffer, size_t(size), "%s", node->identifier.name);
    // The nodes were collected from the last name to the first, so they are written out backwards:
    // for `a.b.c` the links hold c then b, and the text grows from "a" to "a.b" to "a.b.c".
    // snprintf returns the length it wanted, which can exceed the space left; testing `used <
    // size` keeps `size - used` positive.
    for (int i = count - 1; i >= 0 && used >= 0 && used < size; i--) {
        const AstNode* name = links[i]->member.name;
        const char* text = name->type == AST_LITERAL ? name->literal.text : name->identifier.name;
        int n = std::snprintf(buffer + used, size_t(size - used), ".%s", text);
        if (n < 0) break;
        used += n;
    }
    return 1;
}

// Zero has two meanings: the callee is not a builtin member, or it is one that cannot be used and
// a compile error has been marked. Callers have to check HasCompileError before trying another
// interpretation.
int ResolveBuiltinMember(const AstNode* callee, int* moduleIndex, int* memberIndex) {
    char path[128];
    if (!FlattenMemberPath(callee, path, sizeof path)) return 0;
    const char* moduleName = nullptr;
    const char* memberName = nullptr;
    if (!SplitPath(path, &moduleName, &memberName)) return 0;
    int module = FindBuiltinModule(moduleName);
    // An unknown module name is no error, since the path may belong to a host module or a global
    // of the program.
    if (module < 0) return 0;
    int member = FindBuiltinMember(module, memberName);
    // Once the module is known, a missing member is a definite mistake, so the exported names are
    // listed and compilation is marked as failed.
    if (member < 0) {
        LogError("Built-in property '%s' not found in module '%s'. ", memberName, moduleName);
        const BuiltinModule* m = g_builtinModules[module];
        std::fputs("Members exported: ", stdout);
        for (uint64_t i = 0; m != nullptr && i < m->memberCount; i++) {
            std::printf("%s%s", i > 0 ? ", " : "", m->memberNames[i]);
        }
        std::fputc('\n', stdout);
        MarkCompileError();
        return 0;
    }
    if (member > 0xFF) {
        // The call instructions carry the member index in one byte.
        LogError(
            "[Compiler] Built-in member '%s.%s' has index %d, beyond the %d the "
            "instructions can name.\n",
            moduleName, memberName, member, 0xFF);
        MarkCompileError();
        return 0;
    }
    // The outputs are written only on success, and either pointer may be null when the caller
    // needs just the answer.
    if (moduleIndex != nullptr) *moduleIndex = module;
    if (memberIndex != nullptr) *memberIndex = member;
    return 1;
}

// Follows the same contract as ResolveBuiltinMember: an unknown module returns 0 quietly, while a
// known module without the function marks a compile error.
int ResolveHostFunction(const AstNode* callee, uint32_t* moduleHash, uint32_t* functionHash) {
    if (GetHostModuleCount() <= 0) return 0;
    char path[128];
    if (!FlattenMemberPath(callee, path, sizeof path)) return 0;
    const char* moduleName = nullptr;
    const char* functionName = nullptr;
    if (!SplitPath(path, &moduleName, &functionName)) return 0;
    const HostModule* module = FindHostModuleByName(moduleName);
    if (module == nullptr) return 0;
    int index = FindHostFunctionIndex(module, functionName);
    if (index < 0) {
        LogError("Host property '%s' not found in module '%s'. Exports: ", functionName,
                 moduleName);
        for (int i = 0; i < module->functionCount; i++) {
            std::printf("%s%s", module->functionNames[i],
                        i + 1 < module->functionCount ? ", " : "\n");
        }
        MarkCompileError();
        return 0;
    }
    // The caller gets name hashes, not table positions, and these are what is written into the
    // bytecode.
    if (moduleHash != nullptr) *moduleHash = module->nameHash;
    if (functionHash != nullptr) *functionHash = module->functionHashes[index];
    return 1;
}

// Chooses the form of a call, trying builtin members first, then host functions, then identifiers,
// members and finally any other callee. Each path that emits code leaves the arguments to its own
// branch, because the receiver's place relative to them differs.
void CompileCall(Codegen* cg, AstNode* node) {
    const CallNode* call = &node->call;
    int32_t argc = call->argCount;
    // Checked before anything is emitted, since every form below stores the count in a single byte
    // or adds it to an opcode.
    if (argc > MAX_CALL_ARGUMENTS) {
        LogError("[Compiler] Too many call arguments (%d) on line %d. Maximum is %d.\n", argc,
                 node->line, MAX_CALL_ARGUMENTS);
        MarkCompileError();
        return;
    }
    AstNode* callee = call->callee;
    if (callee == nullptr) {
        LogError("[Compiler] Internal: call without a callee on line %d.\n", node->line);
        MarkCompileError();
        return;
    }
    // A path that starts at a name the program binds locally must not be taken for a module, so
    // both module lookups are skipped for it.
    if (!IsLocallyRooted(cg->state, callee, cg->scope)) {
        int module = -1, member = -1;
        if (ResolveBuiltinMember(callee, &module, &member)) {
            // Six or more arguments have no direct opcode; the generic call pushes the member as a
            // value and passes the count as an operand.
            if (argc > MAX_DIRECT_BUILTIN_ARGS) {
                CompileGenericCall(cg, node);
                return;
            }
            CompileArguments(cg, node);
            // Two arguments select `OP_CALL0_BUILTIN + 2`, followed by one byte for the module and
            // one for the member.
            EmitBytes(cg->chunk, uint8_t(OP_CALL0_BUILTIN + argc), uint8_t(module));
            EmitByte(cg->chunk, uint8_t(member));
            return;
        }
        // The lookup may have failed with an error already reported; going on would try to compile
        // a known-bad path as something else.
        if (HasCompileError()) return;
        uint32_t moduleHash = 0, functionHash = 0;
        if (ResolveHostFunction(callee, &moduleHash, &functionHash)) {
            // Like a builtin member: more arguments than the direct forms take
            // go through the generic call of the PUSH_HOST value, not through
            // a method invocation on a global of the module's name.
            if (argc > MAX_DIRECT_BUILTIN_ARGS) {
                CompileGenericCall(cg, node);
                return;
            }
            CompileArguments(cg, node);
            EmitOp(cg->chunk, uint8_t(OP_CALL0_HOST + argc));
            EmitU32(cg->chunk, moduleHash);
            EmitU32(cg->chunk, functionHash);
            // Records on the chunk that its code contains direct host calls.
            cg->chunk->hasHostCalls = 1;
            return;
        }
        if (HasCompileError()) return;
    }
    if (callee->type == AST_IDENTIFIER) {
        CompileIdentifierCall(cg, node);
        return;
    }
    // A member that ends a `?.` chain of its own, as in `(o?.a.b)(1)`, is a
    // value like any other: the chain gives it, or nil, and that is called.
    if (callee->type == AST_MEMBER && !callee->member.safeAccess && !callee->member.chainEnd &&
        IsStringLiteralNode(callee->member.name)) {
        CompileMemberCall(cg, node);
        return;
    }
    // Takes the remaining callees: call results and other expressions, members with computed
    // names, and members that belong to a `?.` chain.
    CompileGenericCall(cg, node);
}

}  // namespace pelkor
