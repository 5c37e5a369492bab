// The compiler's table of locals: adding, finding, temporaries, hiding the
// locals of ended blocks and copying the table for the JIT lowering queue.
#include "compiler/localscope.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/log.h"
#include "core/sysmem.h"

namespace pelkor {

// Copies the terminator too, hence n + 1. When allocation fails the slot is stored with a null
// name, which FindLocal skips.
static char* CopyName(const char* name) {
    size_t n = std::strlen(name);
    char* copy = static_cast<char*>(AllocMemory(n + 1));
    if (copy != nullptr) std::memcpy(copy, name, n + 1);
    return copy;
}

int AddLocal(LocalScope* scope, const char* name) {
    if (scope == nullptr) {
        LogError("[Compiler] Internal: no local scope for '%s'.\n", name ? name : "?");
        MarkCompileError();
        return 0;
    }
    if (scope->count >= LOCAL_SCOPE_SLOTS) {
        LogError("Too many local variables. Max locals is %d. Re-use or re-strucure code.\n",
                 LOCAL_SCOPE_SLOTS);
        MarkCompileError();
        return LOCAL_SCOPE_SLOTS - 1;
    }
    // Must run before the new name is stored, or the lookup would find the new local itself. A
    // hidden namesake does not count, since FindLocal passes over it.
    if (name != nullptr && FindLocal(scope, name) >= 0) scope->shadowed = 1;
    int slot = scope->count;
    scope->hidden[slot] = 0;
    scope->temporary[slot] = 0;
    scope->names[slot] = name != nullptr ? CopyName(name) : nullptr;
    scope->count++;
    return slot;
}

int FindLocal(const LocalScope* scope, const char* name) {
    if (scope == nullptr || name == nullptr) return -1;
    // Walks down so that the newest declaration wins: with x in slots 2 and 5 this gives 5, and 2
    // once slot 5 is hidden.
    for (int i = scope->count - 1; i >= 0; i--) {
        if (scope->hidden[i] || scope->names[i] == nullptr) continue;
        if (std::strcmp(scope->names[i], name) == 0) return i;
    }
    return -1;
}

int NewTempLocal(LocalScope* scope, int32_t* counter) {
    char name[32];
    // The prefix takes 10 characters and an int at most 11, so 32 bytes hold any name with its
    // terminator.
    std::snprintf(name, sizeof name, "__tmp_var_%d", int(*counter));
    (*counter)++;
    int before = scope != nullptr ? scope->count : 0;
    int slot = AddLocal(scope, name);
    // Only a slot that was really added is marked; a full table gives 127,
    // which belongs to a named local.
    if (scope != nullptr && scope->count > before) scope->temporary[slot] = 1;
    return slot;
}

void ClearLocalScope(LocalScope* scope) {
    if (scope == nullptr) return;
    ReleaseLocalsFrom(scope, 0);
    scope->shadowed = 0;
}

void CopyLocalScope(LocalScope* destination, const LocalScope* source, int start) {
    if (destination == nullptr) return;
    // Overwrites the name pointers without freeing them, so the destination must not own names on
    // entry, nor be the source itself.
    std::memset(destination, 0, sizeof(LocalScope));
    if (source == nullptr) return;
    if (start < 0) start = 0;
    for (int i = start; i < source->count; i++) {
        // Slots shift down by start: with start 3 and count 5, slots 3 and 4 become 0 and 1, and
        // the new count is 2.
        int d = i - start;
        destination->names[d] = source->names[i] != nullptr ? CopyName(source->names[i]) : nullptr;
        destination->hidden[d] = source->hidden[i];
        destination->temporary[d] = source->temporary[i];
    }
    destination->count = source->count > start ? source->count - start : 0;
    destination->shadowed = source->shadowed;
}

void HideLocalsFrom(LocalScope* scope, int from) {
    if (scope == nullptr) return;
    // Count and names stay, so the next AddLocal takes a fresh slot instead of one from the ended
    // block.
    for (int i = from < 0 ? 0 : from; i < scope->count; i++) scope->hidden[i] = 1;
}

void ReleaseLocalsFrom(LocalScope* scope, int count) {
    if (scope == nullptr || count < 0) return;
    for (int i = count; i < scope->count; i++) {
        std::free(scope->names[i]);
        scope->names[i] = nullptr;
        scope->hidden[i] = 0;
        scope->temporary[i] = 0;
    }
    // Only ever shrinks: asked for 10 with 7 in use, the count stays 7.
    if (scope->count > count) scope->count = count;
}

}  // namespace pelkor
