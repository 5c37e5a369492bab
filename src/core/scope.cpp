// Scopes: chained tables of global names keyed by name hash, with separate
// chaining in power-of-two bucket arrays (no seed), and their reference rules.
#include "core/scope.h"

#include <cstdlib>

#include "core/error.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/slab.h"
#include "core/sysmem.h"

namespace pelkor {

Scope* g_rootScope = nullptr;
uint64_t g_scopeEpoch = 1;
ScopeLookup g_scopeLookups[SCOPE_LOOKUP_ENTRIES];

namespace {

inline ScopeEntry* FindEntry(const Scope* s, uint64_t hash) {
    for (ScopeEntry* e = s->buckets[hash & (s->capacity - 1)]; e; e = e->next) {
        if (e->hash == hash) return e;
    }
    return nullptr;
}

// Stores value into a found binding, dropping whichever reference is surplus.
inline void Rebind(ScopeEntry* e, Value value) {
    Value old = e->value;
    e->value = value;
    ReleaseValue(old);  // the same value: releases the extra reference passed in
}

void GrowBuckets(Scope* s) {
    uint32_t capacity = s->capacity * 2;
    auto* buckets = static_cast<ScopeEntry**>(AllocMemoryArray(sizeof(ScopeEntry*), capacity));
    if (!buckets) return;  // keep the old buckets; chains just get longer
    for (uint32_t i = 0; i < s->capacity; i++) {
        for (ScopeEntry* e = s->buckets[i]; e;) {
            ScopeEntry* next = e->next;
            ScopeEntry** head = &buckets[e->hash & (capacity - 1)];
            e->next = *head;
            *head = e;
            e = next;
        }
    }
    if (s->buckets != s->inlineBuckets) std::free(s->buckets);
    s->buckets = buckets;
    s->capacity = capacity;
}

// Frees one scope whose count reached 0; returns the parent it owned, if any.
Scope* DestroyScope(Scope* s) {
    g_scopeEpoch++;  // remembered lookups may name its bindings
    Scope* parent = s->ownsParent ? s->parent : nullptr;
    for (uint32_t i = 0; i < s->capacity; i++) {
        for (ScopeEntry* e = s->buckets[i]; e;) {
            ScopeEntry* next = e->next;
            ReleaseValue(e->value);
            std::free(e);
            e = next;
        }
    }
    FreeHashMap(s->exports);
    if (s->buckets != s->inlineBuckets) std::free(s->buckets);
    if (g_rootScope == s) g_rootScope = nullptr;
    std::free(s);
    // Again once it is gone: a destructor the releases ran may have looked
    // up a name through it.
    g_scopeEpoch++;
    return parent;
}

}  // namespace

Scope* NewScope() {
    auto* s = static_cast<Scope*>(AllocMemory(sizeof(Scope)));
    if (!s) return nullptr;
    s->buckets = s->inlineBuckets;
    s->capacity = SCOPE_INLINE_BUCKETS;
    s->refCount = 1;
    return s;
}

Scope* NewChildScope(Scope* parent) {
    Scope* s = NewScope();
    if (!s) return nullptr;
    s->parent = parent;
    if (parent && parent->shared) {
        parent->refCount++;
        s->ownsParent = 1;
    }
    return s;
}

void ReleaseScope(Scope* scope) {
    while (scope && --scope->refCount <= 0) scope = DestroyScope(scope);
}

void DefineInScope(Scope* scope, uint64_t hash, Value value) {
    if (!scope) {
        ReleaseValue(value);
        return;
    }
    if (ScopeEntry* e = FindEntry(scope, hash)) {
        Rebind(e, value);
        return;
    }
    if (scope->count >= g_maxItems) {
        ReleaseValue(value);
        RaiseError(ERR_SIZE_LIMIT);
        return;
    }
    if (uint64_t(scope->count) * 4 > uint64_t(scope->capacity) * 3) GrowBuckets(scope);
    auto* e = static_cast<ScopeEntry*>(AllocMemory(sizeof(ScopeEntry)));
    if (!e) {
        ReleaseValue(value);
        return;
    }
    ScopeEntry** head = &scope->buckets[hash & (scope->capacity - 1)];
    e->hash = hash;
    e->value = value;
    e->next = *head;
    *head = e;
    scope->count++;
    g_scopeEpoch++;  // it may hide an outer binding a lookup remembered
}

ScopeEntry* FindBindingSlow(const Scope* start, uint64_t hash) {
    ScopeEntry* found = nullptr;
    for (const Scope* s = start; s && !found; s = s->parent) found = FindEntry(s, hash);
    if (start) g_scopeLookups[ScopeLookupIndex(start, hash)] = {g_scopeEpoch, start, hash, found};
    return found;
}

Value LookupInScope(Scope* scope, uint64_t hash) {
    const ScopeEntry* e = FindBinding(scope, hash);
    return e ? e->value : NilValue();
}

Value FindInScope(Scope* scope, uint64_t hash) {
    if (!scope) return VALUE_NONE;
    ScopeEntry* e = FindEntry(scope, hash);
    return e ? e->value : VALUE_NONE;
}

int AssignInScope(Scope* scope, uint64_t hash, Value value) {
    if (scope) {
        if (ScopeEntry* e = FindBinding(scope, hash)) {
            Rebind(e, value);
            return 1;
        }
    }
    LogWarning("Attempt to set undefined variable with hash %lX\n", (unsigned long)hash);
    ReleaseValue(value);
    return 0;
}

int IsScopeInChain(const Scope* scope, const Scope* target) {
    if (!target) return 0;
    for (const Scope* s = scope; s; s = s->parent) {
        if (s == target) return 1;
    }
    return 0;
}

}  // namespace pelkor
