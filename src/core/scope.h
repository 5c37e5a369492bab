// Scopes: the run-time tables of global names (the root scope, module
// namespaces, context globals and scopes captured by closures), chained to an
// outer scope and keyed by 64-bit name hashes.  No name text is stored.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct HashMap;

struct ScopeEntry {
    uint64_t hash;     // name hash
    Value value;       // owned by the scope
    ScopeEntry* next;  // next entry of the same bucket
};

constexpr uint32_t SCOPE_INLINE_BUCKETS = 8;

struct Scope {
    ScopeEntry** buckets;  // one chain per bucket; inlineBuckets until the first growth
    uint32_t capacity;     // number of buckets, a power of two (8 at creation)
    uint32_t count;        // bound names, at most g_maxItems
    Scope* parent;         // outer scope, NULL for a root
    HashMap* exports;      // a module namespace's export table; freed with the
                           // scope, its entries not released
    int32_t refCount;      // 1 at creation
    uint8_t shared;        // a closure captured this scope
    uint8_t ownsParent;    // this scope holds a reference on its parent
    ScopeEntry* inlineBuckets[SCOPE_INLINE_BUCKETS];
};

// The process-wide root scope (set by the VM start, NULL before); lookups given
// no scope use it.
extern Scope* g_rootScope;

// Bindings found along a chain, remembered per starting scope and name (NULL
// for a name bound nowhere).  An entry holds while the scope epoch has not
// moved: every new binding and every freed scope moves it, and bindings are
// neither removed nor moved otherwise.
struct ScopeLookup {
    uint64_t epoch;  // 0: empty
    const Scope* scope;
    uint64_t hash;
    ScopeEntry* entry;
};
constexpr uint32_t SCOPE_LOOKUP_ENTRIES = 512;
extern uint64_t g_scopeEpoch;
extern ScopeLookup g_scopeLookups[SCOPE_LOOKUP_ENTRIES];

inline uint32_t ScopeLookupIndex(const Scope* s, uint64_t hash) {
    // Name hashes are well mixed in their low bits already.
    return (uint32_t(reinterpret_cast<uintptr_t>(s) >> 6) ^ uint32_t(hash)) &
           (SCOPE_LOOKUP_ENTRIES - 1);
}
// The nearest binding of the name along the chain from s, NULL when none;
// remembers the answer.
ScopeEntry* FindBindingSlow(const Scope* s, uint64_t hash);
// The same from scope (NULL = the root), answered from memory when it can be.
[[gnu::always_inline]] inline ScopeEntry* FindBinding(const Scope* scope, uint64_t hash) {
    const Scope* s = scope ? scope : g_rootScope;
    const ScopeLookup& l = g_scopeLookups[ScopeLookupIndex(s, hash)];
    // No entry holds a NULL scope (none is stored for one, and the empty
    // table's epoch 0 is never current), so a NULL s cannot match.
    if (l.epoch == g_scopeEpoch && l.scope == s && l.hash == hash) return l.entry;
    return FindBindingSlow(s, hash);
}

// A new root scope (count 1, no parent); NULL when memory runs out.
Scope* NewScope();
// A new scope chained to parent (may be NULL); takes a reference on a shared parent.
Scope* NewChildScope(Scope* parent);
inline void RetainScope(Scope* scope) {
    if (scope) scope->refCount++;
}
// Drops one reference; frees the scope at 0, then drops the parent reference it owned.
void ReleaseScope(Scope* scope);

// Binds the name in this very scope; takes over the value reference in every case.
void DefineInScope(Scope* scope, uint64_t hash, Value value);
// Nearest binding along the chain from scope (NULL = the root), borrowed; nil
// when bound nowhere.
Value LookupInScope(Scope* scope, uint64_t hash);
// Binding of this scope only, borrowed; NULL when absent or for a NULL scope.
Value FindInScope(Scope* scope, uint64_t hash);
// Updates the nearest existing binding; takes over the value in every case.  1
// when a binding was found; else a warning is logged and 0 returned.
int AssignInScope(Scope* scope, uint64_t hash, Value value);
// 1 when target is scope or one of its ancestors.
int IsScopeInChain(const Scope* scope, const Scope* target);

}  // namespace pelkor
