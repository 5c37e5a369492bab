// Suggestions for misspelt names: a bounded edit distance over the candidate
// lists of scopes, classes and modules, the nearest first and ties in byte order.
#include "frontend/suggest.h"

#include <cstdio>
#include <cstring>

#include "core/modules.h"
#include "frontend/analyser_scopes.h"

namespace pelkor {

namespace {

// Insertions, deletions and substitutions of single bytes; gives up (limit
// + 1) once a whole row exceeds the limit.
int32_t EditDistance(const char* a, size_t n, const char* b, size_t m, int32_t limit) {
    // One row of the distance table is enough, as each cell needs just its left, upper and
    // diagonal neighbours. The caller keeps m within MAX_SUGGESTION_NAME, so row[m] fits.
    int32_t row[MAX_SUGGESTION_NAME + 1];
    for (size_t j = 0; j <= m; j++) row[j] = int32_t(j);
    for (size_t i = 1; i <= n; i++) {
        int32_t diagonal = row[0];
        row[0] = int32_t(i);
        int32_t smallest = row[0];
        for (size_t j = 1; j <= m; j++) {
            int32_t above = row[j];
            int32_t cost = a[i - 1] == b[j - 1] ? 0 : 1;
            int32_t best = diagonal + cost;
            if (above + 1 < best) best = above + 1;
            if (row[j - 1] + 1 < best) best = row[j - 1] + 1;
            row[j] = best;
            // The old row[j] is the diagonal of the next column; it was saved in above before
            // being overwritten.
            diagonal = above;
            if (best < smallest) smallest = best;
        }
        // The smallest cell never falls from one row to the next, so the final distance cannot
        // come back under the limit.
        if (smallest > limit) return limit + 1;
    }
    return row[m];
}

}  // namespace

// Lengths 4 and 5 allow 1 edit, 6 to 8 allow 2, longer names 3. Swapped neighbours cost two edits,
// so "lenght" (6 / 3 = 2) still finds "length".
int32_t SuggestionLimit(size_t n) {
    if (n < 4) return 1;
    if (n <= 8) return int32_t(n / 3);
    return 3;
}

void BeginSuggestion(Suggestion* s, const char* name) {
    s->name = name;
    s->best = nullptr;
    s->bestLength = 0;
    s->limit = SuggestionLimit(std::strlen(name));
    // One past the limit, so the first candidate within it counts as closer and is taken.
    s->bestDistance = s->limit + 1;
}

void ConsiderSuggestion(Suggestion* s, const char* candidate, size_t length) {
    if (candidate == nullptr || length == 0) return;
    size_t n = std::strlen(s->name);
    if (length > MAX_SUGGESTION_NAME || n > MAX_SUGGESTION_NAME) return;
    if (length == n && std::memcmp(candidate, s->name, n) == 0) return;
    // Each insertion or deletion changes the length by one, so the distance is at least the gap.
    // Subtracting the smaller keeps size_t from wrapping.
    size_t gap = length > n ? length - n : n - length;
    if (gap > size_t(s->limit)) return;
    int32_t d = EditDistance(s->name, n, candidate, length, s->limit);
    if (d > s->limit) return;
    bool closer = d < s->bestDistance;
    if (!closer && d == s->bestDistance && s->best != nullptr) {
        // Candidates cut from longer names are compared on their own bytes.
        size_t bestLength = s->bestLength;
        // With equal leading bytes the shorter wins: for "fooo", both "foo" and "food" are 1 away
        // and "foo" is kept, whichever came first.
        size_t common = length < bestLength ? length : bestLength;
        int order = std::memcmp(candidate, s->best, common);
        closer = order < 0 || (order == 0 && length < bestLength);
    }
    if (!closer) return;
    s->best = candidate;
    s->bestLength = length;
    s->bestDistance = d;
}

void ConsiderSuggestion(Suggestion* s, const char* candidate) {
    if (candidate != nullptr) ConsiderSuggestion(s, candidate, std::strlen(candidate));
}

const char* SuggestName(const AnalyserState* state, const char* name) {
    if (name == nullptr) return nullptr;
    Suggestion s;
    BeginSuggestion(&s, name);
    // All scopes feed one search, so a closer outer name beats an inner one. The result points at
    // the symbol's own text.
    for (const AnalysisScope* scope = state->currentScope; scope != nullptr;
         scope = scope->parent) {
        uint32_t cursor = 0;
        while (const AnalysisSymbol* symbol = NextScopeSymbol(scope, &cursor))
            ConsiderSuggestion(&s, symbol->name);
    }
    return s.best;
}

const char* SuggestClassMember(const ClassInfo* row, const char* name) {
    if (row == nullptr || name == nullptr) return nullptr;
    Suggestion s;
    BeginSuggestion(&s, name);
    for (int32_t i = 0; i < row->fieldCount; i++) ConsiderSuggestion(&s, row->fieldNames[i]);
    for (int32_t i = 0; i < row->methodCount; i++)
        ConsiderSuggestion(&s, row->methods[i]->function.name);
    return s.best;
}

const char* SuggestModuleMember(int moduleId, const char* name, char* buffer, size_t size) {
    if (moduleId < 0 || uint32_t(moduleId) >= g_builtinModuleCount || name == nullptr)
        return nullptr;
    const BuiltinModule* module = g_builtinModules[moduleId];
    if (module == nullptr || module->memberNames == nullptr) return nullptr;
    Suggestion s;
    BeginSuggestion(&s, name);
    for (uint64_t i = 0; i < module->memberCount; i++) {
        const char* member = module->memberNames[i];
        if (member == nullptr) continue;
        // "Color.Red" is offered as "Color", length 5. Repeats of the same cut name tie and leave
        // the first in place.
        const char* dot = std::strchr(member, '.');
        size_t length = std::strlen(member);
        if (dot != nullptr && size_t(dot - member) < MAX_SUGGESTION_NAME)
            length = size_t(dot - member);
        ConsiderSuggestion(&s, member, length);
    }
    // The size test also keeps size - 1 below from wrapping.
    if (s.best == nullptr || size == 0) return nullptr;
    size_t length = s.bestLength;
    if (length >= size) length = size - 1;
    // A cut name has no NUL at its end, so it is copied and terminated here; a buffer of 4 turns
    // "Color" into "Col".
    std::memcpy(buffer, s.best, length);
    buffer[length] = '\0';
    return buffer;
}

void SuggestionText(const char* candidate, char* out, size_t size) {
    if (size == 0) return;
    // Leaves the empty text when there is no candidate.
    out[0] = '\0';
    if (candidate != nullptr) std::snprintf(out, size, " Did you mean '%s'?", candidate);
}

}  // namespace pelkor
