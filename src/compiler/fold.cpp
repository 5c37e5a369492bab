// Constant folding and propagation: operators on literals, algebraic
// identities, named constants (top-level, class-level and, with optimisation
// on, local), enums as constant objects, small membership tests, switches and
// ternaries with literal subjects, and the static types of numeric
// expressions.  The literal helpers shared with the other tree passes are at
// the top.
#include "compiler/fold.h"

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "bytecode/chunk.h"
#include "compiler/compile.h"
#include "compiler/raise_free.h"
#include "core/hash.h"
#include "core/log.h"
#include "core/sysmem.h"
#include "core/value.h"
#include "frontend/literal.h"
#include "frontend/token.h"

namespace pelkor {

// ---- literal helpers ----

namespace {

bool IsLiteral(const AstNode* n) { return n != nullptr && n->type == AST_LITERAL; }
bool IsLiteralKind(const AstNode* n, int32_t kind) {
    return IsLiteral(n) && n->literal.kind == kind;
}
bool IsNumericLiteral(const AstNode* n) {
    return IsLiteral(n) && (n->literal.kind == LIT_INT || n->literal.kind == LIT_FLOAT ||
                            n->literal.kind == LIT_BOOL);
}
bool SameText(const char* a, const char* b) {
    return a != nullptr && b != nullptr && std::strcmp(a, b) == 0;
}
uint32_t MaskOf(const AstNode* n) { return uint32_t(n->staticType) & ~uint32_t(PARAM_OPTIONAL); }
constexpr uint32_t NUMERIC_BITS = TYPE_CHAR | TYPE_FLOAT | TYPE_INT | TYPE_BOOL;
// Non-zero and within the numeric bits.
bool NumericMask(const AstNode* n) {
    // A mask of zero, with no type bit at all, is refused, as is a mask that allows even one
    // non-numeric kind.
    uint32_t m = MaskOf(n);
    return m != 0 && (m & ~NUMERIC_BITS) == 0;
}
// Exactly Int or exactly Float.
bool NumericTyped(const AstNode* n) {
    return uint32_t(n->staticType) == TYPE_INT || uint32_t(n->staticType) == TYPE_FLOAT;
}

AstNode* NewLiteral(int32_t kind, const char* text, int32_t type) {
    AstNode* n = NewAstNode(AST_LITERAL);
    if (n == nullptr) return nullptr;
    n->literal.kind = kind;
    n->literal.text = DupCString(text);
    n->staticType = type;
    return n;
}

}  // namespace

bool LiteralTruthiness(const AstNode* node, bool* truth) {
    // The range test relies on the literal kinds being numbered with nil first and bool last. A
    // false return means the value is unknown here, and then *truth is not written.
    if (!IsLiteral(node) || node->literal.kind < LIT_NIL || node->literal.kind > LIT_BOOL)
        return false;
    const char* text = node->literal.text;
    if (node->literal.kind == LIT_NIL || text == nullptr) {
        *truth = false;
        return true;
    }
    switch (node->literal.kind) {
        case LIT_INT: {
            int64_t v = 0;
            *truth = ParseIntLiteral(text, &v) && v != 0;
            break;
        }
        case LIT_FLOAT: {
            double d = ParseFloatLiteral(text);
            *truth = d != 0.0 || std::isnan(d);
            break;
        }
        case LIT_BOOL:
            *truth = std::strcmp(text, "true") == 0;
            break;
        // Strings and chars: only the empty text is false, so "0" and "false" are true.
        default:
            *truth = text[0] != '\0';
            break;
    }
    return true;
}

namespace {

// Stricter than the negation of a zero test: an integer whose text does not parse is not taken as
// non-zero, so a division by it still counts as one that may fail.
bool IsNonZeroLiteral(const AstNode* n) {
    if (!IsLiteral(n) || n->literal.text == nullptr) return false;
    switch (n->literal.kind) {
        case LIT_BOOL:
            return std::strcmp(n->literal.text, "true") == 0;
        case LIT_INT: {
            int64_t v = 0;
            return ParseIntLiteral(n->literal.text, &v) && v != 0;
        }
        case LIT_FLOAT:
            return ParseFloatLiteral(n->literal.text) != 0.0;
        default:
            return false;
    }
}

}  // namespace

// True when the expression can be dropped or evaluated twice without a side effect. ApplyIdentity
// relies on this for x * 0 and for x to the power 2. Calls, assignments, member accesses and
// whatever else is not listed give false.
bool IsPureSimpleExpr(const AstNode* n) {
    if (n == nullptr) return false;
    switch (n->type) {
        case AST_LITERAL:
        case AST_IDENTIFIER:
            return true;
        case AST_UNARY:
            return n->unary.op != TOK_INC && n->unary.op != TOK_DEC &&
                   IsPureSimpleExpr(n->unary.operand);
        case AST_TERNARY:
            return IsPureSimpleExpr(n->ternary.condition) &&
                   IsPureSimpleExpr(n->ternary.thenValue) && IsPureSimpleExpr(n->ternary.elseValue);
        case AST_BINARY:
            // A zero divisor may raise, so a division or remainder passes only with a divisor
            // known to be non-zero: a / 2 passes, a / b does not.
            if ((n->binary.op == TOK_SLASH || n->binary.op == TOK_PERCENT) &&
                !IsNonZeroLiteral(n->binary.right))
                return false;
            return IsPureSimpleExpr(n->binary.left) && IsPureSimpleExpr(n->binary.right);
        default:
            return false;
    }
}

// Tests the sign bit alone, so it holds for -1.5 as well as for -0.0. It says negative zero only
// together with IsZeroLiteral, which is how ApplyIdentity uses it.
bool IsNegativeZeroLiteral(const AstNode* n) {
    return IsLiteralKind(n, LIT_FLOAT) &&
           std::signbit(ParseFloatLiteral(n->literal.text != nullptr ? n->literal.text : ""));
}

bool IsZeroLiteral(const AstNode* n) {
    if (!IsLiteral(n)) return false;
    const char* text = n->literal.text != nullptr ? n->literal.text : "";
    switch (n->literal.kind) {
        case LIT_BOOL:
            return std::strcmp(text, "true") != 0;
        case LIT_FLOAT:
            return ParseFloatLiteral(text) == 0.0;
        case LIT_INT: {
            int64_t v = 0;
            return !ParseIntLiteral(text, &v) || v == 0;
        }
        default:
            return false;
    }
}

// Zero stands both for the value 0 and for a text that gives no integer, so a caller that must
// tell them apart has to parse the text itself first, as FoldNumericLiterals does.
int64_t LiteralAsInt(const AstNode* n) {
    if (!IsLiteral(n) || n->literal.text == nullptr) return 0;
    if (n->literal.kind == LIT_BOOL) return std::strcmp(n->literal.text, "true") == 0 ? 1 : 0;
    int64_t v = 0;
    return ParseIntLiteral(n->literal.text, &v) ? v : 0;
}

int64_t IntPow(int64_t base, int64_t exponent) {
    // A negative exponent gives the reciprocal cut toward zero: 2 to the -1 is 0, while 1 stays 1
    // and -1 gives -1 for odd and 1 for even exponents.
    if (exponent < 0) {
        if (base == 1) return 1;
        if (base == -1) return (exponent & 1) ? -1 : 1;
        return 0;
    }
    // Square and multiply on unsigned values, so an overflow wraps modulo 2^64 where signed
    // arithmetic would be undefined. For 3 to the 5 (binary 101) result takes 3, b goes to 9 and
    // 81, and the last bit gives 3 * 81 = 243.
    uint64_t result = 1, b = uint64_t(base);
    uint64_t e = uint64_t(exponent);
    while (e != 0) {
        if (e & 1) result *= b;
        b *= b;
        e >>= 1;
    }
    return int64_t(result);
}

AstNode* NewIntLiteral(int64_t value) {
    char text[32];
    std::snprintf(text, sizeof text, "%lld", static_cast<long long>(value));
    return NewLiteral(LIT_INT, text, TYPE_INT);
}

AstNode* NewBoolLiteral(bool value) {
    return NewLiteral(LIT_BOOL, value ? "true" : "false", TYPE_BOOL);
}

AstNode* NewFloatLiteral(double value) {
    char text[40];
    // 17 significant digits bring back the same double when the text is read. 2.0 prints as 2 with
    // no point, so the literal kind and not the text tells that it is a float.
    std::snprintf(text, sizeof text, "%.17g", value);
    return NewLiteral(LIT_FLOAT, text, TYPE_FLOAT);
}

bool NumericLiteralAsDouble(const AstNode* n, double* value) {
    if (!IsNumericLiteral(n)) return false;
    const char* text = n->literal.text != nullptr ? n->literal.text : "";
    switch (n->literal.kind) {
        case LIT_BOOL:
            *value = std::strcmp(text, "true") == 0 ? 1.0 : 0.0;
            return true;
        case LIT_INT: {
            int64_t v = 0;
            if (ParseIntLiteral(text, &v)) {
                *value = double(v);
                return true;
            }
            *value = ParseFloatLiteral(text);
            return true;
        }
        default:
            *value = ParseFloatLiteral(text);
            return true;
    }
}

// ---- the folding context ----

namespace {

struct NamedNode {
    uint64_t hash;
    AstNode* node;  // owned by the context's clone list
};
using NodeMap = std::vector<NamedNode>;

struct NameEntry {
    // A copy: a folded switch frees the cases it drops, and with them the
    // declarations whose names were pushed before the fold.
    std::string name;
    AstNode* literal;  // null: a shadowing marker
};

// State of one FoldConstants run. Literals kept in the maps and in names are clones held by owned,
// so they outlive the declarations they came from; names works as a stack that functions, classes
// and blocks cut back to its former length when they end.
struct FoldContext {
    NodeMap globals;
    NodeMap objects;
    // Null outside a class; otherwise it points to a map on the stack of the running FoldClass.
    NodeMap* classMap;
    std::vector<AstNode*> owned;
    // Zero outside functions; global and class constants are recorded only then, local ones only
    // above zero.
    int32_t functionDepth;
    // Index in names of the first entry that belongs to the current function.
    size_t scopeStart;
    bool optimise;
    std::vector<NameEntry> names;
};

AstNode* FindInMap(const NodeMap& map, uint64_t hash) {
    for (const NamedNode& e : map)
        if (e.hash == hash) return e.node;
    return nullptr;
}

AstNode* Own(FoldContext& c, const AstNode* node) {
    AstNode* copy = CloneAst(node);
    // A failed clone gives null, and a null literal in names acts as a marker, so the name is then
    // simply not replaced.
    if (copy != nullptr) c.owned.push_back(copy);
    return copy;
}

void PushMarker(FoldContext& c, const char* name) {
    // The marker makes LookupName stop with a null literal, so a local x hides a global constant x
    // although its value is unknown. Empty and null names are skipped.
    if (name != nullptr && name[0] != '\0') c.names.push_back({name, nullptr});
}

// Every name declared anywhere below node.
void PushDeclaredNames(FoldContext& c, AstNode* node) {
    if (node == nullptr) return;
    switch (node->type) {
        case AST_FUNCTION:
            for (int32_t i = 0; i < node->function.paramCount; i++)
                PushMarker(c, node->function.paramNames[i]);
            break;
        case AST_VAR:
            PushMarker(c, node->var.name);
            break;
        case AST_CONST:
            PushMarker(c, node->constDecl.name);
            break;
        case AST_ITER:
            PushMarker(c, node->iter.variable);
            break;
        case AST_FOREACH:
            PushMarker(c, node->foreach.firstVar);
            PushMarker(c, node->foreach.secondVar);
            break;
        case AST_TRY:
            PushMarker(c, node->tryStmt.catchVar);
            break;
        default:
            break;
    }
    // The walk enters nested functions as well and adds one marker per declaration, duplicates
    // included; RecordLocalConstant depends on those counts.
    ForEachAstChild(
        node,
        [](AstNode* child, void* cx) { PushDeclaredNames(*static_cast<FoldContext*>(cx), child); },
        &c);
}

// found: the name list, the class map or the global map knows the name;
// the literal is null for a shadowing marker.
const AstNode* LookupName(const FoldContext& c, const char* name, bool* found) {
    *found = false;
    // Searched from the back so that the latest entry wins. A marker ends the search too, before
    // the class and global maps are tried.
    for (size_t i = c.names.size(); i-- > 0;) {
        if (SameText(c.names[i].name.c_str(), name)) {
            *found = true;
            return c.names[i].literal;
        }
    }
    uint64_t hash = HashName(name);
    if (c.classMap != nullptr) {
        if (AstNode* n = FindInMap(*c.classMap, hash)) {
            *found = true;
            return n;
        }
    }
    if (AstNode* n = FindInMap(c.globals, hash)) {
        *found = true;
        return n;
    }
    return nullptr;
}

bool InNameList(const FoldContext& c, const char* name) {
    for (const NameEntry& e : c.names)
        if (SameText(e.name.c_str(), name)) return true;
    return false;
}

void RecordLocalConstant(FoldContext& c, const char* name, const AstNode* init) {
    if (!c.optimise || c.functionDepth <= 0 || !IsLiteral(init) || init->literal.kind == LIT_STRING)
        return;
    if (name == nullptr) return;
    // Counts the markers set by PushDeclaredNames for this function. One means a single
    // declaration, so the value cannot belong to another variable of that name; with a const k in
    // one block and a var k in another the count is 2 and nothing is recorded.
    int occurrences = 0;
    for (size_t i = c.scopeStart; i < c.names.size(); i++)
        if (SameText(c.names[i].name.c_str(), name)) occurrences++;
    if (occurrences != 1) return;
    // Lands above the marker of the same name, so later lookups find the literal until FoldBlock
    // cuts the list back at the end of the block.
    c.names.push_back({name, Own(c, init)});
}

void RecordGlobalConstant(FoldContext& c, AstNode* decl) {
    if (c.functionDepth != 0 || decl->constDecl.name == nullptr) return;
    AstNode* init = decl->constDecl.initializer;
    uint64_t hash = HashName(decl->constDecl.name);
    if (IsLiteral(init)) {
        // Inside a class the constant goes into the class map, which is searched before the
        // globals and vanishes with the class. The first record of a name stays.
        NodeMap& map = c.classMap != nullptr ? *c.classMap : c.globals;
        if (FindInMap(map, hash) == nullptr) map.push_back({hash, Own(c, init)});
        return;
    }
    if (init == nullptr || init->type != AST_OBJECT || c.classMap != nullptr) return;
    // One keyless entry or one value that is not a literal keeps the whole object out, so
    // FoldMember can copy the value of any entry it finds.
    for (int32_t i = 0; i < init->object.count; i++) {
        const ObjectEntry& e = init->object.entries[i];
        if (e.key == nullptr || !IsLiteral(e.value)) return;
    }
    if (FindInMap(c.objects, hash) == nullptr) c.objects.push_back({hash, Own(c, init)});
}

void PromoteIntLiteralToFloat(int32_t declaredType, AstNode* init) {
    // The declared type must be exactly Float. For a Float declared with 3 the text stays 3 while
    // the kind and the static type become float, so the value is no longer taken for an integer.
    if (declaredType != int32_t(TYPE_FLOAT) || !IsLiteralKind(init, LIT_INT)) return;
    int64_t v = 0;
    double d =
        ParseIntLiteral(init->literal.text, &v) ? double(v) : ParseFloatLiteral(init->literal.text);
    char text[40];
    std::snprintf(text, sizeof text, "%.17g", d);
    std::free(init->literal.text);
    init->literal.text = DupCString(text);
    init->literal.kind = LIT_FLOAT;
    init->staticType = TYPE_FLOAT;
}

AstNode* FoldNode(FoldContext& c, AstNode* node, int depth);

struct ChildWalk {
    FoldContext* context;
    int depth;
};

void FoldChildren(FoldContext& c, AstNode* node, int depth) {
    if (node == nullptr) return;
    ChildWalk walk = {&c, depth + 1};
    // The slot is written back because FoldNode may free the child and return another node; the
    // old pointer must not be used afterwards. The node itself is not put through the second phase
    // here.
    ForEachAstChildSlot(
        node,
        [](AstNode** slot, void* cx) {
            auto* w = static_cast<ChildWalk*>(cx);
            *slot = FoldNode(*w->context, *slot, w->depth);
        },
        &walk);
}

// Replaces node by what (already detached from it); node is freed.
AstNode* Replace(AstNode* node, AstNode* what) {
    if (what == nullptr) return node;
    FreeAst(node);
    return what;
}

// A copy of a recorded literal standing at the position of the node it replaces.
AstNode* PlacedClone(const AstNode* literal, const AstNode* at) {
    AstNode* copy = CloneAst(literal);
    if (copy != nullptr) {
        copy->line = at->line;
        copy->column = at->column;
    }
    return copy;
}

// ---- first phase by node type ----

void FoldFunction(FoldContext& c, AstNode* n, int depth) {
    c.functionDepth++;
    size_t savedStart = c.scopeStart;
    size_t savedLength = c.names.size();
    // Moving scopeStart limits the count in RecordLocalConstant to this function's own names,
    // while entries of enclosing functions stay visible to LookupName.
    c.scopeStart = savedLength;
    for (int32_t i = 0; i < n->function.paramCount; i++) PushMarker(c, n->function.paramNames[i]);
    // The names declared in the body are marked before any of it is folded, so a use that stands
    // ahead of the declaration, or in an inner function, is not replaced by an outer constant.
    PushDeclaredNames(c, n->function.body);
    n->function.body = FoldNode(c, n->function.body, depth + 1);
    c.functionDepth--;
    c.scopeStart = savedStart;
    c.names.resize(savedLength);
}

void FoldBlock(FoldContext& c, AstNode* n, int depth) {
    size_t savedLength = c.names.size();
    for (int32_t i = 0; i < n->block.count; i++) {
        // Statements go in order and a constant is recorded after its own declaration, so only
        // later statements of the block, and what is nested in them, see the value. A var
        // qualifies only when its usageMark is set.
        AstNode* s = FoldNode(c, n->block.statements[i], depth + 1);
        n->block.statements[i] = s;
        if (s == nullptr) continue;
        if (s->type == AST_CONST) {
            RecordLocalConstant(c, s->constDecl.name, s->constDecl.initializer);
        } else if (s->type == AST_VAR && s->var.usageMark) {
            RecordLocalConstant(c, s->var.name, s->var.initializer);
        }
    }
    c.names.resize(savedLength);
}

void FoldClass(FoldContext& c, AstNode* n, int depth) {
    size_t savedLength = c.names.size();
    // Fields and methods become markers, and names is searched before the maps, so a global
    // constant with the name of a field is not put in its place inside the class.
    for (int32_t i = 0; i < n->classDecl.fieldCount; i++) {
        AstNode* f = n->classDecl.fields[i];
        if (f != nullptr && f->type == AST_VAR) PushMarker(c, f->var.name);
    }
    for (int32_t i = 0; i < n->classDecl.methodCount; i++) {
        AstNode* m = n->classDecl.methods[i];
        if (m != nullptr && m->type == AST_FUNCTION) PushMarker(c, m->function.name);
    }
    NodeMap* saved = c.classMap;
    // The map lives on this stack frame, so classMap has to go back to the former one before the
    // function returns; nested classes each get their own.
    NodeMap own;
    c.classMap = &own;
    FoldChildren(c, n, depth);
    c.classMap = saved;
    c.names.resize(savedLength);
}

// ---- second phase ----

AstNode* FoldEnum(FoldContext& c, AstNode* n) {
    const EnumNode& e = n->enumDecl;
    AstNode* object = NewAstNode(AST_OBJECT);
    AstNode* decl = NewAstNode(AST_CONST);
    if (object == nullptr || decl == nullptr) {
        FreeAst(object);
        FreeAst(decl);
        return n;
    }
    object->line = n->line;
    object->column = n->column;
    int32_t count = e.count > 0 ? e.count : 0;
    object->object.entries = static_cast<ObjectEntry*>(
        AllocMemoryArray(sizeof(ObjectEntry), size_t(count > 0 ? count : 1)));
    object->object.count = object->object.entries != nullptr ? count : 0;
    for (int32_t i = 0; i < object->object.count; i++) {
        char text[16];
        std::snprintf(text, sizeof text, "%d", int(e.memberValues[i]));
        object->object.entries[i].key = DupCString(e.memberNames[i]);
        object->object.entries[i].value = NewLiteral(LIT_INT, text, TYPE_INT);
    }
    decl->line = n->line;
    decl->column = n->column;
    // The name moves to the new declaration and is cleared in the enum, because FreeAst(n) would
    // free it otherwise. e refers into n too, so nothing may read it after that call.
    decl->constDecl.name = n->enumDecl.name;
    n->enumDecl.name = nullptr;
    decl->constDecl.declaredType = 0;
    decl->constDecl.initializer = object;
    FreeAst(n);
    // The new const is returned from the second phase and does not pass through it again, so it is
    // recorded here. After that an access such as Color.Red can fold to its number.
    RecordGlobalConstant(c, decl);
    return decl;
}

AstNode* FoldIdentifier(FoldContext& c, AstNode* n) {
    bool found = false;
    const AstNode* literal = LookupName(c, n->identifier.name, &found);
    // A null literal means either an unknown name or a shadowing marker; the name stays in both
    // cases. The clone takes its position from n before Replace frees n.
    if (literal == nullptr) return n;
    return Replace(n, PlacedClone(literal, n));
}

AstNode* FoldMember(FoldContext& c, AstNode* n) {
    const AstNode* object = n->member.object;
    const AstNode* name = n->member.name;
    // The object name survives the folding of the children because constant objects are not kept
    // where LookupName searches. Any entry of that name in names hides the object, whatever it
    // holds.
    if (object == nullptr || object->type != AST_IDENTIFIER || !IsLiteralKind(name, LIT_STRING) ||
        InNameList(c, object->identifier.name))
        return n;
    const AstNode* table = FindInMap(c.objects, HashName(object->identifier.name));
    if (table == nullptr) return n;
    for (int32_t i = 0; i < table->object.count; i++) {
        const ObjectEntry& e = table->object.entries[i];
        if (SameText(e.key, name->literal.text)) return Replace(n, PlacedClone(e.value, n));
    }
    return n;
}

AstNode* FoldTernary(AstNode* n) {
    bool truth = false;
    if (!LiteralTruthiness(n->ternary.condition, &truth)) return n;
    AstNode** slot = truth ? &n->ternary.thenValue : &n->ternary.elseValue;
    AstNode* chosen = *slot;
    if (chosen == nullptr) return n;
    *slot = nullptr;
    return Replace(n, chosen);
}

void TypeArray(AstNode* n) {
    // Any other type already set in the low 16 bits is respected. [1.5, 2.0] becomes an array of
    // Float, while [1.5, 2] and an empty array stay as they are.
    uint32_t low = uint32_t(n->staticType) & 0xFFFF;
    if (n->array.count < 1 || (low != 0 && low != TYPE_ARRAY)) return;
    for (int32_t i = 0; i < n->array.count; i++)
        if (!IsLiteralKind(n->array.elements[i], LIT_FLOAT)) return;
    n->staticType = int32_t(TYPE_ARRAY | TYPE_FLOAT);
}

AstNode* FoldUnary(AstNode* n) {
    AstNode* operand = n->unary.operand;
    int32_t op = n->unary.op;
    if (operand == nullptr || op == TOK_INC || op == TOK_DEC) return n;
    if (IsLiteral(operand)) {
        const char* text = operand->literal.text != nullptr ? operand->literal.text : "";
        int64_t v = 0;
        if (op == TOK_TILDE && operand->literal.kind == LIT_INT) {
            if (ParseIntLiteral(text, &v)) return Replace(n, NewIntLiteral(~LiteralAsInt(operand)));
        } else if (op == TOK_MINUS && operand->literal.kind == LIT_INT) {
            // The sign is joined to the text before parsing because 9223372036854775808 alone
            // exceeds an int64_t while -9223372036854775808 fits. The two extra bytes hold the
            // sign and the terminator.
            size_t length = std::strlen(text);
            char* negated = static_cast<char*>(AllocMemory(length + 2));
            if (negated == nullptr) return n;
            negated[0] = '-';
            std::memcpy(negated + 1, text, length + 1);
            bool parsed = ParseIntLiteral(negated, &v) != 0;
            std::free(negated);
            if (parsed) return Replace(n, NewIntLiteral(v));
        } else if (op == TOK_MINUS && operand->literal.kind == LIT_FLOAT) {
            return Replace(n, NewFloatLiteral(-ParseFloatLiteral(text)));
        } else if (op == TOK_NOT) {
            bool truth = false;
            if (LiteralTruthiness(operand, &truth)) return Replace(n, NewBoolLiteral(!truth));
        }
        return n;
    }
    // For operands that are not literals only the static type is set: minus on a Char or Bool
    // counts as Int, and a mask that may hold Float counts as Float.
    if (op == TOK_MINUS && NumericMask(operand)) {
        n->staticType = (MaskOf(operand) & TYPE_FLOAT) ? TYPE_FLOAT : TYPE_INT;
    } else if (op == TOK_TILDE && MaskOf(operand) == TYPE_INT) {
        n->staticType = TYPE_INT;
    } else if (op == TOK_NOT) {
        n->staticType = TYPE_BOOL;
    }
    return n;
}

// ---- switches with a literal subject ----

bool ContainsLoopBreak(const AstNode* s) {
    // Finds an unlabelled break that would leave the enclosing switch. Loops and nested switches
    // fall under default and are not searched, since a break in them ends that inner statement. A
    // labelled break names its own target.
    if (s == nullptr) return false;
    switch (s->type) {
        case AST_BREAK:
            return s->label == nullptr;
        case AST_BLOCK:
            for (int32_t i = 0; i < s->block.count; i++)
                if (ContainsLoopBreak(s->block.statements[i])) return true;
            return false;
        case AST_IF:
            return ContainsLoopBreak(s->ifStmt.thenBranch) ||
                   ContainsLoopBreak(s->ifStmt.elseBranch);
        case AST_TRY:
            return ContainsLoopBreak(s->tryStmt.tryBlock) ||
                   ContainsLoopBreak(s->tryStmt.catchBlock) ||
                   ContainsLoopBreak(s->tryStmt.finallyBlock);
        default:
            return false;
    }
}

bool NestedBreakIn(AstNode* const* statements, int32_t count) {
    for (int32_t i = 0; i < count; i++) {
        const AstNode* s = statements[i];
        // A break directly among the case statements is fine, as CollectStatements ends there. One
        // inside if (x) break; has no counterpart once the switch is a plain block, so FoldSwitch
        // gives up on it.
        if (s == nullptr || (s->type == AST_BREAK && s->label == nullptr)) continue;
        if (ContainsLoopBreak(s)) return true;
    }
    return false;
}

const char* TextOf(const AstNode* n) { return n->literal.text != nullptr ? n->literal.text : ""; }

bool LiteralsEqual(const AstNode* a, const AstNode* b) {
    int32_t ka = a->literal.kind, kb = b->literal.kind;
    if (ka == kb) {
        switch (ka) {
            case LIT_NIL:
                return true;
            case LIT_STRING:
            case LIT_CHAR:
            case LIT_BOOL:
                return std::strcmp(TextOf(a), TextOf(b)) == 0;
            case LIT_INT: {
                int64_t x = 0, y = 0;
                return ParseIntLiteral(TextOf(a), &x) && ParseIntLiteral(TextOf(b), &y) && x == y;
            }
            case LIT_FLOAT:
                return ParseFloatLiteral(TextOf(a)) == ParseFloatLiteral(TextOf(b));
            default:
                return false;
        }
    }
    // Different kinds are equal only as numbers: 1, 1.0 and true match one another, but a char
    // never matches a string.
    double x = 0, y = 0;
    if (NumericLiteralAsDouble(a, &x) && NumericLiteralAsDouble(b, &y)) return x == y;
    return false;
}

// Moves the statements out of the switch until one ends the collection; true
// when the collection ended.  They are moved, not copied: call targets that the
// analyser bound to declarations among them stay valid.
bool CollectStatements(AstNode** statements, int32_t count, AstNodeList* into) {
    for (int32_t i = 0; i < count; i++) {
        AstNode* s = statements[i];
        if (s == nullptr) continue;
        if (s->type == AST_BREAK && s->label == nullptr) return true;
        // Clearing the slot hands the statement to the list; the switch is freed later and would
        // take it along.
        statements[i] = nullptr;
        PushAstNode(into, s);
        if (s->type == AST_RETURN || s->type == AST_THROW || s->type == AST_CONTINUE ||
            s->type == AST_BREAK)
            return true;
    }
    return false;
}

AstNode* FoldSwitch(AstNode* n) {
    SwitchNode& sw = n->switchStmt;
    if (!IsLiteral(sw.subject)) return n;
    // All cases are checked before anything moves, so each early return hands back an intact
    // switch.
    for (int32_t i = 0; i < sw.caseCount; i++) {
        const SwitchCase* sc = sw.cases[i];
        if (sc != nullptr && NestedBreakIn(sc->statements, sc->statementCount)) return n;
    }
    if (NestedBreakIn(sw.defaultStatements, sw.defaultCount)) return n;
    int32_t matched = -1;
    // The first match wins, and a case value that is not a literal stops the fold if it comes
    // before the match; later ones are not looked at. Without a match, matched stays -1 and only
    // the default is collected.
    for (int32_t i = 0; i < sw.caseCount && matched < 0; i++) {
        const SwitchCase* sc = sw.cases[i];
        if (sc == nullptr) continue;
        for (int32_t j = 0; j < sc->valueCount; j++) {
            const AstNode* v = sc->values[j];
            if (!IsLiteral(v)) return n;
            if (LiteralsEqual(sw.subject, v)) {
                matched = i;
                break;
            }
        }
    }
    AstNode* block = NewAstNode(AST_BLOCK);
    if (block == nullptr) return n;
    AstNodeList statements = {};
    bool ended = false;
    if (matched >= 0) {
        // Control falls from case to case: with subject 2 and case 1: a(); case 2: b(); case 3:
        // c(); break; the block gets b(); c(); and the default is skipped because the break ended
        // the collection.
        for (int32_t i = matched; i < sw.caseCount && !ended; i++) {
            SwitchCase* sc = sw.cases[i];
            if (sc != nullptr)
                ended = CollectStatements(sc->statements, sc->statementCount, &statements);
        }
    }
    // The compiled switch places the default after the last case, so a
    // matched case that runs out of statements continues into it.
    if (!ended) CollectStatements(sw.defaultStatements, sw.defaultCount, &statements);
    block->line = n->line;
    block->column = n->column;
    block->block.statements = statements.nodes;
    block->block.count = statements.count;
    return Replace(n, block);
}

// ---- binary operators ----

AstNode* NewBinary(int32_t op, AstNode* left, AstNode* right, int32_t type, const AstNode* at) {
    // Takes both operands over in either case: they are freed if the node cannot be made.
    AstNode* b = NewAstNode(AST_BINARY);
    if (b == nullptr) {
        FreeAst(left);
        FreeAst(right);
        return nullptr;
    }
    b->binary.op = op;
    b->binary.left = left;
    b->binary.right = right;
    b->staticType = type;
    if (at != nullptr) {
        b->line = at->line;
        b->column = at->column;
    }
    return b;
}

// Gives the operand in *slot to the caller and frees the binary node.
AstNode* KeepOperand(AstNode* n, AstNode** slot) {
    AstNode* kept = *slot;
    *slot = nullptr;
    FreeAst(n);
    return kept;
}

bool ConcatStrings(AstNode* n, AstNode** result) {
    const AstNode* l = n->binary.left;
    const AstNode* r = n->binary.right;
    if (n->binary.op != TOK_PLUS || !IsLiteralKind(l, LIT_STRING) || !IsLiteralKind(r, LIT_STRING))
        return false;
    size_t a = std::strlen(TextOf(l)), b = std::strlen(TextOf(r));
    if (a + b > MAX_STRING_CONSTANT_SIZE) {
        // Returns true with the unchanged node, so FoldBinary stops here and the concatenation
        // stays in the tree.
        LogError("String too large when concatenating in constant folding. Max size is %d\n",
                 int(MAX_STRING_CONSTANT_SIZE));
        *result = n;
        return true;
    }
    char* text = static_cast<char*>(AllocMemory(a + b + 1));
    if (text == nullptr) return false;
    std::memcpy(text, TextOf(l), a);
    std::memcpy(text + a, TextOf(r), b + 1);
    AstNode* lit = NewAstNode(AST_LITERAL);
    if (lit == nullptr) {
        std::free(text);
        return false;
    }
    lit->literal.kind = LIT_STRING;
    lit->literal.text = text;
    lit->staticType = TYPE_STRING;
    *result = Replace(n, lit);
    return true;
}

int32_t LiteralKindFor(uint32_t mask) {
    // The mask must be one single kind. Bool, unions and optional types end at -1, which keeps
    // ExpandMembership away from them.
    switch (mask) {
        case TYPE_CHAR:
            return LIT_CHAR;
        case TYPE_FLOAT:
            return LIT_FLOAT;
        case TYPE_INT:
            return LIT_INT;
        case TYPE_STRING:
            return LIT_STRING;
        default:
            return -1;
    }
}

bool ExpandMembership(AstNode* n, AstNode** result) {
    AstNode* x = n->binary.left;
    AstNode* array = n->binary.right;
    if (n->binary.op != TOK_IN || x == nullptr || array == nullptr || array->type != AST_ARRAY)
        return false;
    // x is repeated in each comparison, so it must be a name or a literal. With x an Int, x in [1,
    // 2, 3] becomes x == 1 || x == 2 || x == 3.
    if (x->type != AST_IDENTIFIER && x->type != AST_LITERAL) return false;
    int32_t kind = LiteralKindFor(uint32_t(x->staticType));
    int32_t count = array->array.count;
    if (kind < 0 || count < 1 || count > 8) return false;
    // Checked before the first element is detached, since the node can no longer be handed back
    // whole after that.
    for (int32_t i = 0; i < count; i++)
        if (!IsLiteralKind(array->array.elements[i], kind)) return false;
    AstNode* joined = nullptr;
    for (int32_t i = 0; i < count; i++) {
        // The first comparison takes x itself and the others take clones, so n must give up its
        // left operand before it is freed.
        AstNode* subject = i == 0 ? x : CloneAst(x);
        AstNode* element = array->array.elements[i];
        array->array.elements[i] = nullptr;
        AstNode* test = NewBinary(TOK_EQ, subject, element, TYPE_BOOL, n);
        joined = joined == nullptr ? test : NewBinary(TOK_OR, joined, test, TYPE_BOOL, n);
    }
    n->binary.left = nullptr;
    *result = Replace(n, joined);
    return true;
}

bool IsOneLiteral(const AstNode* n) {
    if (!IsLiteral(n)) return false;
    switch (n->literal.kind) {
        case LIT_BOOL:
            return std::strcmp(TextOf(n), "true") == 0;
        case LIT_FLOAT:
            return ParseFloatLiteral(TextOf(n)) == 1.0;
        case LIT_INT: {
            int64_t v = 0;
            return ParseIntLiteral(TextOf(n), &v) && v == 1;
        }
        default:
            return false;
    }
}

// The float-literal proviso: a float constant never stands in for a kept
// operand that is not itself a float literal.
bool ProvisoAllows(const AstNode* constant, const AstNode* kept) {
    // x * 1.0 is therefore not reduced to x: with an integer x the result would lose its float
    // kind. A float literal may still be kept, as in 2.5 * 1.0.
    return !IsLiteralKind(constant, LIT_FLOAT) || IsLiteralKind(kept, LIT_FLOAT);
}

// Only int-like bits (Int, Char, Bool) with Int among them: the shift forms
// of a multiplication compute the same integer for these.
bool IntLikeWithInt(const AstNode* x) {
    uint32_t m = MaskOf(x);
    return (m & TYPE_INT) && (m & ~uint32_t(TYPE_INT | TYPE_CHAR | TYPE_BOOL)) == 0;
}

int PowerOfTwoExponent(const AstNode* n) {
    // Zero means no power of two usable here, so 1 is left out as well. v & (v - 1) clears the
    // lowest set bit: 8 & 7 is 0 and gives 3, while 12 & 11 is 8 and gives 0.
    if (!IsLiteralKind(n, LIT_INT)) return 0;
    int64_t v = 0;
    if (!ParseIntLiteral(TextOf(n), &v) || v < 2) return 0;
    if ((v & (v - 1)) != 0) return 0;
    int k = 0;
    while ((int64_t(1) << k) != v) k++;
    return k <= 62 ? k : 0;
}

}  // namespace

// A declared type does not say that x is a number: nil passes every type, so
// a typed local, parameter, field or result may hold it (and nil + 1 is the
// text "null1"), and an identity that keeps x in place of x op c would then
// give another value or another error text than the operator.  Int and float
// literals and the operators that give an int or a float or raise, whatever
// their operands hold, are sure; + only when both sides are (a char and a
// char make a text, and the increment counts neither a char nor a bool).
bool SurelyNumber(const AstNode* x) {
    if (x == nullptr) return false;
    switch (x->type) {
        case AST_LITERAL:
            return x->literal.text != nullptr &&
                   (x->literal.kind == LIT_INT || x->literal.kind == LIT_FLOAT);
        case AST_UNARY:
            return x->unary.op == TOK_MINUS || x->unary.op == TOK_TILDE;
        case AST_BINARY:
            switch (x->binary.op) {
                case TOK_PLUS:
                    return SurelyNumber(x->binary.left) && SurelyNumber(x->binary.right);
                case TOK_MINUS:
                case TOK_STAR:
                case TOK_SLASH:
                case TOK_PERCENT:
                case TOK_POWER:
                case TOK_AMP:
                case TOK_PIPE:
                case TOK_CARET:
                case TOK_SHL:
                case TOK_SHR:
                case TOK_USHR:
                    return true;
                default:
                    return false;
            }
        default:
            return false;
    }
}

namespace {

bool ApplyIdentity(AstNode* n, AstNode** result) {
    // A true return means n was freed or taken apart and *result takes its place; false leaves n
    // as it was. Both operands must be non-null, which FoldBinary checks before the call.
    AstNode* l = n->binary.left;
    AstNode* r = n->binary.right;
    int32_t op = n->binary.op;
    switch (op) {
        case TOK_PLUS:
        case TOK_MINUS:
            // x + 0 on a float would turn -0.0 into itself instead of 0.0:
            // only int operands lose nothing.
            if (IsZeroLiteral(r) && uint32_t(l->staticType) == TYPE_INT && SurelyNumber(l) &&
                ProvisoAllows(r, l)) {
                *result = KeepOperand(n, &n->binary.left);
                return true;
            }
            // x - 0.0 is x for every float, but x - (-0.0) turns -0.0 into 0.0.
            if (op == TOK_MINUS && IsZeroLiteral(r) && !IsNegativeZeroLiteral(r) &&
                uint32_t(l->staticType) == TYPE_FLOAT && SurelyNumber(l) && ProvisoAllows(r, l)) {
                *result = KeepOperand(n, &n->binary.left);
                return true;
            }
            if (op == TOK_PLUS && IsZeroLiteral(l) && uint32_t(r->staticType) == TYPE_INT &&
                SurelyNumber(r) && ProvisoAllows(l, r)) {
                *result = KeepOperand(n, &n->binary.right);
                return true;
            }
            return false;
        case TOK_STAR: {
            if (IsOneLiteral(r) && NumericTyped(l) && SurelyNumber(l) && ProvisoAllows(r, l)) {
                *result = KeepOperand(n, &n->binary.left);
                return true;
            }
            if (IsOneLiteral(l) && NumericTyped(r) && SurelyNumber(r) && ProvisoAllows(l, r)) {
                *result = KeepOperand(n, &n->binary.right);
                return true;
            }
            // x * 0 is 0 only for ints: NaN and the infinities times 0 give NaN.
            AstNode* zero = IsZeroLiteral(r) ? r : (IsZeroLiteral(l) ? l : nullptr);
            AstNode* x = zero == r ? l : r;
            // The operand vanishes here, so it must have no effect and raise nothing. A zero
            // written as a float literal is excluded because the result would be an int.
            if (zero != nullptr && uint32_t(x->staticType) == TYPE_INT && IsPureSimpleExpr(x) &&
                SurelyNumber(x) && CannotRaise(x) && !IsLiteralKind(zero, LIT_FLOAT)) {
                *result = Replace(n, NewIntLiteral(0));
                return true;
            }
            // With an Int result inside, (a - b) * 8 becomes (a - b) << 3, and 8 * (a - b) does as
            // well. The right side is tried first.
            int k = PowerOfTwoExponent(r);
            AstNode** kept = &n->binary.left;
            if (k == 0) {
                k = PowerOfTwoExponent(l);
                kept = &n->binary.right;
            }
            // A shift would name << in an error of the operand's kind.
            if (k > 0 && IntLikeWithInt(*kept) && SurelyNumber(*kept)) {
                AstNode* operand = *kept;
                *kept = nullptr;
                AstNode* shifted = NewBinary(TOK_SHL, operand, NewIntLiteral(k), TYPE_INT, n);
                *result = Replace(n, shifted);
                return true;
            }
            return false;
        }
        case TOK_SLASH:
            if (IsOneLiteral(r) && NumericTyped(l) && SurelyNumber(l) && ProvisoAllows(r, l)) {
                *result = KeepOperand(n, &n->binary.left);
                return true;
            }
            return false;
        case TOK_AND:
        case TOK_OR: {
            bool truth = false;
            if (LiteralTruthiness(l, &truth)) {
                // true && y and false || y become y itself, whatever its type; nil && y becomes
                // false and 5 || y becomes true, a Bool and not the literal.
                bool keepRight = op == TOK_AND ? truth : !truth;
                *result = keepRight ? KeepOperand(n, &n->binary.right)
                                    : Replace(n, NewBoolLiteral(truth));
                return true;
            }
            // Only the literal true (for ||) or false (for &&) gives the same
            // value on both paths: any other literal is the value itself when
            // the left operand does not decide.
            // Dropping the left operand must not drop an error it raises.
            if (IsLiteralKind(r, LIT_BOOL) && LiteralTruthiness(r, &truth) &&
                truth == (op == TOK_OR) && IsPureSimpleExpr(l) && CannotRaise(l)) {
                *result = Replace(n, NewBoolLiteral(truth));
                return true;
            }
            return false;
        }
        case TOK_POWER: {
            // Only a plain int keeps its value: a char or bool to the first
            // power is an int.
            if (uint32_t(l->staticType) != TYPE_INT || !SurelyNumber(l) ||
                !(IsLiteralKind(r, LIT_INT) || IsLiteralKind(r, LIT_BOOL)))
                return false;
            int64_t e = 0;
            bool parsed = r->literal.kind == LIT_BOOL || ParseIntLiteral(TextOf(r), &e);
            if (r->literal.kind == LIT_BOOL) e = LiteralAsInt(r);
            if ((!parsed || e == 0) && IsPureSimpleExpr(l)) {
                *result = Replace(n, NewIntLiteral(1));
                return true;
            }
            if (parsed && e == 1) {
                *result = KeepOperand(n, &n->binary.left);
                return true;
            }
            // x is evaluated twice after this, so it has to be free of effects.
            if (parsed && e == 2 && IsPureSimpleExpr(l)) {
                AstNode* x = n->binary.left;
                n->binary.left = nullptr;
                *result = Replace(n, NewBinary(TOK_STAR, x, CloneAst(x), TYPE_INT, n));
                return true;
            }
            return false;
        }
        default:
            return false;
    }
}

bool FoldNumericLiterals(AstNode* n, AstNode** result) {
    const AstNode* l = n->binary.left;
    const AstNode* r = n->binary.right;
    int64_t ia = 0, ib = 0;
    if (IsLiteralKind(l, LIT_INT) && !ParseIntLiteral(TextOf(l), &ia)) return false;
    if (IsLiteralKind(r, LIT_INT) && !ParseIntLiteral(TextOf(r), &ib)) return false;
    ia = LiteralAsInt(l);
    ib = LiteralAsInt(r);
    double da = 0, db = 0;
    NumericLiteralAsDouble(l, &da);
    NumericLiteralAsDouble(r, &db);
    // One float operand makes the whole operation float. Two bools count as integers, so true +
    // true gives 2.
    bool floating = IsLiteralKind(l, LIT_FLOAT) || IsLiteralKind(r, LIT_FLOAT);
    // Sums, products and left shifts run on unsigned copies and wrap: 9223372036854775807 + 1
    // gives -9223372036854775808, where signed overflow would be undefined.
    const uint64_t ua = uint64_t(ia), ub = uint64_t(ib);
    AstNode* out = nullptr;
    switch (n->binary.op) {
        case TOK_EQ:
            out = NewBoolLiteral(floating ? da == db : ia == ib);
            break;
        case TOK_NE:
            out = NewBoolLiteral(floating ? da != db : ia != ib);
            break;
        case TOK_LT:
            out = NewBoolLiteral(floating ? da < db : ia < ib);
            break;
        case TOK_GT:
            out = NewBoolLiteral(floating ? da > db : ia > ib);
            break;
        case TOK_LE:
            out = NewBoolLiteral(floating ? da <= db : ia <= ib);
            break;
        case TOK_GE:
            out = NewBoolLiteral(floating ? da >= db : ia >= ib);
            break;
        case TOK_APPROX: {
            bool near;
            // NaN is near nothing, and an infinity is near only an infinity of the same sign;
            // without this test the difference of two equal infinities would be NaN.
            if (std::isnan(da) || std::isnan(db)) {
                near = false;
            } else if (std::isinf(da) || std::isinf(db)) {
                near = std::isinf(da) && std::isinf(db) && (da > 0) == (db > 0);
            } else {
                // The tolerance is one percent of the larger magnitude plus a tiny absolute part
                // for values near zero: 100 and 101 are near (1 <= 1.01), 100 and 102 are not (2 >
                // 1.02).
                double scale = std::fabs(da) > std::fabs(db) ? std::fabs(da) : std::fabs(db);
                near = std::fabs(da - db) <= scale * 0.01 + 1e-9;
            }
            out = NewBoolLiteral(near);
            break;
        }
        case TOK_PLUS:
            out = floating ? NewFloatLiteral(da + db) : NewIntLiteral(int64_t(ua + ub));
            break;
        case TOK_MINUS:
            out = floating ? NewFloatLiteral(da - db) : NewIntLiteral(int64_t(ua - ub));
            break;
        case TOK_STAR:
            out = floating ? NewFloatLiteral(da * db) : NewIntLiteral(int64_t(ua * ub));
            break;
        case TOK_SLASH:
            if (floating) {
                if (db == 0.0) return false;
                out = NewFloatLiteral(da / db);
            } else {
                if (ib == 0) return false;
                // The quotient is cut toward zero, so -7 / 2 gives -3. INT64_MIN / -1 does not fit
                // and is undefined in C++, so it is set to INT64_MIN, the wrapped value.
                out = NewIntLiteral(ia == INT64_MIN && ib == -1 ? INT64_MIN : ia / ib);
            }
            break;
        case TOK_PERCENT:
            if (floating) {
                if (db == 0.0) return false;
                out = NewFloatLiteral(std::fmod(da, db));
            } else {
                if (ib == 0) return false;
                // INT64_MIN % -1 is undefined in C++ as well; a remainder by -1 is 0 in any case,
                // so the operator is bypassed.
                out = NewIntLiteral(ib == -1 ? 0 : ia % ib);
            }
            break;
        case TOK_POWER:
            out = floating ? NewFloatLiteral(std::pow(da, db)) : NewIntLiteral(IntPow(ia, ib));
            break;
        case TOK_CARET:
        case TOK_PIPE:
        case TOK_AMP:
        case TOK_SHL:
        case TOK_SHR:
        case TOK_USHR: {
            if (floating) return false;
            // Keeps the shift count within 0 to 63, as larger counts are undefined in C++: 1 << 65
            // shifts by 1 and gives 2.
            int s = int(ib & 63);
            int64_t v = 0;
            switch (n->binary.op) {
                case TOK_CARET:
                    v = ia ^ ib;
                    break;
                case TOK_PIPE:
                    v = ia | ib;
                    break;
                case TOK_AMP:
                    v = ia & ib;
                    break;
                case TOK_SHL:
                    v = int64_t(ua << s);
                    break;
                case TOK_SHR:
                    // The signed shift copies the sign bit, the unsigned one below fills with
                    // zeros: for a count of 1, -8 gives -4 here and 9223372036854775804 there.
                    v = ia >> s;
                    break;
                default:
                    v = int64_t(ua >> s);
                    break;
            }
            out = NewIntLiteral(v);
            break;
        }
        default:
            return false;
    }
    *result = Replace(n, out);
    return true;
}

void TypeBinary(AstNode* n) {
    const AstNode* l = n->binary.left;
    const AstNode* r = n->binary.right;
    if (!NumericMask(l) || !NumericMask(r)) return;
    bool anyFloat = ((MaskOf(l) | MaskOf(r)) & TYPE_FLOAT) != 0;
    switch (n->binary.op) {
        case TOK_EQ:
        case TOK_NE:
        case TOK_LT:
        case TOK_GT:
        case TOK_LE:
        case TOK_GE:
        case TOK_APPROX:
            n->staticType = TYPE_BOOL;
            break;
        case TOK_PLUS:
            // Two chars join into a string; a sum that may be one is not typed.
            if (MaskOf(l) == TYPE_CHAR && MaskOf(r) == TYPE_CHAR) {
                n->staticType = TYPE_STRING;
                break;
            }
            if ((MaskOf(l) & TYPE_CHAR) && (MaskOf(r) & TYPE_CHAR)) break;
            n->staticType = anyFloat ? TYPE_FLOAT : TYPE_INT;
            break;
        case TOK_MINUS:
        case TOK_STAR:
        case TOK_SLASH:
        case TOK_PERCENT:
        case TOK_POWER:
            n->staticType = anyFloat ? TYPE_FLOAT : TYPE_INT;
            break;
        case TOK_CARET:
        case TOK_PIPE:
        case TOK_AMP:
        case TOK_SHL:
        case TOK_SHR:
        case TOK_USHR:
            n->staticType = TYPE_INT;
            break;
        default:
            break;
    }
}

AstNode* FoldBinary(AstNode* n) {
    if (n->binary.left == nullptr || n->binary.right == nullptr) return n;
    // The helpers run in a fixed order and the first to return true decides; after that n may be
    // freed, so only result may be used.
    AstNode* result = nullptr;
    if (ConcatStrings(n, &result)) return result;
    if (ExpandMembership(n, &result)) return result;
    if (ApplyIdentity(n, &result)) return result;
    if (IsNumericLiteral(n->binary.left) && IsNumericLiteral(n->binary.right)) {
        if (FoldNumericLiterals(n, &result)) return result;
        // Two literals that cannot be folded, as in 1 / 0, are returned without a static type
        // being set.
        return n;
    }
    TypeBinary(n);
    return n;
}

AstNode* SecondPhase(FoldContext& c, AstNode* n) {
    // Runs after the children were folded, so the helpers see the literals those folds produced:
    // in (1 + 2) + 4 the inner sum is already 3.
    switch (n->type) {
        case AST_CONST:
            RecordGlobalConstant(c, n);
            return n;
        case AST_ENUM:
            return FoldEnum(c, n);
        case AST_IDENTIFIER:
            return FoldIdentifier(c, n);
        case AST_MEMBER:
            return FoldMember(c, n);
        case AST_TERNARY:
            return FoldTernary(n);
        case AST_ARRAY:
            TypeArray(n);
            return n;
        case AST_UNARY:
            return FoldUnary(n);
        case AST_SWITCH:
            return FoldSwitch(n);
        case AST_BINARY:
            return FoldBinary(n);
        default:
            return n;
    }
}

AstNode* FoldNode(FoldContext& c, AstNode* node, int depth) {
    if (node == nullptr) return nullptr;
    // Bounds the recursion: a deeper subtree is returned unfolded.
    if (depth > 256) return node;
    switch (node->type) {
        case AST_FUNCTION:
            FoldFunction(c, node, depth);
            break;
        case AST_VAR:
            node->var.initializer = FoldNode(c, node->var.initializer, depth + 1);
            // Follows the fold so that an initialiser such as 1 + 2 is already one literal.
            PromoteIntLiteralToFloat(node->var.declaredType, node->var.initializer);
            break;
        case AST_CONST:
            node->constDecl.initializer = FoldNode(c, node->constDecl.initializer, depth + 1);
            PromoteIntLiteralToFloat(node->constDecl.declaredType, node->constDecl.initializer);
            break;
        case AST_BLOCK:
            FoldBlock(c, node, depth);
            break;
        case AST_UNARY:
            // The operand is written to, so a constant must not replace it; only its children are
            // folded. a[1 + 2]++ still gets the index 3.
            if (node->unary.op == TOK_INC || node->unary.op == TOK_DEC) {
                FoldChildren(c, node->unary.operand, depth + 1);
            } else {
                FoldChildren(c, node, depth);
            }
            break;
        case AST_ASSIGN:
            // As with an increment, the target must stay assignable: its children fold, the target
            // itself does not.
            FoldChildren(c, node->assign.target, depth + 1);
            node->assign.value = FoldNode(c, node->assign.value, depth + 1);
            break;
        case AST_CLASS:
            FoldClass(c, node, depth);
            break;
        default:
            FoldChildren(c, node, depth);
            break;
    }
    return SecondPhase(c, node);
}

}  // namespace

AstNode* FoldConstants(AstNode* root) {
    FoldContext c = {};
    // Only the recording of local constants depends on this option; the other folds run
    // regardless.
    c.optimise = (CurrentCompileOptions() & COMPILE_OPT_OPTIMIZE) != 0;
    AstNode* result = FoldNode(c, root, 0);
    // Freed last because the maps and names point at these clones until the walk ends; the tree
    // holds copies of its own. The returned root can be another node than the one passed in.
    for (AstNode* n : c.owned) FreeAst(n);
    return result;
}

}  // namespace pelkor
