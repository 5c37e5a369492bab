// The slow halves of the global-name instructions: definition with its
// rebound and shadowing warnings, assignment with the const check, and the
// lookups the chunk's remembered bindings could not answer.
#include "core/error.h"
#include "core/log.h"
#include "core/scope.h"
#include "core/string.h"
#include "vm/bridge.h"
#include "vm/globals.h"
#include "vm/locals.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace pelkor {

ScopeEntry* FindNameBindingSlow(Chunk* chunk, uint32_t index, const Scope* scope) {
    if (scope == nullptr) scope = g_rootScope;
    ScopeEntry* e = FindBinding(scope, StringHash(AsCell(chunk->constants[index])));
    if (NameBinding* b = ConstantMemory(chunk, &chunk->nameBindings)) {
        b[index] = {g_scopeEpoch, scope, e};
    }
    return e;
}

namespace {

const char* NameText(Value name) { return IsString(name) ? StringBytes(AsCell(name)) : "?"; }

}  // namespace

void DefineGlobal(Value name, Value v) {
    v = CopyBeforeStore(v);
    Scope* scope = g_rt.currentScope ? g_rt.currentScope : g_rootScope;
    const uint64_t hash = MemberNameHash(name);
    if (FindInScope(scope, hash) != VALUE_NONE) {
        LogWarning("Global '%s' already defined. Rebound.\n", NameText(name));
    } else if (scope && scope->parent && !IsNil(LookupInScope(scope->parent, hash))) {
        LogWarning("Global '%s' shadows an outer definition.\n", NameText(name));
    }
    DefineInScope(scope, hash, v);
}

void SetGlobal(Value name, Value v) {
    if (IsCellValue(v) && (AsCell(v)->flags & CELL_CONST)) {
        ReleaseValue(v);
        RaiseError(ERR_CONST_ASSIGN);
        return;
    }
    v = CopyBeforeStore(v);
    AssignInScope(g_rt.currentScope ? g_rt.currentScope : g_rootScope, MemberNameHash(name), v);
}

}  // namespace pelkor
