// The lazily built DFA of the regular-expression engine: states are ordered
// lists of the program's instructions, made one transition at a time while a
// text is scanned, and kept in a bounded cache until the next compile of
// another pattern.  Each transition is the thread-list step of the matcher with
// the capture slots left out, so it finds the same leftmost, priority-ordered
// match end; the reversed program, run back from that end, finds its start.  It works on the
// program in g_regexProgram, on the VM thread only.
#pragma once

#include <cstdint>

namespace pelkor {

// What a scan found.  RX_DFA_GAVE_UP: the cache filled up too quickly, and the
// caller scans with the thread lists instead.
// RX_DFA_MATCH_AT_BEGIN: a match whose start is known to be *begin.
enum RegexDfaResult : int32_t {
    RX_DFA_NO_MATCH = 0,
    RX_DFA_MATCH = 1,
    RX_DFA_MATCH_AT_BEGIN = 2,
    RX_DFA_GAVE_UP = -1
};

// Scans the text from start as the matcher does.  On a match, *end is its end
// and *begin a position at or before its start, from which the thread lists
// give the same match: its start itself when the match comes from the thread
// started there (RX_DFA_MATCH_AT_BEGIN).  With no match, *begin and *end are
// left alone.
int32_t RegexDfaScan(const char* text, int64_t start, int64_t* begin, int64_t* end);

// The start of the leftmost match that ends at end, no earlier than lowest
// (the *begin of RegexDfaScan): the earliest position from which the text up to
// end matches, found by running the reversed program backwards.
int32_t RegexDfaFindStart(const char* text, int64_t lowest, int64_t end, int64_t* begin);

// How many states the cache holds now (for the tests of its bound).
int32_t RegexDfaStateCount();

}  // namespace pelkor
