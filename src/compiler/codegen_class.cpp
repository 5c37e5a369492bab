// The registry of the program's classes (with the field lists flattened along
// each parent chain), the context of the class whose body is being compiled,
// and the classification of bare names inside methods.
#include <cstdlib>
#include <cstring>

#include "compiler/codegen.h"
#include "core/sysmem.h"

namespace pelkor {

// ---- registry ----

void FreeClassRegistry(CodegenState* state) {
    // The registry owns the entry array and each entry's flattened name list, but not the names or
    // class nodes, which belong to the syntax tree. A second call finds a count of 0 and null
    // pointers and does nothing.
    ClassRegistry* registry = &state->classes;
    for (int32_t i = 0; i < registry->count; i++) std::free(registry->entries[i].fieldNames);
    std::free(registry->entries);
    registry->entries = nullptr;
    registry->count = 0;
    // This points into the array just freed, so it has to be cleared with it. Later lookups read
    // null as "class not in the registry".
    state->currentClass.entry = nullptr;
}

// The first entry with the name wins, so a second class of the same name is not reachable by name.
// The pointer stays valid until FreeClassRegistry runs.
static ClassRegistryEntry* FindRegistryEntry(CodegenState* state, const char* name) {
    ClassRegistry* registry = &state->classes;
    for (int32_t i = 0; i < registry->count; i++) {
        if (SameText(registry->entries[i].name, name)) return &registry->entries[i];
    }
    return nullptr;
}

// Builds the flat field list: the class's own fields first, then the parent's finished list, which
// is why the parent is resolved first. With A holding x and y, and B extending A with z, the list
// of B is z, x, y. The `resolving` mark stops the recursion when the parent chain leads back to an
// entry still in progress.
static void ResolveClassFields(CodegenState* state, ClassRegistryEntry* entry) {
    if (entry->resolved || entry->resolving) return;
    entry->resolving = 1;
    const ClassNode* cls = &entry->node->classDecl;
    int32_t own = cls->fieldCount;
    ClassRegistryEntry* parent = nullptr;
    if (entry->parentName != nullptr) {
        parent = FindRegistryEntry(state, entry->parentName);
        if (parent != nullptr) {
            ResolveClassFields(state, parent);
        } else {
            // The parent is not a class of this program, so the list cannot be complete.
            // MayBeDeclaredField then answers yes to any name.
            entry->hasUnknownAncestor = 1;
        }
    }
    // A parent reached again while resolving (a cycle) adds what it has so far.
    int32_t inherited = parent != nullptr ? parent->fieldCount : 0;
    const char** names = nullptr;
    if (own + inherited > 0) {
        names = static_cast<const char**>(
            AllocMemoryArray(sizeof(const char*), size_t(own + inherited)));
    }
    // Counts the slots really filled, so that fieldCount stays 0 when there is no array to read.
    int32_t n = 0;
    if (names != nullptr) {
        for (int32_t i = 0; i < own; i++) {
            const AstNode* field = cls->fields[i];
            // A field that is not a variable keeps its slot with a null name, so own slot i still
            // matches cls->fields[i].
            names[n++] = field != nullptr && field->type == AST_VAR ? field->var.name : nullptr;
        }
        // Copies the pointers, not the text. Each entry has an array of its own, which
        // FreeClassRegistry can free separately.
        for (int32_t i = 0; i < inherited; i++) names[n++] = parent->fieldNames[i];
    }
    // Read after the parent was resolved, so an unknown ancestor further up marks each class below
    // it: if A extends an unknown class and B extends A, both carry the flag.
    if (parent != nullptr && parent->hasUnknownAncestor) entry->hasUnknownAncestor = 1;
    std::free(entry->fieldNames);
    entry->fieldNames = names;
    entry->fieldCount = n;
    entry->resolved = 1;
    entry->resolving = 0;
}

// Registers the classes that are direct statements of the root block. Counting them first lets the
// array be allocated once at its final size, so entry pointers held during resolution do not move.
void BuildClassRegistry(CodegenState* state, AstNode* root) {
    FreeClassRegistry(state);
    if (root == nullptr || root->type != AST_BLOCK) return;
    int32_t classes = 0;
    for (int32_t i = 0; i < root->block.count; i++) {
        const AstNode* s = root->block.statements[i];
        if (s != nullptr && s->type == AST_CLASS) classes++;
    }
    if (classes == 0) return;
    ClassRegistry* registry = &state->classes;
    registry->entries = static_cast<ClassRegistryEntry*>(
        AllocMemoryArray(sizeof(ClassRegistryEntry), size_t(classes)));
    if (registry->entries == nullptr) return;
    for (int32_t i = 0; i < root->block.count; i++) {
        AstNode* s = root->block.statements[i];
        if (s == nullptr || s->type != AST_CLASS) continue;
        ClassRegistryEntry* entry = &registry->entries[registry->count++];
        // The zeroed entry starts with no field list and both resolve marks clear, which
        // ResolveClassFields depends on.
        std::memset(entry, 0, sizeof(ClassRegistryEntry));
        entry->name = s->classDecl.name;
        entry->parentName = s->classDecl.parentName;
        entry->node = s;
    }
    // Resolving waits until all entries exist, so a class may extend one declared further down. A
    // parent already resolved through its child returns at once here.
    for (int32_t i = 0; i < registry->count; i++) ResolveClassFields(state, &registry->entries[i]);
}

// ---- current class ----

void LeaveClassContext(CodegenState* state) {
    // Frees the four parallel arrays but not the nodes and names they point to. Zeroing the whole
    // struct makes a repeated call harmless and leaves a null name, which means "not inside a
    // class".
    CurrentClass* current = &state->currentClass;
    std::free(current->fieldNames);
    std::free(current->fieldNodes);
    std::free(current->memberNames);
    std::free(current->memberNodes);
    std::memset(current, 0, sizeof(CurrentClass));
}

// Serves field and member lists alike. A null result stands for a missing node or a kind without a
// name here.
static const char* MemberName(const AstNode* member) {
    if (member == nullptr) return nullptr;
    switch (member->type) {
        case AST_FUNCTION:
            return member->function.name;
        case AST_VAR:
            return member->var.name;
        case AST_CONST:
            return member->constDecl.name;
        default:
            return nullptr;
    }
}

void EnterClassContext(CodegenState* state, AstNode* classNode) {
    // Contexts do not nest: entering a class drops the one before, and a null or non-class node
    // leaves no current class at all.
    LeaveClassContext(state);
    if (classNode == nullptr || classNode->type != AST_CLASS) return;
    CurrentClass* current = &state->currentClass;
    const ClassNode* cls = &classNode->classDecl;
    current->name = cls->name;
    // Null when BuildClassRegistry did not record the class, for example one that is not a direct
    // statement of the root. Own fields and members still work then, but inherited names are not
    // found.
    current->entry = FindRegistryEntry(state, cls->name);
    if (cls->fieldCount > 0) {
        current->fieldNames =
            static_cast<const char**>(AllocMemoryArray(sizeof(char*), size_t(cls->fieldCount)));
        current->fieldNodes =
            static_cast<AstNode**>(AllocMemoryArray(sizeof(AstNode*), size_t(cls->fieldCount)));
        // The count is set only once both arrays exist, so loops bounded by it never index a null
        // array. If one allocation fails, LeaveClassContext frees the other.
        if (current->fieldNames != nullptr && current->fieldNodes != nullptr) {
            for (int32_t i = 0; i < cls->fieldCount; i++) {
                AstNode* field = cls->fields[i];
                current->fieldNodes[i] = field;
                current->fieldNames[i] =
                    field != nullptr && field->type == AST_VAR ? field->var.name : nullptr;
            }
            current->fieldCount = cls->fieldCount;
        }
    }
    if (cls->methodCount > 0) {
        current->memberNames =
            static_cast<const char**>(AllocMemoryArray(sizeof(char*), size_t(cls->methodCount)));
        current->memberNodes =
            static_cast<AstNode**>(AllocMemoryArray(sizeof(AstNode*), size_t(cls->methodCount)));
        if (current->memberNames != nullptr && current->memberNodes != nullptr) {
            for (int32_t i = 0; i < cls->methodCount; i++) {
                current->memberNodes[i] = cls->methods[i];
                // Constants sit in this list beside functions, so a match by name does not yet
                // mean the member can be called.
                current->memberNames[i] = MemberName(cls->methods[i]);
            }
            current->memberCount = cls->methodCount;
        }
    }
}

void ResetCompilerState(CodegenState* state) {
    // Ends the class context but keeps the registry, which has its own lifetime.
    LeaveClassContext(state);
    state->initBlock = 0;
    state->inlineKeywordDepth = 0;
    state->inlineCount = 0;
    state->currentFunctionName = nullptr;
    // EmitLineRecord ignores lines of 0 or less, so -1 equals no recordable line and the next one
    // is written.
    state->lastLine = -1;
}

const char* GetCurrentClassName(CodegenState* state) { return state->currentClass.name; }

// The declared type wins over the inferred one. A result of 0 means no type is known.
static TypeMask FieldMask(const AstNode* field) {
    if (field == nullptr || field->type != AST_VAR) return 0;
    return field->var.declaredType != 0 ? TypeMask(field->var.declaredType)
                                        : TypeMask(field->staticType);
}

// Looks at the fields the current class declares itself; GetFieldTypeInHierarchy covers the
// ancestors. A result of 0 can mean an unknown field as well as an untyped one.
TypeMask GetClassFieldType(CodegenState* state, const char* name) {
    const CurrentClass* current = &state->currentClass;
    if (current->name == nullptr) return 0;
    for (int32_t i = 0; i < current->fieldCount; i++) {
        if (SameText(current->fieldNames[i], name)) return FieldMask(current->fieldNodes[i]);
    }
    return 0;
}

// May return a constant's node as well as a function's, so callers must test the type before
// reading function data.
AstNode* FindCurrentClassMethod(CodegenState* state, const char* name) {
    const CurrentClass* current = &state->currentClass;
    for (int32_t i = 0; i < current->memberCount; i++) {
        if (SameText(current->memberNames[i], name)) return current->memberNodes[i];
    }
    return nullptr;
}

bool IsCurrentClassInstanceMethod(CodegenState* state, const char* name, int32_t* parameterCount) {
    const AstNode* member = FindCurrentClassMethod(state, name);
    if (member == nullptr || member->type != AST_FUNCTION || member->function.isStatic)
        return false;
    // Written only on success. The count leaves out `this`, which DefineMethod adds to the scope
    // separately.
    if (parameterCount != nullptr) *parameterCount = member->function.paramCount;
    return true;
}

// Accepts static methods and constants too, unlike IsCurrentClassInstanceMethod.
bool IsCurrentClassMethodName(CodegenState* state, const char* name) {
    const CurrentClass* current = &state->currentClass;
    for (int32_t i = 0; i < current->memberCount; i++) {
        if (SameText(current->memberNames[i], name)) return true;
    }
    return false;
}

// Walks from the class towards its ancestors, so a redeclared field hides the parent's. It reads
// the class nodes because the flattened lists carry names without types.
TypeMask GetFieldTypeInHierarchy(CodegenState* state, const char* className,
                                 const char* fieldName) {
    const char* name = className;
    // The bound also ends a cyclic chain, such as A extending B and B extending A.
    for (int i = 0; i < MAX_CLASS_CHAIN && name != nullptr; i++) {
        const ClassRegistryEntry* entry = FindRegistryEntry(state, name);
        if (entry == nullptr) return 0;
        const ClassNode* cls = &entry->node->classDecl;
        for (int32_t f = 0; f < cls->fieldCount; f++) {
            if (SameText(MemberName(cls->fields[f]), fieldName)) return FieldMask(cls->fields[f]);
        }
        name = entry->parentName;
    }
    return 0;
}

// Follows the same nearest-first walk over the member lists, so an override is found before the
// method it replaces. Static methods and constants match as well.
AstNode* FindMethodInHierarchy(CodegenState* state, const char* className, const char* name) {
    const char* current = className;
    for (int i = 0; i < MAX_CLASS_CHAIN && current != nullptr; i++) {
        const ClassRegistryEntry* entry = FindRegistryEntry(state, current);
        if (entry == nullptr) return nullptr;
        const ClassNode* cls = &entry->node->classDecl;
        for (int32_t m = 0; m < cls->methodCount; m++) {
            if (SameText(MemberName(cls->methods[m]), name)) return cls->methods[m];
        }
        current = entry->parentName;
    }
    return nullptr;
}

bool IsKnownClass(CodegenState* state, const char* name) {
    return name != nullptr && FindRegistryEntry(state, name) != nullptr;
}

bool MayBeDeclaredField(CodegenState* state, const char* name) {
    // Answers no only when the field list is known to be complete. Without an entry, or with an
    // unknown ancestor, the name could still be a field.
    const ClassRegistryEntry* entry = state->currentClass.entry;
    if (entry == nullptr || entry->hasUnknownAncestor) return true;
    for (int32_t i = 0; i < entry->fieldCount; i++) {
        if (SameText(entry->fieldNames[i], name)) return true;
    }
    return false;
}

// ---- bare names ----

bool IsThisReceiver(const LocalScope* scope) {
    // DefineMethod puts `this` in slot 0 for instance methods, so this test tells them apart from
    // static ones.
    return scope != nullptr && scope->count > 0 && SameText(scope->names[0], "this");
}

// A field or member that the current class inherits from a class of this
// program.  Resolving it here keeps a bare inherited name on `this` instead of
// letting it fall through to a global of the same name.
static IdentifierKind ClassifyInherited(CodegenState* state, const char* name) {
    const CurrentClass* current = &state->currentClass;
    const ClassRegistryEntry* entry = current->entry;
    if (entry == nullptr) return IDENT_GLOBAL;
    for (int32_t i = 0; i < entry->fieldCount; i++) {
        if (SameText(entry->fieldNames[i], name)) return IDENT_FIELD;
    }
    // Starts at the parent because ClassifyIdentifier has already tried the class's own members.
    if (entry->parentName != nullptr &&
        FindMethodInHierarchy(state, entry->parentName, name) != nullptr) {
        return IDENT_METHOD;
    }
    return IDENT_GLOBAL;
}

// The order of the tests is the shadowing order: local, class name, own field, own member,
// inherited name, global. A parameter x therefore hides a field x, which must then be reached
// through `this`.
IdentifierKind ClassifyIdentifier(CodegenState* state, const char* name, const LocalScope* scope,
                                  int32_t* slot) {
    if (slot != nullptr) *slot = -1;
    int32_t local = FindLocal(scope, name);
    if (local >= 0) {
        if (slot != nullptr) *slot = local;
        return IDENT_LOCAL;
    }
    const CurrentClass* current = &state->currentClass;
    // Tested before the receiver check, so the class can be named inside its static methods too.
    if (SameText(name, current->name)) return IDENT_CLASS;
    // Without `this` in slot 0 there is no object to read from, so a bare field name in a static
    // method is classified as a global.
    if (IsThisReceiver(scope) && current->name != nullptr) {
        for (int32_t i = 0; i < current->fieldCount; i++) {
            if (SameText(current->fieldNames[i], name)) return IDENT_FIELD;
        }
        if (IsCurrentClassMethodName(state, name)) return IDENT_METHOD;
        return ClassifyInherited(state, name);
    }
    return IDENT_GLOBAL;
}

// While initBlock is set, a name that would be a global counts as a field of `this`, provided slot
// 0 holds it.
bool TreatsAsThisField(CodegenState* state, IdentifierKind kind, const LocalScope* scope) {
    return kind == IDENT_FIELD ||
           (kind == IDENT_GLOBAL && state->initBlock && IsThisReceiver(scope));
}

bool IsLocallyRooted(CodegenState* state, const AstNode* expression, const LocalScope* scope) {
    // Strips member accesses down to the root, so `a.b.c` is judged by `a`. An index or a call
    // along the way ends the walk, and the answer is false.
    const AstNode* node = expression;
    while (node != nullptr && node->type == AST_MEMBER) node = node->member.object;
    if (node == nullptr || node->type != AST_IDENTIFIER) return false;
    const char* name = node->identifier.name;
    if (FindLocal(scope, name) >= 0) return true;
    if (!IsThisReceiver(scope)) return false;
    IdentifierKind kind = ClassifyIdentifier(state, name, scope, nullptr);
    return kind == IDENT_FIELD || kind == IDENT_METHOD;
}

}  // namespace pelkor
