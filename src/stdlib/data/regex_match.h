// The regular-expression matcher: a Pike virtual machine over the program
// that RegexCompile left in g_regexProgram, advancing every live thread one
// byte at a time, so that time grows linearly with the text, and the search
// functions, which find most matches with the DFA of regex_dfa.h and give the
// same results.  They compile their pattern first (a repeated pattern is not
// compiled again).  Offsets are bytes from the start of the text, which ends at its
// first NUL; a start offset must lie within the text.
#pragma once

#include <cstdint>

namespace pelkor {

// Runs the compiled program from text + start; 1 with slotCount slots copied
// out on a match, else 0 (also when the thread lists cannot be allocated).
int RegexExecute(const char* text, int64_t start, int32_t* slots);

// The next position from p where a match can start, by the compiled
// program's literal prefix or first-byte filter (p itself without one).
int64_t RegexSkipToStart(const char* text, int64_t p);

// Test seam: true makes every search run on the thread lists alone, without
// the DFA, so that the two can be compared.
void RegexUseThreadsOnly(bool on);

// The start of the first match and its length in *length, or -1.
int64_t RegexSearch(const char* pattern, const char* text, int64_t* length);
int64_t RegexSearchFrom(const char* pattern, const char* text, int64_t start, int64_t* length);

// The (start, end) pairs of the whole match and its groups, at most maxPairs
// of them (-1, -1 for a group that took no part); how many, or -1.
int32_t RegexCaptures(const char* pattern, const char* text, int64_t* pairs, int32_t maxPairs);

}  // namespace pelkor
