// LocalScope: the table of locals of the function being compiled, with the
// lookups and the bookkeeping the code generator and the JIT lowering share.
// A slot number is the index into the table; slots are never reused inside one
// function, except that statement temporaries are released at the end of their
// statement.
#pragma once

#include <cstdint>

namespace pelkor {

constexpr int LOCAL_SCOPE_SLOTS = 128;

struct LocalScope {
    char* names[LOCAL_SCOPE_SLOTS];        // owned copies of the local names
    uint8_t hidden[LOCAL_SCOPE_SLOTS];     // 1: the declaring block ended; slot stays taken
    uint8_t temporary[LOCAL_SCOPE_SLOTS];  // 1: compiler temporary (no loop-tail clearing)
    int32_t count;                         // slots in use
    uint8_t shadowed;  // 1: a name was declared while an older visible local had it
};

// Adds a local and gives its slot.  A null scope or a full table reports the
// error, sets the compile-error flag and gives 0 (null scope) or 127 (full).
int AddLocal(LocalScope* scope, const char* name);
// Highest visible slot with that name, or -1 (also for a null scope).
int FindLocal(const LocalScope* scope, const char* name);
// A new local named "__tmp_var_%d" from the compile's temporary counter
// (advanced), marked temporary.
int NewTempLocal(LocalScope* scope, int32_t* counter);
// Frees the names; count 0.
void ClearLocalScope(LocalScope* scope);
// Zeroes the destination and copies the source's slots start..count-1 into
// slots 0.. (names duplicated, hidden flags) and the shadowed flag.
void CopyLocalScope(LocalScope* destination, const LocalScope* source, int start);
// Marks every local from slot `from` up to the count hidden (a block ended).
void HideLocalsFrom(LocalScope* scope, int from);
// Releases the locals from slot `count` on (their names freed), so that the
// next declarations reuse the slots; used for statement temporaries.
void ReleaseLocalsFrom(LocalScope* scope, int count);

}  // namespace pelkor
