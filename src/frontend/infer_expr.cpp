// Type inference of expressions: one node's mask from its operands, cached in
// the node, and the lookups (symbols, class fields and methods, module member
// signatures) it shares with the checking passes.  Nothing here reports.
#include "frontend/infer_expr.h"

#include <cstring>

#include "core/hash.h"
#include "core/modules.h"
#include "frontend/analyser_scopes.h"
#include "frontend/token.h"

namespace pelkor {

namespace {

// Works out an expression's type mask by recursion over its operands. InferExprType answers from
// the node's staticType when that is set; otherwise ComputeExprType picks the rule for the node's
// kind and the result is stored in the node. The rules read the scope, class and method flags in
// the AnalyserState, so the statement walk has to set these before it asks. Inference also raises
// use and write counts on symbols, adds to written masks and marks calls, and the cache keeps a
// typed node from repeating this within one walk. Lookups return 0 for no answer, which callers
// turn into MASK_UNKNOWN or take as a cue to try the next rule.
constexpr uint32_t SCALAR_BITS = TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL;
// Two operands that each have a bit from this set give Int, as in Char - Int. For `+`, two plain
// Chars are caught earlier and give String.
constexpr uint32_t CHAR_OR_INT = TYPE_CHAR | TYPE_INT;

bool IsNamed(const AstNode* node, const char* name) {
    return node != nullptr && node->type == AST_IDENTIFIER && node->identifier.name != nullptr &&
           std::strcmp(node->identifier.name, name) == 0;
}

bool IsThis(const AstNode* node) {
    return node != nullptr && (node->type == AST_THIS || IsNamed(node, "this"));
}

// Null means the member name is computed or has no text, and callers then give up looking the
// member up.
const char* StringLiteralText(const AstNode* node) {
    if (node == nullptr || node->type != AST_LITERAL || node->literal.kind != LIT_STRING)
        return nullptr;
    return node->literal.text;
}

bool InInstanceMethod(const AnalyserState* state) {
    return state->inClass && !state->inStaticMethod;
}

uint32_t OrMasks(uint32_t a, uint32_t b) { return a | b; }

uint32_t InferUnary(AnalyserState* state, AstNode* node) {
    uint32_t m = InferExprType(state, node->unary.operand);
    switch (node->unary.op) {
        case TOK_MINUS:
            // A mask that is exactly Int or Float keeps its type. Char, or a union such as
            // Int|Float, becomes the general TYPE_NUMBER.
            if (m == TYPE_FLOAT || m == TYPE_INT) return m;
            if (m == MASK_UNKNOWN || m == TYPE_ANY) return MASK_UNKNOWN;
            return TYPE_NUMBER;
        case TOK_NOT:
            return TYPE_BOOL;
        case TOK_TILDE:
            return TYPE_INT;
        case TOK_INC:
        case TOK_DEC: {
            uint32_t result;
            if (m == TYPE_CHAR || m == TYPE_INT) {
                result = TYPE_INT;
            } else if (m == TYPE_FLOAT) {
                result = TYPE_FLOAT;
            } else if (m == MASK_UNKNOWN || m == TYPE_ANY) {
                result = MASK_UNKNOWN;
            } else {
                result = TYPE_NUMBER;
            }
            // `x++` writes as well as reads, so the result joins the symbol's written mask, where
            // later rounds find it; currentMask is left alone. An operand that is not a plain
            // identifier has no symbol and records nothing.
            AnalysisSymbol* s = IdentifierSymbol(state, node->unary.operand);
            if (s != nullptr) {
                s->writeCount++;
                s->writtenMask |= result;
            }
            return result;
        }
        default:
            return MASK_UNKNOWN;
    }
}

uint32_t InferBinary(AnalyserState* state, AstNode* node) {
    // Both operands are inferred before the operator is looked at, so a comparison, which is Bool
    // whatever they are, still counts the uses and writes inside them.
    uint32_t l = InferExprType(state, node->binary.left);
    uint32_t r = InferExprType(state, node->binary.right);
    switch (node->binary.op) {
        case TOK_EQ:
        case TOK_NE:
        case TOK_LT:
        case TOK_GT:
        case TOK_LE:
        case TOK_GE:
        case TOK_IS:
            return TYPE_BOOL;
        // `a || b` is true or b, `a && b` false or b: Bool alone would
        // refuse `let s = a || "text"` where a string is wanted.
        case TOK_AND:
        case TOK_OR:
            return OrMasks(TYPE_BOOL, r);
        case TOK_PLUS:
            return PlusResultType(l, r);
        case TOK_MINUS:
        case TOK_STAR:
        case TOK_SLASH:
        case TOK_PERCENT:
        case TOK_POWER:
            return ArithResultType(l, r);
        case TOK_CARET:
        case TOK_PIPE:
        case TOK_AMP:
        case TOK_SHL:
        case TOK_SHR:
        case TOK_USHR:
            return TYPE_INT;
        case TOK_COALESCE:
            return OrMasks(l, r);
        default:
            return MASK_UNKNOWN;
    }
}

// In staticType 0 means not yet inferred, so a stored 0 would be computed again on the next
// request. Unknown is an answer that stays cached.
uint32_t NonZeroOrUnknown(uint32_t mask) { return mask != 0 ? mask : MASK_UNKNOWN; }

uint32_t InferIdentifier(AnalyserState* state, AstNode* node) {
    const char* name = node->identifier.name;
    if (name != nullptr && std::strcmp(name, "this") == 0)
        return InInstanceMethod(state) ? TYPE_INSTANCE : MASK_UNKNOWN;
    if (name != nullptr && std::strcmp(name, "super") == 0)
        return InInstanceMethod(state) ? TYPE_FUNCTION : MASK_UNKNOWN;
    // A symbol visible from the current scope is tried before a field of the current class, so a
    // local variable hides a field of the same name.
    AnalysisSymbol* s = IdentifierSymbol(state, node);
    if (s != nullptr) {
        s->useCount++;
        if ((s->declaredMask & ~MASK_UNKNOWN) != 0) return s->declaredMask;
        // currentMask is the type at this point of the walk. With `let x = 1` and a later `x =
        // "a"` in a loop, a read before that write sees Int in the early rounds and Int|String
        // once readWritten is set, because priorWritten holds both. A mask of 0 is not widened and
        // becomes unknown.
        uint32_t mask = s->currentMask;
        // A later round reads every mask the symbol was given in the round before.
        if (state->readWritten && mask != 0) mask |= s->priorWritten;
        return NonZeroOrUnknown(mask);
    }
    if (InInstanceMethod(state)) return NonZeroOrUnknown(ClassFieldType(state->currentClass, name));
    return MASK_UNKNOWN;
}

uint32_t InferMember(AnalyserState* state, AstNode* node) {
    const char* name = StringLiteralText(node->member.name);
    if (name != nullptr && IsThis(node->member.object) && InInstanceMethod(state))
        return NonZeroOrUnknown(ClassFieldType(state->currentClass, name));
    return MASK_UNKNOWN;
}

uint32_t InferIndex(AnalyserState* state, AstNode* node) {
    uint32_t object = InferExprType(state, node->index.object);
    // The index does not affect the result; it is inferred for its effects on symbols and to cache
    // its own type.
    InferExprType(state, node->index.index);
    if (object == TYPE_ANY || object == 0 || (object & MASK_UNKNOWN) != 0) return MASK_UNKNOWN;
    if (object == TYPE_STRING) return TYPE_CHAR;
    // Element kinds share the mask with the array bit: TYPE_ARRAY | TYPE_INT gives Int, while a
    // bare TYPE_ARRAY leaves 0 and becomes unknown.
    if (object & TYPE_ARRAY) return NonZeroOrUnknown(object & 0xFFFF & ~uint32_t(TYPE_ARRAY));
    if ((object & ~uint32_t(PARAM_OPTIONAL)) == TYPE_BLOCK) return TYPE_INT;
    return MASK_UNKNOWN;
}

// `this.name(...)` inside an instance method: the method's result, or 0 to go on.
uint32_t InferOwnMethodCall(AnalyserState* state, const AstNode* callee) {
    if (!InInstanceMethod(state) || state->currentClass == nullptr ||
        state->currentClass->type != AST_CLASS || !IsThis(callee->member.object)) {
        return 0;
    }
    const char* name = StringLiteralText(callee->member.name);
    const ClassInfo* row = FindClassRowByNode(state, state->currentClass);
    AstNode* method = name != nullptr && row != nullptr ? FindClassMethod(row, name) : nullptr;
    if (method == nullptr) return 0;
    if (method->function.isAsync) return TYPE_FIBER;
    // The return type is read as it stands in this round, declared or inferred so far, so the same
    // call can gain a type in a later one.
    uint32_t result = uint32_t(method->function.returnType);
    return result == 0 || result == TYPE_ANY ? 0 : result;
}

// The element kinds `Array.Create(n, Type.X)` gives.
uint32_t TypedArrayResult(const AnalyserState* state, const AstNode* call) {
    if (call->call.argCount < 2) return 0;
    const AstNode* kind = call->call.args[1];
    // The argument is matched by shape, a member access on the identifier `Type`. If the program
    // declares its own `Type`, the call keeps the general result of its signature.
    if (kind == nullptr || kind->type != AST_MEMBER || !IsNamed(kind->member.object, "Type") ||
        IsProgramSymbol(state, "Type")) {
        return 0;
    }
    const char* name = StringLiteralText(kind->member.name);
    if (name == nullptr) return 0;
    // The masks share the bit 0x40 and add one bit each: 0x48 is 0x40|0x08, 0xC0 is 0x40|0x80.
    // They are written as numbers, so they have to follow by hand if the type bits are ever
    // renumbered.
    static constexpr struct {
        const char* name;
        uint32_t mask;
    } KINDS[] = {{"Int", 0x48}, {"Float", 0x44}, {"Char", 0x42}, {"Bool", 0xC0}, {"String", 0x50}};
    for (const auto& k : KINDS)
        if (std::strcmp(name, k.name) == 0) return k.mask;
    return 0;
}

uint32_t InferModuleCall(AnalyserState* state, AstNode* call) {
    const AstNode* callee = call->call.callee;
    const AstNode* object = callee->member.object;
    const char* member = StringLiteralText(callee->member.name);
    // A program symbol hides a module of the same name. The 0 says this is not a module call,
    // while MASK_UNKNOWN below means no signature was found; InferCall maps both to unknown.
    if (object == nullptr || object->type != AST_IDENTIFIER || member == nullptr ||
        IsProgramSymbol(state, object->identifier.name)) {
        return 0;
    }
    MemberSignature sig;
    if (!LookupMemberSignature(object->identifier.name, member, &sig)) return MASK_UNKNOWN;
    if (sig.flags & MEMBER_PURE) call->call.isPure = 1;
    // The mark needs one to six parameters, optional ones included, all exactly TYPE_NUMBER. A
    // member without required parameters has null params and is not marked, and the 64 added for a
    // variadic member puts it over the limit.
    if (sig.maximum >= 1 && sig.maximum <= 6 && sig.params != nullptr) {
        bool numeric = true;
        for (int32_t i = 0; i < sig.maximum; i++) numeric = numeric && sig.params[i] == TYPE_NUMBER;
        if (numeric) call->call.numericBuiltin = 1;
    }
    if (std::strcmp(object->identifier.name, "Array") == 0 && std::strcmp(member, "Create") == 0) {
        uint32_t typed = TypedArrayResult(state, call);
        if (typed != 0) return typed;
    }
    return NonZeroOrUnknown(sig.result);
}

uint32_t InferNamedCall(AnalyserState* state, AstNode* call) {
    AnalysisSymbol* s = IdentifierSymbol(state, call->call.callee);
    if (s == nullptr) return MASK_UNKNOWN;
    // Dropped before the symbol's kind is looked at, so a call bound to a function in one walk
    // does not keep that target when its name now resolves to another kind of symbol.
    call->call.target = nullptr;
    if (s->kind == SYM_BUILTIN_FUNCTION) return NonZeroOrUnknown(s->resultMask);
    if (s->kind == SYM_FUNCTION && s->node != nullptr && s->node->type == AST_FUNCTION) {
        call->call.target = s->node;
        if (s->node->function.isAsync) return TYPE_FIBER;
        return NonZeroOrUnknown(uint32_t(s->node->function.returnType));
    }
    return MASK_UNKNOWN;
}

uint32_t InferCall(AnalyserState* state, AstNode* node) {
    AstNode* callee = node->call.callee;
    if (callee == nullptr) return MASK_UNKNOWN;
    if (callee->type == AST_MEMBER) {
        uint32_t own = InferOwnMethodCall(state, callee);
        if (own != 0) return own;
        uint32_t module = InferModuleCall(state, node);
        return module != 0 ? module : MASK_UNKNOWN;
    }
    if (callee->type == AST_IDENTIFIER) return InferNamedCall(state, node);
    return MASK_UNKNOWN;
}

// Applies the rule for one node kind and leaves caching to InferExprType. Function, object, array
// and `new` nodes answer without visiting their children, which the statement walk handles
// separately.
uint32_t ComputeExprType(AnalyserState* state, AstNode* node) {
    switch (node->type) {
        case AST_FUNCTION:
            return TYPE_FUNCTION;
        case AST_BINARY:
            return InferBinary(state, node);
        case AST_UNARY:
            return InferUnary(state, node);
        case AST_LITERAL:
            return InferLiteralType(node);
        case AST_OBJECT:
            return TYPE_OBJECT;
        case AST_ARRAY:
            return TYPE_ARRAY;
        case AST_IDENTIFIER:
            return InferIdentifier(state, node);
        case AST_THIS:
            return InInstanceMethod(state) ? TYPE_INSTANCE : MASK_UNKNOWN;
        case AST_CALL:
            return InferCall(state, node);
        case AST_MEMBER:
            return InferMember(state, node);
        case AST_INDEX:
            return InferIndex(state, node);
        case AST_CAST:
            InferExprType(state, node->cast.operand);
            return uint32_t(node->cast.targetType);
        case AST_TERNARY:
            InferExprType(state, node->ternary.condition);
            return OrMasks(InferExprType(state, node->ternary.thenValue),
                           InferExprType(state, node->ternary.elseValue));
        case AST_NEW:
            return TYPE_INSTANCE;
        default:
            return MASK_UNKNOWN;
    }
}

}  // namespace

uint32_t InferExprType(AnalyserState* state, AstNode* node) {
    if (node == nullptr) return MASK_UNKNOWN;
    // A stored type stands even if the symbol's masks have changed since, so it reflects the point
    // at which the walk reached the node. ClearInferredTypes has to reset it to 0 before another
    // round can give a different answer.
    if (node->staticType != 0) return uint32_t(node->staticType);
    uint32_t mask = ComputeExprType(state, node);
    node->staticType = int32_t(mask);
    return mask;
}

uint32_t InferLiteralType(const AstNode* node) {
    switch (node->literal.kind) {
        case LIT_NIL:
            return TYPE_NIL;
        case LIT_STRING:
            return TYPE_STRING;
        case LIT_INT:
            return TYPE_INT;
        case LIT_FLOAT:
            return TYPE_FLOAT;
        case LIT_CHAR:
            return TYPE_CHAR;
        case LIT_BOOL:
            return TYPE_BOOL;
        default:
            return MASK_UNKNOWN;
    }
}

uint32_t PlusResultType(uint32_t a, uint32_t b) {
    if (b == TYPE_ANY || (a & MASK_UNKNOWN) || (b & MASK_UNKNOWN)) return MASK_UNKNOWN;
    uint32_t a1 = a & ~uint32_t(PARAM_OPTIONAL);
    uint32_t b1 = b & ~uint32_t(PARAM_OPTIONAL);
    // This has to come before the scalar rules, where Char with Char would give Int.
    if (a1 == TYPE_CHAR && b1 == TYPE_CHAR) return TYPE_STRING;
    uint32_t plain = SCALAR_BITS | PARAM_OPTIONAL;
    if ((a & ~plain) != 0 || (b & ~plain) != 0) {
        // Two arrays with the same mask keep their element kind. An array plus anything else is a
        // bare array, which promises nothing about its elements.
        if (a & TYPE_ARRAY) return a1 == b1 ? a1 : TYPE_ARRAY;
        if (a1 == TYPE_OBJECT && b1 == TYPE_OBJECT) return TYPE_OBJECT;
        // Int|String plus Int may add or join text, so the result is unknown. An array mask also
        // carries scalar bits, for its elements, hence the TYPE_ARRAY test on b: Int plus an Int
        // array goes on to String.
        bool bothScalar = (a & SCALAR_BITS) && (b & SCALAR_BITS) && !(b & TYPE_ARRAY);
        bool bothObject = (a & TYPE_OBJECT) && (b & TYPE_OBJECT);
        if (bothScalar || bothObject) return MASK_UNKNOWN;
        return TYPE_STRING;
    }
    // From here on both sides are scalars: a Float bit on either side gives Float, Int with Char
    // gives Int, and Bool with Int gives TYPE_NUMBER.
    if ((a & TYPE_FLOAT) || (b & TYPE_FLOAT)) return TYPE_FLOAT;
    if ((a & CHAR_OR_INT) && (b & CHAR_OR_INT)) return TYPE_INT;
    return TYPE_NUMBER;
}

uint32_t ArithResultType(uint32_t a, uint32_t b) {
    if (a == TYPE_ANY || b == TYPE_ANY || a == MASK_UNKNOWN || b == MASK_UNKNOWN)
        return MASK_UNKNOWN;
    if ((a & TYPE_FLOAT) || (b & TYPE_FLOAT)) return TYPE_FLOAT;
    if ((a & CHAR_OR_INT) && (b & CHAR_OR_INT)) return TYPE_INT;
    return TYPE_NUMBER;
}

uint32_t AssignResultType(int32_t op, uint32_t target, uint32_t value) {
    switch (op) {
        case TOK_ASSIGN:
            return value;
        case TOK_COALESCE_ASSIGN:
            // The old value may stay or be replaced, so both are kept: Nil|Int with String gives
            // Nil|Int|String.
            return target | value;
        case TOK_PLUS_ASSIGN:
            return PlusResultType(target, value);
        default:
            return ArithResultType(target, value);
    }
}

AstNode* NewExprClass(const AnalyserState* state, const AstNode* node) {
    if (node == nullptr || node->type != AST_NEW) return nullptr;
    const AstNode* cls = node->newExpr.classExpr;
    if (cls == nullptr || cls->type != AST_IDENTIFIER) return nullptr;
    const ClassInfo* row = FindClassRowByName(state, cls->identifier.name);
    if (row == nullptr) return nullptr;
    // The name must still mean that class in the current scope. A symbol with the same name but
    // another node hides the class and gives null; with no symbol at all the row is accepted.
    const AnalysisSymbol* s = LookupSymbol(state->currentScope, cls->identifier.name);
    if (s != nullptr && s->node != row->node) return nullptr;
    return row->node;
}

uint32_t ClassFieldType(const AstNode* classNode, const char* name) {
    if (classNode == nullptr || classNode->type != AST_CLASS || name == nullptr) return 0;
    const ClassNode& c = classNode->classDecl;
    for (int32_t i = 0; i < c.fieldCount; i++) {
        const AstNode* f = c.fields[i];
        if (f == nullptr || f->type != AST_VAR || f->var.name == nullptr ||
            std::strcmp(f->var.name, name) != 0) {
            continue;
        }
        // A declared type wins. Otherwise the answer is what InferDeclaration left in the field
        // node, so fields have to be walked before the methods that read them; between a clear and
        // that walk it is 0.
        if (f->var.declaredType != 0) return uint32_t(f->var.declaredType);
        uint32_t inferred = uint32_t(f->staticType);
        // Nil alone says nothing about what the field will hold once it is assigned, so it is
        // reported as unknown.
        return inferred == TYPE_NIL ? MASK_UNKNOWN : inferred;
    }
    return 0;
}

AstNode* FindClassMethod(const ClassInfo* row, const char* name) {
    if (row == nullptr || name == nullptr) return nullptr;
    for (int32_t i = 0; i < row->methodCount; i++) {
        AstNode* m = row->methods[i];
        if (m->function.name != nullptr && std::strcmp(m->function.name, name) == 0) return m;
    }
    return nullptr;
}

AnalysisSymbol* IdentifierSymbol(const AnalyserState* state, AstNode* node) {
    if (node == nullptr || node->type != AST_IDENTIFIER || node->identifier.name == nullptr)
        return nullptr;
    const char* name = node->identifier.name;
    if (std::strcmp(name, "this") == 0 || std::strcmp(name, "super") == 0) return nullptr;
    // The hash is kept in the node, which is why the node is not const. 0 marks it as missing, so
    // a name that hashes to 0 is simply hashed again each time.
    if (node->identifier.nameHash == 0) node->identifier.nameHash = HashName(name);
    return LookupSymbolHash(state->currentScope, node->identifier.nameHash);
}

bool IsProgramSymbol(const AnalyserState* state, const char* name) {
    const AnalysisSymbol* s = LookupSymbol(state->currentScope, name);
    // Relies on the order of the symbol kinds: a new program kind has to be placed at or below
    // LAST_PROGRAM_SYMBOL_KIND. A name that is not found gives false as well.
    return s != nullptr && s->kind <= LAST_PROGRAM_SYMBOL_KIND;
}

bool LookupMemberSignature(const char* module, const char* member, MemberSignature* out) {
    if (module == nullptr || member == nullptr) return false;
    const BuiltinMember* record = nullptr;
    int id = FindBuiltinModule(module);
    // A builtin module hides a host module of the same name even when it lacks the member; the
    // host module is then not searched.
    if (id >= 0) {
        int index = FindBuiltinMember(id, member);
        if (index >= 0) record = &g_builtinModules[id]->members[index];
    } else if (HostModule* host = FindHostModuleByName(module)) {
        int index = FindHostFunctionIndex(host, member);
        if (index >= 0) record = &host->functions[index];
    }
    // `out` is written after this test, so on false it keeps its old content.
    if (record == nullptr || record->type != TYPE_BUILTIN) return false;
    const BuiltinSignature* sig = record->signature;
    out->flags = record->flags;
    out->result = sig != nullptr ? sig->result : 0;
    out->required = record->required;
    out->maximum = int32_t(record->required) + int32_t(record->optional);
    // A member with optional parameters alone gets null params although its maximum is above 0, so
    // callers have to test the pointer before indexing.
    out->params = sig != nullptr && record->required > 0 ? sig->args : nullptr;
    return true;
}

}  // namespace pelkor
