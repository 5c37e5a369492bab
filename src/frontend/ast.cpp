// Syntax-tree utilities: node allocation under the per-file budget, deep copy,
// release, the one generic child walker behind both visitors, and the
// constant-condition test.  Copy, release and walk read one table of what each
// node type's payload owns.
#include "frontend/ast.h"

#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "core/log.h"
#include "core/sysmem.h"
#include "frontend/lexer.h"
#include "frontend/literal.h"

namespace pelkor {

namespace {

// The budget of parses outside any compile, and the budget in use.
AstBudget g_processBudget = {};
AstBudget* g_budget = &g_processBudget;

// Counts one node against the budget; the message is printed once per
// compilation because it sets the compile-error flag.
void CountNode() {
    AstBudget* budget = g_budget;
    budget->count++;
    if (budget->count > MAX_AST_NODES && !HasCompileError()) {
        LogError(
            "%s: too many syntax nodes in one file (limit %d).\n"
            "  This budget is per source file and is not shared with imports.\n"
            "  Split this file into modules and import them.\n",
            budget->sourceName ? budget->sourceName : "<source>", MAX_AST_NODES);
        MarkCompileError();
    }
}

// ---- copying and releasing helpers ----

char* CopyText(const char* text) { return text ? DupCString(text) : nullptr; }

char** CopyTexts(char* const* texts, int32_t count) {
    if (!texts) return nullptr;
    auto** copy =
        static_cast<char**>(AllocMemoryArray(sizeof(char*), size_t(count > 0 ? count : 1)));
    if (!copy) return nullptr;
    for (int32_t i = 0; i < count; i++) copy[i] = CopyText(texts[i]);
    return copy;
}

int32_t* CopyInts(const int32_t* values, int32_t count) {
    if (!values) return nullptr;
    auto* copy =
        static_cast<int32_t*>(AllocMemoryArray(sizeof(int32_t), size_t(count > 0 ? count : 1)));
    if (copy && count > 0) std::memcpy(copy, values, sizeof(int32_t) * size_t(count));
    return copy;
}

AstNode** CopyNodes(AstNode* const* nodes, int32_t count) {
    if (!nodes) return nullptr;
    auto** copy =
        static_cast<AstNode**>(AllocMemoryArray(sizeof(AstNode*), size_t(count > 0 ? count : 1)));
    if (!copy) return nullptr;
    for (int32_t i = 0; i < count; i++) copy[i] = CloneAst(nodes[i]);
    return copy;
}

void FreeTexts(char** texts, int32_t count) {
    if (!texts) return;
    for (int32_t i = 0; i < count; i++) std::free(texts[i]);
    std::free(texts);
}

void FreeNodes(AstNode** nodes, int32_t count) {
    if (!nodes) return;
    for (int32_t i = 0; i < count; i++) FreeAst(nodes[i]);
    std::free(nodes);
}

// Visits one child slot when it holds a node.
void VisitSlot(AstNode** slot, AstSlotVisitor visit, void* context) {
    if (*slot) visit(slot, context);
}

// Visits every entry of a node array.  The count and the array are read
// through the node before each entry, because a visitor may change them.
void VisitSlots(AstNode** const* arrayField, const int32_t* countField, AstSlotVisitor visit,
                void* context) {
    for (int32_t i = 0; i < *countField; i++) {
        AstNode** array = *arrayField;
        if (!array) return;
        VisitSlot(&array[i], visit, context);
    }
}

// ---- payload parts that are records of their own ----

// Parts whose entries are records rather than plain slots: copy (the payload
// bytes are already copied, so every pointer of the part must be replaced),
// release, and visit the child slots inside (null: none).
struct RecordPart {
    void (*clone)(const AstNode* from, AstNode* to);
    void (*release)(AstNode* node);
    void (*walk)(AstNode* node, AstSlotVisitor visit, void* context);
};

// AST_OBJECT's entries: a key text and a value node each.
void CloneEntries(const AstNode* from, AstNode* to) {
    const ObjectNode& f = from->object;
    ObjectEntry* entries = nullptr;
    if (f.entries) {
        entries = static_cast<ObjectEntry*>(
            AllocMemoryArray(sizeof(ObjectEntry), size_t(f.count > 0 ? f.count : 1)));
        for (int32_t i = 0; entries && i < f.count; i++) {
            entries[i].key = CopyText(f.entries[i].key);
            entries[i].value = CloneAst(f.entries[i].value);
        }
    }
    to->object.entries = entries;
}

void FreeEntries(AstNode* node) {
    ObjectNode& o = node->object;
    if (!o.entries) return;
    for (int32_t i = 0; i < o.count; i++) {
        std::free(o.entries[i].key);
        FreeAst(o.entries[i].value);
    }
    std::free(o.entries);
}

void WalkEntries(AstNode* node, AstSlotVisitor visit, void* context) {
    for (int32_t i = 0; i < node->object.count; i++) {
        if (!node->object.entries) return;
        VisitSlot(&node->object.entries[i].value, visit, context);
    }
}

// AST_SWITCH's cases: each a record of values and statements.
void CloneCases(const AstNode* from, AstNode* to) {
    const SwitchNode& f = from->switchStmt;
    SwitchCase** cases = nullptr;
    if (f.cases) {
        cases = static_cast<SwitchCase**>(
            AllocMemoryArray(sizeof(SwitchCase*), size_t(f.caseCount > 0 ? f.caseCount : 1)));
        for (int32_t c = 0; cases && c < f.caseCount; c++) {
            const SwitchCase* fc = f.cases[c];
            if (!fc) continue;
            auto* tc = static_cast<SwitchCase*>(AllocMemory(sizeof(SwitchCase)));
            if (!tc) continue;
            tc->valueCount = fc->valueCount;
            tc->values = CopyNodes(fc->values, fc->valueCount);
            tc->statementCount = fc->statementCount;
            tc->statements = CopyNodes(fc->statements, fc->statementCount);
            cases[c] = tc;
        }
    }
    to->switchStmt.cases = cases;
}

void FreeCases(AstNode* node) {
    SwitchNode& s = node->switchStmt;
    if (!s.cases) return;
    for (int32_t c = 0; c < s.caseCount; c++) {
        SwitchCase* sc = s.cases[c];
        if (!sc) continue;
        FreeNodes(sc->values, sc->valueCount);
        FreeNodes(sc->statements, sc->statementCount);
        std::free(sc);
    }
    std::free(s.cases);
}

void WalkCases(AstNode* node, AstSlotVisitor visit, void* context) {
    for (int32_t c = 0; c < node->switchStmt.caseCount; c++) {
        if (!node->switchStmt.cases) return;
        SwitchCase* sc = node->switchStmt.cases[c];
        if (!sc) continue;
        VisitSlots(&sc->values, &sc->valueCount, visit, context);
        VisitSlots(&sc->statements, &sc->statementCount, visit, context);
    }
}

// AST_EXPORT's names with their aliases: an alias that is the same pointer as
// its name was never written, and stays the same pointer as the copied name.
void CloneExportNames(const AstNode* from, AstNode* to) {
    const ExportNode& f = from->exportDecl;
    ExportNode& t = to->exportDecl;
    t.names = CopyTexts(f.names, f.count);
    t.aliases = nullptr;
    if (f.aliases) {
        t.aliases =
            static_cast<char**>(AllocMemoryArray(sizeof(char*), size_t(f.count > 0 ? f.count : 1)));
        for (int32_t i = 0; t.aliases && i < f.count; i++) {
            bool shared = f.names && f.aliases[i] == f.names[i];
            t.aliases[i] = shared && t.names ? t.names[i] : CopyText(f.aliases[i]);
        }
    }
}

// The aliases go first: telling a shared one apart reads the names.
void FreeExportNames(AstNode* node) {
    ExportNode& f = node->exportDecl;
    if (f.aliases) {
        for (int32_t i = 0; i < f.count; i++)
            if (!f.names || f.aliases[i] != f.names[i]) std::free(f.aliases[i]);
        std::free(f.aliases);
    }
    FreeTexts(f.names, f.count);
}

constexpr RecordPart kObjectEntries = {CloneEntries, FreeEntries, WalkEntries};
constexpr RecordPart kSwitchCases = {CloneCases, FreeCases, WalkCases};
constexpr RecordPart kExportNames = {CloneExportNames, FreeExportNames, nullptr};

// ---- the payload table ----

// What a payload field holds, for copying, releasing and walking it.  Fields
// not listed in a type's row are scalars (or AST_CALL's borrowed target) and
// are copied as they stand.
enum PartKind : uint8_t {
    PART_CHILD,       // AstNode*: an owned child, visited
    PART_NAME_CHILD,  // AstNode*: an owned child that only the slot visitor visits
    PART_CHILDREN,    // AstNode** with its count: owned with the nodes, visited in order
    PART_TEXT,        // char*: an owned text
    PART_TEXTS,       // char** with its count: owned with every entry
    PART_INTS,        // int32_t* with its count: owned
    PART_RECORDS,     // records of their own, handled by `records`
};

struct PayloadPart {
    PartKind kind;
    uint16_t at;                // offset of the field in AstNode
    uint16_t countAt;           // offset of the i32 count of an array, else 0
    const RecordPart* records;  // for PART_RECORDS
};

constexpr int MAX_PAYLOAD_PARTS = 7;

// One node type's payload: its size and its owned parts in field order, which
// is also the order the walkers visit the children in.
struct PayloadLayout {
    int32_t type;   // AstNodeType of the row, checked against its index
    uint16_t size;  // bytes of the type's payload record
    uint8_t partCount;
    PayloadPart parts[MAX_PAYLOAD_PARTS];
};

constexpr size_t kPayloadAt = offsetof(AstNode, function);

template <typename... Parts>
constexpr PayloadLayout Row(int32_t type, size_t size, Parts... parts) {
    return {type, uint16_t(size), uint8_t(sizeof...(parts)), {parts...}};
}

constexpr PayloadPart Part(PartKind kind, size_t at, size_t countAt = 0,
                           const RecordPart* records = nullptr) {
    return {kind, uint16_t(at), uint16_t(countAt), records};
}

#define AST_AT(field) offsetof(AstNode, field)
#define CHILD(field) Part(PART_CHILD, AST_AT(field))
#define NAME_CHILD(field) Part(PART_NAME_CHILD, AST_AT(field))
#define CHILDREN(field, count) Part(PART_CHILDREN, AST_AT(field), AST_AT(count))
#define TEXT(field) Part(PART_TEXT, AST_AT(field))
#define TEXTS(field, count) Part(PART_TEXTS, AST_AT(field), AST_AT(count))
#define INTS(field, count) Part(PART_INTS, AST_AT(field), AST_AT(count))
#define RECORDS(field, ops) Part(PART_RECORDS, AST_AT(field), 0, &(ops))
#define PAYLOAD(member) sizeof(AstNode::member)

constexpr PayloadLayout kLayouts[AST_TYPE_COUNT] = {
    Row(AST_FUNCTION, PAYLOAD(function), TEXT(function.name),
        TEXTS(function.paramNames, function.paramCount), CHILD(function.body),
        CHILD(function.inlineExpr), INTS(function.paramTypes, function.paramCount),
        TEXTS(function.paramTypeNames, function.paramCount), TEXT(function.returnTypeName)),
    Row(AST_VAR, PAYLOAD(var), TEXT(var.name), CHILD(var.initializer)),
    Row(AST_BLOCK, PAYLOAD(block), CHILDREN(block.statements, block.count)),
    Row(AST_RETURN, PAYLOAD(returnStmt), CHILD(returnStmt.value)),
    Row(AST_IMPORT, PAYLOAD(importDecl), TEXT(importDecl.moduleName),
        INTS(importDecl.importTypes, importDecl.count), TEXT(importDecl.version),
        TEXT(importDecl.fingerprint), TEXTS(importDecl.names, importDecl.count),
        TEXTS(importDecl.aliases, importDecl.count)),
    Row(AST_IF, PAYLOAD(ifStmt), CHILD(ifStmt.condition), CHILD(ifStmt.thenBranch),
        CHILD(ifStmt.elseBranch)),
    Row(AST_WHILE, PAYLOAD(whileStmt), CHILD(whileStmt.condition), CHILD(whileStmt.body)),
    Row(AST_FOR, PAYLOAD(forStmt), CHILD(forStmt.init), CHILD(forStmt.condition),
        CHILD(forStmt.step), CHILD(forStmt.body)),
    Row(AST_EXPR_STMT, PAYLOAD(exprStmt), CHILD(exprStmt.expression)),
    Row(AST_EXPORT, PAYLOAD(exportDecl), RECORDS(exportDecl.names, kExportNames),
        INTS(exportDecl.types, exportDecl.count)),
    Row(AST_THROW, PAYLOAD(throwStmt), CHILD(throwStmt.value), CHILD(throwStmt.second)),
    Row(AST_BINARY, PAYLOAD(binary), CHILD(binary.left), CHILD(binary.right)),
    Row(AST_UNARY, PAYLOAD(unary), CHILD(unary.operand)),
    Row(AST_LITERAL, PAYLOAD(literal), TEXT(literal.text)),
    Row(AST_CONTINUE, 0),
    Row(AST_THIS, 0),
    Row(AST_OBJECT, PAYLOAD(object), RECORDS(object.entries, kObjectEntries)),
    Row(AST_SWITCH, PAYLOAD(switchStmt), CHILD(switchStmt.subject),
        RECORDS(switchStmt.cases, kSwitchCases),
        CHILDREN(switchStmt.defaultStatements, switchStmt.defaultCount)),
    Row(AST_FOREACH, PAYLOAD(foreach), TEXT(foreach.firstVar), TEXT(foreach.secondVar),
        CHILD(foreach.iterable), CHILD(foreach.body)),
    Row(AST_CONST, PAYLOAD(constDecl), TEXT(constDecl.name), CHILD(constDecl.initializer)),
    Row(AST_BREAKPOINT, PAYLOAD(breakpoint), CHILD(breakpoint.code)),
    Row(AST_IDENTIFIER, PAYLOAD(identifier), TEXT(identifier.name)),
    Row(AST_CALL, PAYLOAD(call), CHILD(call.callee), CHILDREN(call.args, call.argCount)),
    Row(AST_ARRAY, PAYLOAD(array), CHILDREN(array.elements, array.count)),
    Row(AST_MEMBER, PAYLOAD(member), CHILD(member.object), NAME_CHILD(member.name)),
    Row(AST_INDEX, PAYLOAD(index), CHILD(index.object), CHILD(index.index)),
    Row(AST_ITER, PAYLOAD(iter), TEXT(iter.variable), CHILD(iter.from), CHILD(iter.to),
        CHILD(iter.body)),
    Row(AST_GUARD, PAYLOAD(guard), CHILD(guard.expression)),
    Row(AST_CAST, PAYLOAD(cast), CHILD(cast.operand)),
    Row(AST_TRY, PAYLOAD(tryStmt), CHILD(tryStmt.tryBlock), TEXT(tryStmt.catchVar),
        CHILD(tryStmt.catchBlock), CHILD(tryStmt.finallyBlock)),
    Row(AST_BREAK, 0),
    Row(AST_TERNARY, PAYLOAD(ternary), CHILD(ternary.condition), CHILD(ternary.thenValue),
        CHILD(ternary.elseValue)),
    Row(AST_CLASS, PAYLOAD(classDecl), TEXT(classDecl.name),
        CHILDREN(classDecl.methods, classDecl.methodCount),
        CHILDREN(classDecl.fields, classDecl.fieldCount), TEXT(classDecl.parentName)),
    Row(AST_ASSIGN, PAYLOAD(assign), CHILD(assign.target), CHILD(assign.value)),
    Row(AST_YIELD, PAYLOAD(yieldExpr), CHILD(yieldExpr.value)),
    Row(AST_AWAIT, PAYLOAD(await), CHILD(await.operand)),
    Row(AST_NEW, PAYLOAD(newExpr), CHILD(newExpr.classExpr),
        CHILDREN(newExpr.args, newExpr.argCount), CHILD(newExpr.initializer)),
    Row(AST_ENUM, PAYLOAD(enumDecl), TEXT(enumDecl.name),
        TEXTS(enumDecl.memberNames, enumDecl.count), INTS(enumDecl.memberValues, enumDecl.count)),
};

#undef AST_AT
#undef CHILD
#undef NAME_CHILD
#undef CHILDREN
#undef TEXT
#undef TEXTS
#undef INTS
#undef RECORDS
#undef PAYLOAD

// Each row sits at its type's index, and its parts lie inside its payload in
// field order, with the counts of the arrays inside it too.
constexpr bool InPayload(const PayloadLayout& row, size_t at, size_t width) {
    return at >= kPayloadAt && at + width <= kPayloadAt + row.size;
}

constexpr bool RowIsSound(const PayloadLayout& row, int32_t index) {
    if (row.type != index || row.partCount > MAX_PAYLOAD_PARTS) return false;
    size_t after = kPayloadAt;
    for (int k = 0; k < row.partCount; k++) {
        const PayloadPart& part = row.parts[k];
        if (part.at < after || !InPayload(row, part.at, sizeof(void*))) return false;
        after = part.at + sizeof(void*);
        bool counted =
            part.kind == PART_CHILDREN || part.kind == PART_TEXTS || part.kind == PART_INTS;
        if (counted != (part.countAt != 0)) return false;
        if (counted && !InPayload(row, part.countAt, sizeof(int32_t))) return false;
        if ((part.kind == PART_RECORDS) != (part.records != nullptr)) return false;
    }
    return true;
}

constexpr int32_t FirstUnsoundRow() {
    for (int32_t type = 0; type < AST_TYPE_COUNT; type++) {
        if (!RowIsSound(kLayouts[type], type)) return type;
    }
    return AST_TYPE_COUNT;
}

static_assert(FirstUnsoundRow() == AST_TYPE_COUNT, "a payload row does not fit its type");

// The field of a part, read through the node.
template <typename T>
T& FieldAt(AstNode* node, uint16_t at) {
    return *reinterpret_cast<T*>(reinterpret_cast<char*>(node) + at);
}
template <typename T>
const T& FieldAt(const AstNode* node, uint16_t at) {
    return *reinterpret_cast<const T*>(reinterpret_cast<const char*>(node) + at);
}

// The child parts of each row alone, in the same order: the walkers run on
// every node of every pass, so they skip the texts and arrays up front.
struct ChildParts {
    uint8_t count;
    PayloadPart parts[MAX_PAYLOAD_PARTS];
};

constexpr bool IsChildPart(const PayloadPart& part) {
    return part.kind == PART_CHILD || part.kind == PART_NAME_CHILD || part.kind == PART_CHILDREN ||
           (part.kind == PART_RECORDS && part.records->walk);
}

struct ChildTable {
    ChildParts rows[AST_TYPE_COUNT];
};

constexpr ChildTable MakeChildTable() {
    ChildTable table = {};
    for (int32_t type = 0; type < AST_TYPE_COUNT; type++) {
        const PayloadLayout& row = kLayouts[type];
        ChildParts& children = table.rows[type];
        for (int k = 0; k < row.partCount; k++) {
            if (IsChildPart(row.parts[k])) children.parts[children.count++] = row.parts[k];
        }
    }
    return table;
}

constexpr ChildTable kChildren = MakeChildTable();

// ---- the three table readers ----

// One child part of one row, visited; the part is a constant, so each row's
// walk unrolls into plain slot reads.
template <int32_t Type, int K, typename Visit>
void WalkPart(AstNode* node, bool memberName, Visit& visit) {
    constexpr PayloadPart part = kChildren.rows[Type].parts[K];
    if constexpr (part.kind == PART_CHILD || part.kind == PART_NAME_CHILD) {
        if (part.kind == PART_NAME_CHILD && !memberName) return;
        AstNode** slot = &FieldAt<AstNode*>(node, part.at);
        if (*slot) visit(slot);
    } else if constexpr (part.kind == PART_CHILDREN) {
        // The count and the array are read afresh before each entry.
        for (int32_t i = 0; i < FieldAt<int32_t>(node, part.countAt); i++) {
            AstNode** array = FieldAt<AstNode**>(node, part.at);
            if (!array) return;
            if (array[i]) visit(&array[i]);
        }
    } else if constexpr (part.kind == PART_RECORDS) {
        part.records->walk(
            node, [](AstNode** slot, void* c) { (*static_cast<Visit*>(c))(slot); }, &visit);
    }
}

// A row without children uses none of its arguments.
template <int32_t Type, typename Visit, int... K>
void WalkRow([[maybe_unused]] AstNode* node, [[maybe_unused]] bool memberName,
             [[maybe_unused]] Visit& visit, std::integer_sequence<int, K...>) {
    (WalkPart<Type, K>(node, memberName, visit), ...);
}

template <int32_t Type, typename Visit>
void WalkType(AstNode* node, bool memberName, Visit& visit) {
    WalkRow<Type>(node, memberName, visit,
                  std::make_integer_sequence<int, kChildren.rows[Type].count>{});
}

template <typename Visit, int32_t... Types>
void WalkAnyType(AstNode* node, bool memberName, Visit& visit,
                 std::integer_sequence<int32_t, Types...>) {
    using Walk = void (*)(AstNode*, bool, Visit&);
    static constexpr Walk walks[] = {WalkType<Types, Visit>...};
    walks[node->type](node, memberName, visit);
}

// Calls visit(slot) for every non-null child slot in the fixed order; the
// member name's slot only when memberName is set.
template <typename Visit>
void WalkChildSlots(AstNode* node, bool memberName, Visit& visit) {
    if (node->type < 0 || node->type >= AST_TYPE_COUNT) return;
    WalkAnyType(node, memberName, visit, std::make_integer_sequence<int32_t, AST_TYPE_COUNT>{});
}

// Copies the payload of `from` into `to` (whose header is already set): the
// payload bytes as they stand, then a fresh copy of every owned part.
void ClonePayload(const AstNode* from, AstNode* to) {
    const PayloadLayout& row = kLayouts[from->type];
    std::memcpy(reinterpret_cast<char*>(to) + kPayloadAt,
                reinterpret_cast<const char*>(from) + kPayloadAt, row.size);
    for (int k = 0; k < row.partCount; k++) {
        const PayloadPart& part = row.parts[k];
        int32_t count = part.countAt ? FieldAt<int32_t>(from, part.countAt) : 0;
        switch (part.kind) {
            case PART_CHILD:
            case PART_NAME_CHILD:
                FieldAt<AstNode*>(to, part.at) = CloneAst(FieldAt<AstNode*>(from, part.at));
                break;
            case PART_CHILDREN:
                FieldAt<AstNode**>(to, part.at) =
                    CopyNodes(FieldAt<AstNode**>(from, part.at), count);
                break;
            case PART_TEXT:
                FieldAt<char*>(to, part.at) = CopyText(FieldAt<char*>(from, part.at));
                break;
            case PART_TEXTS:
                FieldAt<char**>(to, part.at) = CopyTexts(FieldAt<char**>(from, part.at), count);
                break;
            case PART_INTS:
                FieldAt<int32_t*>(to, part.at) = CopyInts(FieldAt<int32_t*>(from, part.at), count);
                break;
            case PART_RECORDS:
                part.records->clone(from, to);
                break;
        }
    }
}

// Frees every part the node owns (not the node, nor its label).
void FreePayload(AstNode* node) {
    const PayloadLayout& row = kLayouts[node->type];
    for (int k = 0; k < row.partCount; k++) {
        const PayloadPart& part = row.parts[k];
        int32_t count = part.countAt ? FieldAt<int32_t>(node, part.countAt) : 0;
        switch (part.kind) {
            case PART_CHILD:
            case PART_NAME_CHILD:
                FreeAst(FieldAt<AstNode*>(node, part.at));
                break;
            case PART_CHILDREN:
                FreeNodes(FieldAt<AstNode**>(node, part.at), count);
                break;
            case PART_TEXT:
                std::free(FieldAt<char*>(node, part.at));
                break;
            case PART_TEXTS:
                FreeTexts(FieldAt<char**>(node, part.at), count);
                break;
            case PART_INTS:
                std::free(FieldAt<int32_t*>(node, part.at));
                break;
            case PART_RECORDS:
                part.records->release(node);
                break;
        }
    }
}

}  // namespace

void BeginAstBudget(AstBudget* budget, const char* sourceName) {
    budget->count = 0;
    budget->sourceName = sourceName;
    budget->outer = g_budget;
    g_budget = budget;
}

void EndAstBudget(AstBudget* budget) {
    if (g_budget == budget && budget->outer != nullptr) g_budget = budget->outer;
    budget->outer = nullptr;
}

void SetAstSourceName(const char* name) { g_budget->sourceName = name; }
void ResetAstNodeCount() { g_budget->count = 0; }
int32_t AstNodeCount() { return g_budget->count; }

AstNode* NewAstNode(int32_t type) {
    CountNode();
    auto* node = static_cast<AstNode*>(AllocMemory(sizeof(AstNode)));
    if (node) node->type = type;
    return node;
}

AstNode* CloneAst(const AstNode* node) {
    if (!node) return nullptr;
    CountNode();
    auto* copy = static_cast<AstNode*>(AllocMemory(sizeof(AstNode)));
    if (!copy) return nullptr;
    copy->line = node->line;
    copy->column = node->column;
    copy->endLine = node->endLine;
    copy->endColumn = node->endColumn;
    copy->label = CopyText(node->label);
    copy->type = node->type;
    copy->staticType = node->staticType;
    if (node->type < 0 || node->type >= AST_TYPE_COUNT) {
        LogError("Unhandled AST node type %d\n", node->type);
        MarkCompileError();
        return copy;
    }
    ClonePayload(node, copy);
    return copy;
}

void FreeAst(AstNode* node) {
    if (!node) return;
    std::free(node->label);
    node->label = nullptr;
    if (node->type < 0 || node->type >= AST_TYPE_COUNT) {
        std::printf("Warning: Unknown AST node type in FreeAst: %d\n", node->type);
    } else {
        FreePayload(node);
    }
    std::free(node);
}

void ForEachAstChild(AstNode* node, AstVisitor visit, void* context) {
    if (!node || !visit) return;
    auto child = [&](AstNode** slot) { visit(*slot, context); };
    WalkChildSlots(node, false, child);
}

void ForEachAstChildSlot(AstNode* node, AstSlotVisitor visit, void* context) {
    if (!node || !visit) return;
    auto slot = [&](AstNode** at) { visit(at, context); };
    WalkChildSlots(node, true, slot);
}

bool IsConstantTrue(const AstNode* node) {
    if (!node) return true;
    if (node->type != AST_LITERAL) return false;
    if (node->literal.kind == LIT_INT && node->literal.text) {
        int64_t value = 0;
        return ParseIntLiteral(node->literal.text, &value) && value != 0;
    }
    if (node->literal.kind == LIT_BOOL) {
        return node->literal.text && std::strcmp(node->literal.text, "true") == 0;
    }
    return false;
}

void PushAstNode(AstNodeList* list, AstNode* node) {
    size_t bytes = sizeof(AstNode*) * size_t(list->count + 1);
    auto** grown = static_cast<AstNode**>(ReallocMemory(list->nodes, bytes));
    if (!grown) return;
    grown[list->count] = node;
    list->nodes = grown;
    list->count++;
}

}  // namespace pelkor
