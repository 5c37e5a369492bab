// The global-name instructions: DEFINE_GLOBAL and SET_GLOBAL, and the
// lookups of GET_GLOBAL, SET_GLOBAL and CALL_GLOBAL.
#pragma once

#include <cstdint>

#include "bytecode/chunk.h"
#include "core/scope.h"
#include "core/value.h"

namespace pelkor {

// The nearest binding of chunk's name constant index along the chain from
// scope (NULL = the root), NULL when none.  Each constant remembers its last
// answer in the chunk, keyed by the scope the lookup started from (the root
// itself for NULL, so a NULL scope asks again while there is a root), which
// holds while the scope epoch has not moved: one compare of each instead of
// the name's hash and the shared table's slot.
[[gnu::cold]] ScopeEntry* FindNameBindingSlow(Chunk* chunk, uint32_t index, const Scope* scope);
[[gnu::always_inline]] inline ScopeEntry* FindNameBinding(Chunk* chunk, uint32_t index,
                                                          const Scope* scope) {
    if (const NameBinding* b = chunk->nameBindings) {
        b += index;
        if (b->epoch == g_scopeEpoch && b->scope == scope) return b->entry;
    }
    return FindNameBindingSlow(chunk, index, scope);
}

// DEFINE_GLOBAL of v (taken over) under the name constant in the current
// globals scope, with the rebound and shadowing warnings.
void DefineGlobal(Value name, Value v);
// SET_GLOBAL of v (taken over): a const cell raises ConstAssign; otherwise the
// nearest binding takes it (a warning when there is none).
void SetGlobal(Value name, Value v);

}  // namespace pelkor
