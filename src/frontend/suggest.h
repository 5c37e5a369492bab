// "Did you mean" suggestions for misspelt names: the closest candidate by
// edit distance within a limit that grows with the name's length, from the
// symbols in scope, the members of a class or the members of a module.
#pragma once

#include <cstddef>
#include <cstdint>

#include "frontend/analyser_state.h"

namespace pelkor {

constexpr size_t MAX_SUGGESTION_NAME = 64;
// Room for " Did you mean '<name>'?".
constexpr size_t SUGGESTION_TEXT_BYTES = 96;

// The best candidate so far and its distance; the limit is fixed by the name.
struct Suggestion {
    const char* name;   // the misspelt name
    const char* best;   // borrowed, null while there is none
    size_t bestLength;  // bytes of best that count (a cut member name is shorter)
    int32_t bestDistance;
    int32_t limit;
};

int32_t SuggestionLimit(size_t nameLength);
void BeginSuggestion(Suggestion* s, const char* name);
// Keeps the candidate when it is within the limit and closer than the best,
// or as close and before it in byte order.  Longer than 64 bytes is skipped.
void ConsiderSuggestion(Suggestion* s, const char* candidate, size_t candidateLength);
void ConsiderSuggestion(Suggestion* s, const char* candidate);

// The symbols of every scope from the current one outwards, in insertion order.
const char* SuggestName(const AnalyserState* state, const char* name);
const char* SuggestClassMember(const ClassInfo* row, const char* name);
// Member names cut before their first '.' (sub-member names of constants).
const char* SuggestModuleMember(int moduleId, const char* name, char* buffer, size_t size);

// " Did you mean 'x'?" or the empty text.
void SuggestionText(const char* candidate, char* out, size_t size);

}  // namespace pelkor
