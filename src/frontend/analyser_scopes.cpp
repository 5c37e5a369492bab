// Scopes and symbols of the analyser: CREATE_SCOPES gives every function, for
// loop, block and class its own scope; DECLARE_SYMBOLS enters the predeclared
// names and every declaration, checks imports, exports and base classes,
// builds the class table and flattens class layouts.
#include "frontend/analyser_scopes.h"

#include <strings.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hash.h"
#include "core/modules.h"
#include "core/sysmem.h"

namespace pelkor {

// Builds the scope tree and fills it with symbols in two walks. CreateScopes gives scope-forming
// nodes a scope and records it in state->nodeScopes; DeclareSymbols walks again, finds those
// scopes through ScopeOfNode and enters each declaration through DeclareSymbol. Both walks move
// state->currentScope down and put it back on the way up. When all names are known, base classes
// are checked, the class table is built, cycles are marked, layouts are flattened and class names
// in annotations are resolved, in that order. The state owns the scopes and class rows; names and
// nodes are borrowed from the tree.
AnalyserHooks g_analyserHooks = {};

// Replaces all hooks at once. While listModuleExports is null, imported names are declared without
// being checked against a module.
void InstallAnalyserHooks(const AnalyserHooks& hooks) { g_analyserHooks = hooks; }

namespace {

constexpr int32_t FIRST_SCOPE_CAPACITY = 64;
constexpr size_t EXPORT_LIST_BYTES = 256;

struct Intrinsic {
    const char* name;
    uint32_t result;
};

// The result column becomes the symbol's resultMask, the type a call of the intrinsic yields; the
// symbol itself has type TYPE_BUILTIN.
constexpr Intrinsic INTRINSICS[] = {
    {"len", TYPE_INT},        {"type", TYPE_INT},   {"is_nil", TYPE_BOOL}, {"is_array", TYPE_BOOL},
    {"is_object", TYPE_BOOL}, {"str", TYPE_STRING}, {"int", TYPE_INT},     {"float", TYPE_FLOAT},
    {"char", TYPE_CHAR},      {"u8", TYPE_INT},     {"i8", TYPE_INT},      {"u16", TYPE_INT},
    {"i16", TYPE_INT},        {"u32", TYPE_INT},    {"i32", TYPE_INT},
};

// The maps hold bare pointers in Value form, so they don't own what is stored; FreeScope has to
// free the symbols itself.
inline Value AsMapValue(void* pointer) { return Value(reinterpret_cast<uintptr_t>(pointer)); }
template <typename T>
inline T* FromMapValue(Value value) {
    return reinterpret_cast<T*>(uintptr_t(value));
}

// Functions, classes, enums, parameters and catch variables are not in this list, so only the
// kinds named here are flagged readOnly by DeclareSymbol.
bool IsReadOnlyKind(int32_t kind) {
    return kind == SYM_CONSTANT || kind == SYM_IMPORT || kind == SYM_LOOP_VARIABLE ||
           kind == SYM_MODULE || kind == SYM_BUILTIN_FUNCTION || kind == SYM_BUILTIN_CLASS;
}

bool AppendScope(AnalyserState* state, AnalysisScope* scope) {
    // The list starts at 64 entries and doubles to 128, 256 and so on. Pointer and capacity change
    // only after the block has grown, so a failure leaves the old list usable.
    if (state->scopeCount == state->scopeCapacity) {
        int32_t grown = state->scopeCapacity > 0 ? state->scopeCapacity * 2 : FIRST_SCOPE_CAPACITY;
        void* block = ReallocMemory(state->scopes, sizeof(AnalysisScope*) * size_t(grown));
        if (block == nullptr) return false;
        state->scopes = static_cast<AnalysisScope**>(block);
        state->scopeCapacity = grown;
    }
    state->scopes[state->scopeCount++] = scope;
    return true;
}

void FreeScope(AnalysisScope* scope) {
    // The symbols are reached only through the map, so they must be freed before it is.
    uint32_t cursor = 0;
    while (HashMapEntry* e = NextHashMapEntry(scope->symbols, &cursor))
        std::free(FromMapValue<AnalysisSymbol>(e->value));
    FreeHashMap(scope->symbols);
    std::free(scope);
}

// Room for one more pointer-sized entry in a growable list.
template <typename T>
bool GrowList(T** items, int32_t count, int32_t* capacity) {
    if (count < *capacity) return true;
    // Capacity goes 0, 8, 16, 32. On failure neither the pointer nor the capacity changes, and the
    // caller drops the new entry.
    int32_t grown = *capacity > 0 ? *capacity * 2 : 8;
    void* block = ReallocMemory(*items, sizeof(T) * size_t(grown));
    if (block == nullptr) return false;
    *items = static_cast<T*>(block);
    *capacity = grown;
    return true;
}

// ---- CREATE_SCOPES ----

struct ScopeWalk {
    AnalyserState* state;
};

void CreateScopesVisit(AstNode* node, void* context);

void MapNodeScope(AnalyserState* state, const AstNode* node, AnalysisScope* scope) {
    // The key is the node's address, so nodes must stay where they are for as long as the scopes
    // are in use.
    PutHashMapEntry(state->nodeScopes, VALUE_NONE, uint64_t(uintptr_t(node)), AsMapValue(scope), 0);
}

void CreateScopesVisit(AstNode* node, void* context) {
    auto* walk = static_cast<ScopeWalk*>(context);
    AnalyserState* state = walk->state;
    // A function and its body block get two nested scopes, with the parameters in the outer one. A
    // body variable named like a parameter is therefore a shadowing warning and not a
    // redeclaration. The same holds for a `for` header and its block.
    bool ownScope = node->type == AST_FUNCTION || node->type == AST_FOR ||
                    node->type == AST_BLOCK || node->type == AST_CLASS;
    if (!ownScope) {
        ForEachAstChild(node, CreateScopesVisit, context);
        return;
    }
    AnalysisScope* outer = state->currentScope;
    AnalysisScope* scope = NewAnalysisScope(state, outer, node->type == AST_CLASS ? 1 : 0);
    // Without memory the whole subtree goes without scopes. ScopeOfNode then gives null for its
    // nodes, and the declaring walk falls back to the scope it is in.
    if (scope == nullptr) return;
    MapNodeScope(state, node, scope);
    state->currentScope = scope;
    ForEachAstChild(node, CreateScopesVisit, context);
    state->currentScope = outer;
}

// ---- DECLARE_SYMBOLS ----

AnalysisSymbol* DeclareCounted(AnalysisScope* scope, AstNode* node, const char* name, int32_t kind,
                               uint32_t declared) {
    // For names that have a value from the moment they are declared, so the declaration counts as
    // the first write. Variables and constants don't come through here, because they count a write
    // only if they have an initializer.
    AnalysisSymbol* symbol = DeclareSymbol(scope, node, name, kind);
    if (symbol == nullptr) return nullptr;
    symbol->declaredMask = declared;
    symbol->writeCount++;
    return symbol;
}

// Runs before the walk over the program, so a top-level declaration that reuses one of these names
// is reported as a redeclaration. In inner scopes DeclareSymbol lets modules, intrinsics and
// built-in classes be shadowed without a warning. The root node supplies the source position.
void DeclarePredeclared(AnalyserState* state) {
    AnalysisScope* global = state->globalScope;
    AstNode* root = state->root;
    for (uint32_t i = 0; i < g_builtinModuleCount; i++) {
        const BuiltinModule* module = g_builtinModules[i];
        if (module != nullptr && module->name != nullptr)
            DeclareCounted(global, root, module->name, SYM_MODULE, TYPE_MODULE);
    }
    for (HostModule* m = GetHostModuleList(); m != nullptr; m = m->next)
        DeclareCounted(global, root, m->name, SYM_MODULE, TYPE_MODULE);
    for (const Intrinsic& in : INTRINSICS) {
        AnalysisSymbol* s =
            DeclareCounted(global, root, in.name, SYM_BUILTIN_FUNCTION, TYPE_BUILTIN);
        if (s != nullptr) s->resultMask = in.result;
    }
    AnalysisSymbol* e = DeclareCounted(global, root, "Exception", SYM_BUILTIN_CLASS, TYPE_CLASS);
    if (e != nullptr) e->currentMask = TYPE_CLASS;
}

// An untyped parameter reads as any value: the parser strips the optional bit
// from -1, which must not make it look like a near-complete type set.
uint32_t ParameterMask(const FunctionNode& f, int32_t i) {
    if (f.paramTypes == nullptr) return 0;
    uint32_t mask = uint32_t(f.paramTypes[i]);
    // With the optional bit taken out of -1, putting it back gives TYPE_ANY again, so the mask is
    // recognised. A real type set such as TYPE_INT with the optional bit fails this test and comes
    // back as plain TYPE_INT.
    if ((mask | PARAM_OPTIONAL) == TYPE_ANY) return TYPE_ANY;
    return mask & ~uint32_t(PARAM_OPTIONAL);
}

void DeclareVisit(AstNode* node, void* context);

void WalkIn(AnalyserState* state, AstNode* node, AnalysisScope* scope) {
    AnalysisScope* outer = state->currentScope;
    // A node without a scope of its own is walked in the current one.
    if (scope != nullptr) state->currentScope = scope;
    ForEachAstChild(node, DeclareVisit, state);
    state->currentScope = outer;
}

void DeclareFunction(AnalyserState* state, AstNode* node) {
    FunctionNode& f = node->function;
    const char* shown = f.name != nullptr ? f.name : "<anonymous>";
    // Lambdas too: a function record holds no more parameter masks than this.
    if (f.paramCount > MAX_FUNCTION_PARAMETERS) {
        ReportError(node, DIAG_ARG_COUNT, "Function '%s' has %d parameters; the maximum is %d.\n",
                    shown, f.paramCount, MAX_FUNCTION_PARAMETERS);
    }
    if (f.name != nullptr) {
        // The name goes into the surrounding scope before the function's own scope is entered, so
        // code around the function can see it and the body can call itself.
        DeclareCounted(state->currentScope, node, f.name, SYM_FUNCTION, TYPE_FUNCTION);
        // Only a function at the top level counts as the program's Main; a method or nested
        // function of that name does not.
        if (state->currentScope == state->globalScope && std::strcmp(f.name, "Main") == 0)
            state->hasMain = 1;
    }
    AnalysisScope* outer = state->currentScope;
    AnalysisScope* own = ScopeOfNode(state, node);
    if (own != nullptr) state->currentScope = own;
    for (int32_t i = 0; i < f.paramCount; i++) {
        // An unnamed parameter declares nothing but keeps its index, so the remaining names still
        // match their types.
        if (f.paramNames == nullptr || f.paramNames[i] == nullptr) continue;
        AnalysisSymbol* p = DeclareCounted(state->currentScope, node, f.paramNames[i],
                                           SYM_PARAMETER, ParameterMask(f, i));
        if (p != nullptr && p->declaredMask == 0) p->writtenMask = p->initialWritten = TYPE_UNUSED;
    }
    ForEachAstChild(node, DeclareVisit, state);
    state->currentScope = outer;
}

// Loop and catch variables live in their body's scope; a body without its own
// scope declares into the current one, once per name.
void DeclareBodyVariable(AnalyserState* state, AstNode* owner, AstNode* body, const char* name,
                         int32_t kind, uint32_t mask) {
    if (name == nullptr || name[0] == '\0') return;
    AnalysisScope* scope = ScopeOfNode(state, body);
    if (scope == nullptr) {
        scope = state->currentScope;
        // Two loops in a row whose bodies are single statements share the current scope, so the
        // second one finds the variable already there and reuses it without a redeclaration error.
        if (FindLocalSymbol(scope, name) != nullptr) return;
    }
    // The variable is entered before the body is walked, and in the same scope, so a declaration
    // of that name directly in the body is reported as a redeclaration.
    AnalysisSymbol* s = DeclareCounted(scope, owner, name, kind, mask);
    if (s != nullptr && mask == 0) s->writtenMask = s->initialWritten = TYPE_UNUSED;
}

void DeclareVar(AnalyserState* state, AstNode* node) {
    VarNode& v = node->var;
    // A variable marked global goes into the global scope from any depth, where the purity pass
    // also finds it.
    AnalysisScope* scope = v.isGlobal ? state->globalScope : state->currentScope;
    if (v.name != nullptr) {
        AnalysisSymbol* s = DeclareSymbol(scope, node, v.name, SYM_VARIABLE);
        if (s != nullptr) {
            s->declaredMask = uint32_t(v.declaredType);
            // Without an initializer the write count stays at 0, so the symbol can be told apart
            // from one that has been given a value.
            if (v.initializer != nullptr) s->writeCount++;
        }
    }
    // The variable is already in scope while its initializer is walked, and the walk is needed
    // because an initializer may hold functions with declarations of their own.
    if (v.initializer != nullptr) DeclareVisit(v.initializer, state);
}

void DeclareConst(AnalyserState* state, AstNode* node) {
    ConstNode& c = node->constDecl;
    if (c.name != nullptr) {
        // The name is entered even if the initializer turns out to be missing, so later uses of it
        // still find a symbol.
        AnalysisSymbol* s = DeclareSymbol(state->currentScope, node, c.name, SYM_CONSTANT);
        if (s != nullptr) {
            s->declaredMask = uint32_t(c.declaredType);
            if (c.initializer != nullptr) s->writeCount++;
        }
    }
    if (c.initializer == nullptr) {
        ReportError(node, DIAG_INVALID_CONTROL_FLOW, "const '%s' must have an initializer.\n",
                    c.name != nullptr ? c.name : "");
        return;
    }
    DeclareVisit(c.initializer, state);
}

// The list and the names in it belong to the caller of the hook, so both are freed. An empty
// result with a null list passes through harmlessly.
void FreeExports(ModuleExport* list, int32_t count) {
    for (int32_t i = 0; i < count; i++) std::free(list[i].name);
    std::free(list);
}

// Names joined by ", " within 255 bytes; a name that does not fit ends the
// text with "..." instead.
void ExportListText(const ModuleExport* list, int32_t count, char* out) {
    size_t used = 0;
    out[0] = '\0';
    for (int32_t i = 0; i < count; i++) {
        const char* sep = i > 0 ? ", " : "";
        size_t need = std::strlen(sep) + std::strlen(list[i].name);
        // One byte of the 256 is kept for the terminator. With 250 bytes used, a six-letter name
        // needs 8 with its separator and doesn't fit, but the five bytes of ", ..." end exactly at
        // 255. With 251 used, not even that fits and the text stops there.
        if (used + need > EXPORT_LIST_BYTES - 1) {
            const char* tail = i > 0 ? ", ..." : "...";
            if (used + std::strlen(tail) <= EXPORT_LIST_BYTES - 1) std::strcat(out, tail);
            return;
        }
        std::strcat(out, sep);
        std::strcat(out, list[i].name);
        used += need;
    }
}

bool IsRemoteModule(const char* text) {
    return std::strncmp(text, "http://", 7) == 0 || std::strncmp(text, "https://", 8) == 0;
}

void CheckImportedName(AstNode* node, const char* module, const char* name,
                       const ModuleExport* list, int32_t count, uint32_t* mask) {
    // No export list means nothing is known about the module, so the name is accepted and its mask
    // left alone.
    if (count == 0) return;
    for (int32_t i = 0; i < count; i++) {
        if (std::strcmp(list[i].name, name) != 0) continue;
        // A concrete type written in the import wins over the module's. The exported type is used
        // only when the import left it open, and only if it is known itself.
        bool open = *mask == TYPE_ANY || *mask == 0 || *mask == TYPE_UNUSED;
        if (open && list[i].type != 0) *mask = list[i].type;
        return;
    }
    // A name missing from a remote module's list is not an error.
    if (IsRemoteModule(module)) return;
    char text[EXPORT_LIST_BYTES];
    ExportListText(list, count, text);
    // Only after no exact match was found: a name that differs just in case, such as `readfile`
    // for `readFile`, gets a suggestion instead of the general message.
    for (int32_t i = 0; i < count; i++) {
        if (strcasecmp(list[i].name, name) != 0) continue;
        ReportError(node, DIAG_IMPORT_RESOLUTION,
                    "Library '%s' has no export '%s' - did you mean '%s'? (exports: %s)\n", module,
                    name, list[i].name, text);
        return;
    }
    ReportError(node, DIAG_IMPORT_RESOLUTION, "Library '%s' has no export '%s'. Exports: %s\n",
                module, name, text);
}

void DeclareImport(AnalyserState* state, AstNode* node) {
    ImportNode& im = node->importDecl;
    const char* module = im.moduleName != nullptr ? im.moduleName : "";
    ModuleExport* list = nullptr;
    int32_t count = 0;
    if (g_analyserHooks.listModuleExports != nullptr && im.moduleName != nullptr)
        count = g_analyserHooks.listModuleExports(im.moduleName, &list);
    // Guards against a hook that reports a count without a list; from here on, count alone says
    // whether there is something to check.
    if (list == nullptr) count = 0;
    for (int32_t i = 0; i < im.count; i++) {
        const char* name = im.names[i];
        if (name == nullptr) continue;
        const char* alias = im.aliases != nullptr ? im.aliases[i] : nullptr;
        // The check uses the exported name and the declaration the local one, so `a as b` looks
        // for a in the module and declares b here.
        const char* local = alias != nullptr && alias[0] != '\0' ? alias : name;
        // TYPE_UNUSED counts as open in CheckImportedName, so an import without types takes the
        // exported type when there is one.
        uint32_t mask = im.importTypes != nullptr ? uint32_t(im.importTypes[i]) : TYPE_UNUSED;
        CheckImportedName(node, module, name, list, count, &mask);
        // Declared even after a failed check, so one wrong import doesn't make every later use of
        // the name an undefined symbol.
        AnalysisSymbol* s = DeclareCounted(state->currentScope, node, local, SYM_IMPORT, mask);
        if (s != nullptr) s->currentMask = mask;
    }
    FreeExports(list, count);
}

void DeclareExport(AnalyserState* state, AstNode* node) {
    ExportNode& ex = node->exportDecl;
    for (int32_t i = 0; i < ex.count; i++) {
        const char* name = ex.names[i];
        if (name == nullptr) continue;
        // The lookup happens during the walk, so only names entered so far are found: an export
        // statement has to come after the declaration it names.
        AnalysisSymbol* s = LookupSymbol(state->currentScope, name);
        if (s == nullptr) {
            ReportError(node, DIAG_UNDEFINED_SYMBOL, "Exported symbol '%s' is not declared.\n",
                        name);
            continue;
        }
        state->hasExports = 1;
        s->exported = 1;
        // Being exported counts as a use, even if the program itself doesn't read the symbol.
        s->useCount++;
    }
}

void DeclareForeach(AnalyserState* state, AstNode* node) {
    ForeachNode& f = node->foreach;
    // The iterable is walked before the loop variables exist and outside the body's scope, because
    // it is evaluated before the first round.
    if (f.iterable != nullptr) DeclareVisit(f.iterable, state);
    if (f.body == nullptr) return;
    DeclareBodyVariable(state, node, f.body, f.firstVar, SYM_LOOP_VARIABLE, 0);
    DeclareBodyVariable(state, node, f.body, f.secondVar, SYM_LOOP_VARIABLE, 0);
    DeclareVisit(f.body, state);
}

void DeclareIter(AnalyserState* state, AstNode* node) {
    IterNode& it = node->iter;
    if (it.from != nullptr) DeclareVisit(it.from, state);
    if (it.to != nullptr) DeclareVisit(it.to, state);
    if (it.body == nullptr) return;
    // The loop variable is entered as an integer, unlike the foreach variables, whose type is not
    // known at this point.
    DeclareBodyVariable(state, node, it.body, it.variable, SYM_LOOP_VARIABLE, TYPE_INT);
    DeclareVisit(it.body, state);
}

void DeclareTry(AnalyserState* state, AstNode* node) {
    TryNode& t = node->tryStmt;
    if (t.tryBlock != nullptr) DeclareVisit(t.tryBlock, state);
    if (t.catchBlock != nullptr) {
        DeclareBodyVariable(state, node, t.catchBlock, t.catchVar, SYM_CATCH_VARIABLE,
                            TYPE_INSTANCE);
        // The caught variable was entered in this block's scope, so it is not visible in the try
        // or finally block.
        DeclareVisit(t.catchBlock, state);
    }
    if (t.finallyBlock != nullptr) DeclareVisit(t.finallyBlock, state);
}

void DeclareVisit(AstNode* node, void* context) {
    auto* state = static_cast<AnalyserState*>(context);
    switch (node->type) {
        case AST_FUNCTION:
            DeclareFunction(state, node);
            return;
        case AST_VAR:
            DeclareVar(state, node);
            return;
        case AST_CONST:
            DeclareConst(state, node);
            return;
        case AST_BLOCK:
        case AST_FOR:
            WalkIn(state, node, ScopeOfNode(state, node));
            return;
        case AST_IMPORT:
            DeclareImport(state, node);
            return;
        case AST_EXPORT:
            DeclareExport(state, node);
            return;
        case AST_FOREACH:
            DeclareForeach(state, node);
            return;
        case AST_ITER:
            DeclareIter(state, node);
            return;
        case AST_TRY:
            DeclareTry(state, node);
            return;
        case AST_CLASS:
            // The class name belongs to the surrounding scope and the members to the class's own,
            // which is flagged isClass so that members named like outer symbols draw no shadowing
            // warning.
            if (node->classDecl.name != nullptr)
                DeclareCounted(state->currentScope, node, node->classDecl.name, SYM_CLASS,
                               TYPE_CLASS);
            WalkIn(state, node, ScopeOfNode(state, node));
            return;
        case AST_ENUM:
            if (node->enumDecl.name != nullptr)
                DeclareCounted(state->currentScope, node, node->enumDecl.name, SYM_ENUM,
                               TYPE_OBJECT);
            // Enum members are not entered as symbols; only the enum's own name is.
            return;
        default:
            // Other nodes open no scope, so their children are declared into the current one.
            ForEachAstChild(node, DeclareVisit, state);
            return;
    }
}

// ---- base classes and the class table ----

void BaseClassVisit(AstNode* node, void* context) {
    // Runs after all declarations have been entered, so a class may extend one that appears later
    // in the source. Any visible symbol will do here, including the predeclared Exception, which
    // has no row in the class table.
    auto* state = static_cast<AnalyserState*>(context);
    if (node->type == AST_CLASS && node->classDecl.parentName != nullptr) {
        AnalysisScope* from = ScopeOfNode(state, node);
        AnalysisSymbol* s =
            LookupSymbol(from != nullptr ? from : state->globalScope, node->classDecl.parentName);
        if (s != nullptr) {
            s->useCount++;
        } else {
            ReportError(node, DIAG_UNDEFINED_SYMBOL, "Base class '%s' not found.\n",
                        node->classDecl.parentName);
        }
    }
    ForEachAstChild(node, BaseClassVisit, context);
}

struct ClassCollect {
    AstNodeList nodes;
};

void CollectClassesVisit(AstNode* node, void* context) {
    auto* collect = static_cast<ClassCollect*>(context);
    if (node->type == AST_CLASS && node->classDecl.name != nullptr)
        PushAstNode(&collect->nodes, node);
    ForEachAstChild(node, CollectClassesVisit, context);
}

void BuildClassTable(AnalyserState* state) {
    ClassCollect collect = {};
    CollectClassesVisit(state->root, &collect);
    // Nothing was pushed, so there is no list to free, and classCount stays 0, which makes
    // DeclareSymbols stop early.
    if (collect.nodes.count == 0) return;
    // The table is allocated once at its final size. Pointers to rows are kept during the layout
    // step, so it must not be moved or grown later.
    auto* rows = static_cast<ClassInfo*>(AllocMemoryArray(sizeof(ClassInfo), collect.nodes.count));
    if (rows != nullptr) {
        for (int32_t i = 0; i < collect.nodes.count; i++) {
            AstNode* n = collect.nodes.nodes[i];
            // Only these three fields are set; the layout code relies on the others, such as done,
            // fieldCount and the list pointers, starting at zero.
            rows[i].name = n->classDecl.name;
            rows[i].parentName = n->classDecl.parentName;
            rows[i].node = n;
        }
        state->classes = rows;
        state->classCount = collect.nodes.count;
    }
    std::free(collect.nodes.nodes);
}

void CheckCircularInheritance(AnalyserState* state) {
    for (int32_t r = 0; r < state->classCount; r++) {
        ClassInfo* row = &state->classes[r];
        ClassInfo* at = row;
        // The step limit ends a walk that runs into a cycle the row is not part of. With A
        // extending B, B extending A and D extending A, the walk from D visits A, B, A and stops
        // after 3 steps without an error, while A and B each find themselves again and are
        // reported.
        for (int32_t step = 0; step < state->classCount && at->parentName != nullptr; step++) {
            at = FindClassRowByName(state, at->parentName);
            if (at == nullptr) break;
            if (at != row) continue;
            ReportError(row->node, DIAG_CIRCULAR_INHERITANCE,
                        "Class '%s' is part of a circular inheritance chain.\n", row->name);
            row->unresolved = 1;
            // Marking the row done makes ResolveClassLayout skip it, so its recursion cannot run
            // around the cycle.
            row->done = 1;
            break;
        }
    }
}

// If the list cannot grow, the name is dropped and the count stays correct.
void AddFieldName(ClassInfo* row, const char* name) {
    if (GrowList(&row->fieldNames, row->fieldCount, &row->fieldCapacity))
        row->fieldNames[row->fieldCount++] = name;
}

void AddMethod(ClassInfo* row, AstNode* method) {
    if (GrowList(&row->methods, row->methodCount, &row->methodCapacity))
        row->methods[row->methodCount++] = method;
}

AstNode* FindMethodNamed(const ClassInfo* row, const char* name) {
    // The names can be compared without a null test, because only methods that have one are added
    // to a row.
    for (int32_t i = 0; i < row->methodCount; i++)
        if (std::strcmp(row->methods[i]->function.name, name) == 0) return row->methods[i];
    return nullptr;
}

// Expects the parent to be resolved already, so that its list includes what it inherited itself.
// The row's own methods are in place as well, which is how overrides are recognised.
void InheritMethods(ClassInfo* row, const ClassInfo* parent) {
    for (int32_t i = 0; i < parent->methodCount; i++) {
        AstNode* inherited = parent->methods[i];
        const char* name = inherited->function.name;
        AstNode* own = FindMethodNamed(row, name);
        if (own == nullptr) {
            AddMethod(row, inherited);
            continue;
        }
        // Constructors may take different parameters from the parent's, so they are not held to
        // the override rule.
        if (std::strcmp(name, "Constructor") == 0) continue;
        if (own->function.paramCount != inherited->function.paramCount) {
            ReportWarning(own, DIAG_OVERRIDE_MISMATCH,
                          "'%s.%s' takes %d parameter(s) but overrides '%s.%s' which takes %d.\n",
                          row->name, name, own->function.paramCount, parent->name, name,
                          inherited->function.paramCount);
        }
    }
}

void ResolveClassLayout(AnalyserState* state, ClassInfo* row) {
    // The inProgress flag is a second stop against endless recursion, next to the rows already
    // marked done by the cycle check.
    if (row->done || row->inProgress) return;
    row->inProgress = 1;
    const ClassNode& c = row->node->classDecl;
    for (int32_t i = 0; i < c.fieldCount; i++) {
        AstNode* f = c.fields[i];
        if (f != nullptr && f->type == AST_VAR && f->var.name != nullptr)
            AddFieldName(row, f->var.name);
    }
    // The methods list of a class can also hold constants, which are entered as fields.
    for (int32_t i = 0; i < c.methodCount; i++) {
        AstNode* m = c.methods[i];
        if (m == nullptr) continue;
        if (m->type == AST_FUNCTION && m->function.name != nullptr) AddMethod(row, m);
        if (m->type == AST_CONST && m->constDecl.name != nullptr)
            AddFieldName(row, m->constDecl.name);
    }
    ClassInfo* parent =
        row->parentName != nullptr ? FindClassRowByName(state, row->parentName) : nullptr;
    // Set for a parent that isn't in the class table, for instance Exception or an imported class,
    // so the lists of such a class are known to be incomplete.
    if (row->parentName != nullptr && parent == nullptr) row->unresolved = 1;
    if (parent != nullptr) {
        // Resolving the parent first makes the result independent of the source order, and its
        // lists already contain those of its ancestors. With C extending B extending A, C copies
        // only from B and still receives the members of A.
        ResolveClassLayout(state, parent);
        // Incompleteness is handed down: if some ancestor could not be found, every class below it
        // is unresolved too.
        if (parent->unresolved) row->unresolved = 1;
        for (int32_t i = 0; i < parent->fieldCount; i++) AddFieldName(row, parent->fieldNames[i]);
        InheritMethods(row, parent);
    }
    row->done = 1;
}

// Replaces the type by TYPE_INSTANCE but keeps the optional bit, so an optional parameter of a
// class type stays optional.
uint32_t InstanceMask(int32_t old) {
    return TYPE_INSTANCE | (uint32_t(old) & uint32_t(PARAM_OPTIONAL));
}

void ClassAnnotationsVisit(AstNode* node, void* context) {
    auto* state = static_cast<AnalyserState*>(context);
    if (node->type == AST_FUNCTION) {
        FunctionNode& f = node->function;
        if (f.returnTypeName != nullptr && FindClassRowByName(state, f.returnTypeName) != nullptr)
            f.returnType = int32_t(InstanceMask(f.returnType));
        AnalysisScope* own = ScopeOfNode(state, node);
        for (int32_t i = 0; f.paramTypeNames != nullptr && i < f.paramCount; i++) {
            char* typeName = f.paramTypeNames[i];
            if (typeName == nullptr) continue;
            ClassInfo* row = FindClassRowByName(state, typeName);
            // A type name that matches no class is freed and cleared, so the names still present
            // after this walk all refer to rows in the table.
            if (row == nullptr) {
                std::free(typeName);
                f.paramTypeNames[i] = nullptr;
                continue;
            }
            if (f.paramTypes != nullptr) f.paramTypes[i] = int32_t(InstanceMask(f.paramTypes[i]));
            AnalysisSymbol* p = own != nullptr && f.paramNames[i] != nullptr
                                    ? FindLocalSymbol(own, f.paramNames[i])
                                    : nullptr;
            // Records on the parameter's symbol which class it holds, since the type mask alone
            // says only that it is an instance.
            if (p != nullptr) p->classNode = row->node;
        }
    }
    ForEachAstChild(node, ClassAnnotationsVisit, context);
}

}  // namespace

AnalysisScope* NewAnalysisScope(AnalyserState* state, AnalysisScope* parent, int32_t isClass) {
    auto* scope = static_cast<AnalysisScope*>(AllocMemory(sizeof(AnalysisScope)));
    if (scope == nullptr) return nullptr;
    scope->symbols = NewHashMap();
    if (scope->symbols == nullptr) {
        std::free(scope);
        return nullptr;
    }
    scope->parent = parent;
    // Ids start at 1, and the global scope, being created first, gets that one.
    scope->id = ++state->nextScopeId;
    scope->isClass = isClass;
    if (!AppendScope(state, scope)) {
        // The scope is still used; only freeing it at the end is lost.
        std::fputs("FATAL: Failed to allocate memory for scopes\n", stderr);
    }
    return scope;
}

// Gives null for a null node and for nodes without a scope, such as a loop body that is a single
// statement; callers must handle that.
AnalysisScope* ScopeOfNode(const AnalyserState* state, const AstNode* node) {
    if (node == nullptr) return nullptr;
    return FromMapValue<AnalysisScope>(
        GetHashMapValue(state->nodeScopes, uint64_t(uintptr_t(node))));
}

// Frees through the flat list and not through the tree, so the order of parents and children
// doesn't matter. The pointers are cleared because they would otherwise refer to freed scopes.
void FreeAnalysisScopes(AnalyserState* state) {
    for (int32_t i = 0; i < state->scopeCount; i++) FreeScope(state->scopes[i]);
    std::free(state->scopes);
    state->scopes = nullptr;
    state->scopeCount = 0;
    state->scopeCapacity = 0;
    state->globalScope = nullptr;
    state->currentScope = nullptr;
    FreeHashMap(state->nodeScopes);
    state->nodeScopes = nullptr;
}

// Looks in this one scope only. Callers test the result for null, so a missing key's value has to
// convert to a null pointer.
AnalysisSymbol* FindLocalSymbol(const AnalysisScope* scope, const char* name) {
    if (scope == nullptr || name == nullptr) return nullptr;
    return FromMapValue<AnalysisSymbol>(GetHashMapValue(scope->symbols, HashName(name)));
}

// Start with a cursor of 0 and call until null comes back; the scope must not gain symbols in
// between.
AnalysisSymbol* NextScopeSymbol(const AnalysisScope* scope, uint32_t* cursor) {
    HashMapEntry* e = NextHashMapEntry(scope->symbols, cursor);
    return e != nullptr ? FromMapValue<AnalysisSymbol>(e->value) : nullptr;
}

AnalysisSymbol* LookupSymbolHash(const AnalysisScope* scope, uint64_t hash) {
    // Goes from the inside outwards, so the innermost declaration of a name wins.
    for (; scope != nullptr; scope = scope->parent) {
        Value v = GetHashMapValue(scope->symbols, hash);
        if (v != VALUE_NONE) return FromMapValue<AnalysisSymbol>(v);
    }
    return nullptr;
}

AnalysisSymbol* LookupSymbol(const AnalysisScope* scope, const char* name) {
    if (name == nullptr) return nullptr;
    return LookupSymbolHash(scope, HashName(name));
}

// Returns null for a missing scope or name, a redeclaration and a lack of memory alike, so callers
// test the result before filling in more. After a redeclaration the first symbol stays in force.
AnalysisSymbol* DeclareSymbol(AnalysisScope* scope, AstNode* node, const char* name, int32_t kind) {
    if (scope == nullptr || name == nullptr) return nullptr;
    uint64_t hash = HashName(name);
    if (HasHashMapValue(scope->symbols, hash)) {
        ReportError(node, DIAG_REDECLARATION, "Redeclaration of '%s'.\n", name);
        return nullptr;
    }
    // Parameters and class members may repeat an outer name silently. For other kinds the search
    // starts at the parent scope, as a clash in the same scope was handled above.
    if (kind != SYM_PARAMETER && !scope->isClass) {
        AnalysisSymbol* outer = LookupSymbolHash(scope->parent, hash);
        if (outer != nullptr && outer->kind != SYM_MODULE && outer->kind != SYM_BUILTIN_FUNCTION &&
            outer->kind != SYM_BUILTIN_CLASS) {
            ReportWarning(node, DIAG_SHADOWED_VARIABLE, "'%s' shadows declaration at line %d.\n",
                          name, outer->line);
        }
    }
    auto* symbol = static_cast<AnalysisSymbol*>(AllocMemory(sizeof(AnalysisSymbol)));
    if (symbol == nullptr) return nullptr;
    symbol->node = node;
    // The text is borrowed, so the symbol must not outlive the tree or the table the name came
    // from.
    symbol->name = name;
    symbol->hash = hash;
    symbol->line = node != nullptr ? node->line : 0;
    symbol->column = node != nullptr ? node->column : 0;
    symbol->scopeId = scope->id;
    symbol->kind = kind;
    symbol->readOnly = IsReadOnlyKind(kind) ? 1 : 0;
    if (!PutHashMapEntry(scope->symbols, VALUE_NONE, hash, AsMapValue(symbol), 0)) {
        std::free(symbol);
        return nullptr;
    }
    return symbol;
}

void CreateScopes(AnalyserState* state, AstNode* root) {
    ScopeWalk walk = {state};
    // The root block shares the global scope instead of getting its own, so the walk starts at its
    // children.
    MapNodeScope(state, root, state->globalScope);
    state->currentScope = state->globalScope;
    ForEachAstChild(root, CreateScopesVisit, &walk);
    state->currentScope = state->globalScope;
}

void DeclareSymbols(AnalyserState* state, AstNode* root) {
    state->currentScope = state->globalScope;
    DeclarePredeclared(state);
    ForEachAstChild(root, DeclareVisit, state);
    state->currentScope = state->globalScope;
    BaseClassVisit(root, state);
    BuildClassTable(state);
    if (state->classCount == 0) return;
    CheckCircularInheritance(state);
    // Cycles have to be marked by now, because the layout step follows parents recursively.
    for (int32_t i = 0; i < state->classCount; i++) ResolveClassLayout(state, &state->classes[i]);
    ClassAnnotationsVisit(root, state);
}

ClassInfo* FindClassRowByName(const AnalyserState* state, const char* name) {
    if (name == nullptr) return nullptr;
    // If two classes share a name, the first one in tree order is found.
    for (int32_t i = 0; i < state->classCount; i++)
        if (std::strcmp(state->classes[i].name, name) == 0) return &state->classes[i];
    return nullptr;
}

ClassInfo* FindClassRowByNode(const AnalyserState* state, const AstNode* node) {
    if (node == nullptr) return nullptr;
    for (int32_t i = 0; i < state->classCount; i++)
        if (state->classes[i].node == node) return &state->classes[i];
    return nullptr;
}

void FreeClassTable(AnalyserState* state) {
    // Only the arrays are freed; the field names and method nodes in them belong to the tree, and
    // inherited ones appear in several rows.
    for (int32_t i = 0; i < state->classCount; i++) {
        std::free(state->classes[i].fieldNames);
        std::free(state->classes[i].methods);
    }
    std::free(state->classes);
    state->classes = nullptr;
    state->classCount = 0;
}

}  // namespace pelkor
