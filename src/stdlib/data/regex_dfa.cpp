// The lazy DFA of the regular-expression engine.  A state is what the thread
// lists hold between two bytes without the slots: the instructions that
// consumed the last byte, in priority order, the kind of that byte (for '^' and
// word boundaries), and whether new threads still start.  A transition on the
// byte c follows the non-consuming instructions of those threads in order (each
// instruction once, as the generation marks do), then lets each consuming one
// take c; a thread that reaches RX_MATCH records a match at the position and
// drops every thread after it.  Each list entry also says whether its thread
// started while others were alive, so that a match of the thread started where
// none was alive has a known start.  For any other match the reversed program
// runs backwards from its end, keeping every thread, and the earliest position
// where it matches is the start.  Each direction has its own cache.  A cache is
// bounded: when it is full it is emptied and the scan goes on from the state it
// was in, and a scan that fills it again too soon gives up for the thread lists.
#include "stdlib/data/regex_dfa.h"

#include <cstdlib>
#include <cstring>

#include "stdlib/data/regex_compile.h"
#include "stdlib/data/regex_match.h"

namespace pelkor {

namespace {

constexpr int32_t DFA_MAX_STATES = 2048;
// The byte read next: forward the byte at the position (0 at the end of the
// text), backward the byte before it, or DFA_EDGE at the start of the text.
constexpr int32_t DFA_SYMBOLS = 257;
constexpr unsigned DFA_EDGE = 256;
constexpr int32_t DFA_POOL = 1 << 21;  // list entries of all states (8 MiB, touched as used)
constexpr int32_t DFA_HASH = 4096;     // open-addressed table of states, a power of two
constexpr int32_t DFA_UNKNOWN = -1;
// A scan that empties the cache twice within this many bytes per state gives up.
constexpr int64_t DFA_BYTES_PER_STATE = 8;

// The kind of the byte just read: none (forward: the start of the text;
// backward: the end of the text), a word byte, or another byte.
enum DfaContext : uint8_t { CTX_EDGE = 0, CTX_WORD = 1, CTX_OTHER = 2 };

// How a state starts new threads: never, here only (the first state of an
// anchored program and of a backward scan), or at every position (unanchored,
// while no match has been found).
enum DfaStart : uint8_t { START_NONE = 0, START_HERE = 1, START_ALWAYS = 2 };

struct DfaState {
    int32_t first;  // its instructions in the pool
    int32_t count;
    uint8_t context;  // DfaContext
    uint8_t start;    // DfaStart
    uint32_t hash;
};

// Transition entries: the next state's row shifted by ENTRY_SHIFT, with the
// bits below, or DFA_UNKNOWN while not built.  A row is the state's index times
// DFA_SYMBOLS, so that the scans read a state record only where no thread is
// alive.
constexpr int32_t ENTRY_MATCH = 1;  // a match ends at this position
constexpr int32_t ENTRY_EMPTY = 2;  // the next state has no threads
constexpr int32_t ENTRY_LATE = 4;   // forward: that match's thread started while others were alive
constexpr int32_t ENTRY_SHIFT = 3;

struct Dfa {
    bool backward;          // runs the reversed program from a match's end
    uint64_t serial;        // the compile the cache belongs to; 0: empty
    int32_t initial[3][3];  // the states without threads, by DfaStart and context; -1 unknown
    DfaState states[DFA_MAX_STATES];
    int32_t stateCount;
    int32_t pool[DFA_POOL];
    int32_t poolUsed;
    int32_t table[DFA_HASH];  // state index + 1; 0 free
    int32_t* next;            // DFA_MAX_STATES x DFA_SYMBOLS transitions
    uint32_t marks[REGEX_MAX_INSTRS];
    uint32_t generation;
    int32_t stack[REGEX_MAX_INSTRS + 1];
    int32_t scratch[REGEX_MAX_INSTRS];  // the list being built
    bool gaveUp;  // this compile's program fills the cache too fast: thread lists only
};

Dfa* g_dfas[2];                     // forward, backward
const int32_t kNoThreads[1] = {0};  // the list of a state without threads

RegexProgram& R() { return g_regexProgram; }

uint8_t ContextOf(unsigned c) { return RegexIsWordByte(c) ? CTX_WORD : CTX_OTHER; }

uint8_t ContextBefore(const char* text, int64_t p) {
    return p == 0 ? uint8_t(CTX_EDGE) : ContextOf((unsigned char)text[p - 1]);
}

void Reset(Dfa* d) {
    d->stateCount = 0;
    d->poolUsed = 0;
    std::memset(d->initial, 0xFF, sizeof d->initial);
    std::memset(d->table, 0, sizeof d->table);
}

// The DFA of one direction for the current program; NULL when it cannot be made.
Dfa* Ready(bool backward) {
    Dfa*& d = g_dfas[backward ? 1 : 0];
    if (!d) {
        d = static_cast<Dfa*>(std::calloc(1, sizeof(Dfa)));
        if (!d) return nullptr;
        d->next = static_cast<int32_t*>(
            std::malloc(sizeof(int32_t) * size_t(DFA_MAX_STATES) * DFA_SYMBOLS));
        if (!d->next) {
            std::free(d);
            d = nullptr;
            return nullptr;
        }
        d->backward = backward;
    }
    if (d->serial != R().serial) {
        Reset(d);
        d->serial = R().serial;
        d->gaveUp = false;
    }
    return d;
}

uint32_t HashOf(const int32_t* list, int32_t count, uint8_t context, uint8_t start) {
    uint32_t h = 2166136261u ^ (uint32_t(context) << 8) ^ start;
    for (int32_t i = 0; i < count; i++) h = (h ^ uint32_t(list[i])) * 16777619u;
    return h;
}

// The state of this list, made when new; -1 when the cache is full.
int32_t Intern(Dfa* d, const int32_t* list, int32_t count, uint8_t context, uint8_t start) {
    const uint32_t h = HashOf(list, count, context, start);
    uint32_t slot = h & (DFA_HASH - 1);
    for (; d->table[slot]; slot = (slot + 1) & (DFA_HASH - 1)) {
        const DfaState& s = d->states[d->table[slot] - 1];
        if (s.hash == h && s.count == count && s.context == context && s.start == start &&
            std::memcmp(d->pool + s.first, list, sizeof(int32_t) * size_t(count)) == 0)
            return d->table[slot] - 1;
    }
    if (d->stateCount >= DFA_MAX_STATES || d->poolUsed + count > DFA_POOL) return -1;
    const int32_t index = d->stateCount++;
    DfaState& s = d->states[index];
    s.first = d->poolUsed;
    s.count = count;
    s.context = context;
    s.start = start;
    s.hash = h;
    std::memcpy(d->pool + d->poolUsed, list, sizeof(int32_t) * size_t(count));
    d->poolUsed += count;
    int32_t* row = d->next + size_t(index) * DFA_SYMBOLS;
    for (int32_t i = 0; i < DFA_SYMBOLS; i++) row[i] = DFA_UNKNOWN;
    d->table[slot] = index + 1;
    return index;
}

// Whether a consuming instruction takes the byte c (never the NUL or DFA_EDGE).
bool Takes(const RegexInstr& in, unsigned c, bool fold) { return RegexTakesByte(in, c, fold); }

// Builds the transition of state s on the symbol c; the entry, or DFA_UNKNOWN
// when the cache is full.  Backward, the assertions see the text the other way
// round, a match drops no thread (the earliest start is wanted), and nothing
// consumes at the end.
int32_t Build(Dfa* d, int32_t s, unsigned c) {
    RegexProgram& r = R();
    const bool backward = d->backward;
    const RegexInstr* code = backward ? r.reverse : r.code;
    const int32_t codeCount = backward ? r.reverseCount : r.codeCount;
    const bool fold = r.caseInsensitive != 0;
    const DfaState state = d->states[s];
    const bool readWord = c != 0 && c != DFA_EDGE && RegexIsWordByte(c);
    const bool beforeWord = backward ? readWord : state.context == CTX_WORD;
    const bool afterWord = backward ? state.context == CTX_WORD : readWord;
    const bool atStart = backward ? c == DFA_EDGE : state.context == CTX_EDGE;
    const bool atEnd = backward ? state.context == CTX_EDGE : c == 0;
    const bool consumes = c != 0 && c != DFA_EDGE;
    const uint32_t generation = ++d->generation;
    if (generation == 0) {
        std::memset(d->marks, 0, sizeof d->marks);
        d->generation = 1;
    }
    const uint32_t mark = d->generation;
    int32_t count = 0;
    bool matched = false;
    bool late = false;  // forward: the match comes from a thread that started after the first
    const int32_t threads = state.count + (state.start != START_NONE ? 1 : 0);
    bool cut = false;
    for (int32_t t = 0; t < threads && !cut; t++) {
        // A list entry is pc x 2 + 1 for a thread started while others were
        // alive.  The thread started here is such a late one unless it is alone.
        const int32_t entryOf = t < state.count   ? d->pool[state.first + t]
                                : state.count > 0 ? 1
                                                  : 0;
        const int32_t pc = entryOf >> 1;
        const int32_t lateBit = backward ? 0 : entryOf & 1;
        int32_t top = 0;
        d->stack[top++] = pc;
        while (top > 0 && !cut) {
            int32_t i = d->stack[--top];
            for (;;) {
                if (i < 0 || i >= codeCount || d->marks[i] == mark) break;
                d->marks[i] = mark;
                const RegexInstr& in = code[i];
                bool go = true;
                switch (in.op) {
                    case RX_BOL:
                        go = atStart;
                        break;
                    case RX_EOL:
                        go = atEnd;
                        break;
                    case RX_WORD_BOUNDARY:
                        go = beforeWord != afterWord;
                        break;
                    case RX_NOT_WORD_BOUNDARY:
                        go = beforeWord == afterWord;
                        break;
                    case RX_SAVE:
                        break;
                    case RX_JMP:
                        i = in.x;
                        continue;
                    case RX_SPLIT:
                        d->stack[top++] = in.y;
                        i = in.x;
                        continue;
                    case RX_MATCH:
                        if (!matched) late = lateBit != 0;
                        matched = true;
                        cut = !backward;  // forward, every thread after this one loses to it
                        go = false;
                        break;
                    default:
                        if (consumes && Takes(in, c, fold))
                            d->scratch[count++] = (i + 1) * 2 + lateBit;
                        go = false;
                        break;
                }
                if (!go) break;
                i++;
            }
        }
    }
    const uint8_t start = !matched && state.start == START_ALWAYS ? START_ALWAYS : START_NONE;
    const int32_t to =
        Intern(d, d->scratch, count, consumes ? ContextOf(c) : uint8_t(CTX_EDGE), start);
    if (to < 0) return DFA_UNKNOWN;
    const int32_t entry = ((to * DFA_SYMBOLS) << ENTRY_SHIFT) | (count == 0 ? ENTRY_EMPTY : 0) |
                          (matched ? ENTRY_MATCH : 0) | (late ? ENTRY_LATE : 0);
    d->next[size_t(s) * DFA_SYMBOLS + c] = entry;
    return entry;
}

// Empties the cache and makes state s again; -1 when even that fails.
int32_t Refill(Dfa* d, int32_t s) {
    const DfaState state = d->states[s];
    int32_t* keep = d->scratch;
    std::memcpy(keep, d->pool + state.first, sizeof(int32_t) * size_t(state.count));
    Reset(d);
    return Intern(d, keep, state.count, state.context, state.start);
}

// A state without threads; -1 when the cache is full.
int32_t Initial(Dfa* d, uint8_t context, uint8_t start) {
    int32_t& s = d->initial[start][context];
    if (s < 0) s = Intern(d, kNoThreads, 0, context, start);
    return s;
}

// The state without threads that starts one at every position, after the byte
// before p.
int32_t IdleState(Dfa* d, const char* text, int64_t p) {
    return Initial(d, ContextBefore(text, p), START_ALWAYS);
}

// The entry of the state at row (its index x DFA_SYMBOLS) on c, built when
// new.  A full cache is emptied and the state made again in it; *lastReset is
// where that happened in this scan, and a second reset too soon after it gives
// up.
int32_t Step(Dfa* d, int32_t row, unsigned c, int64_t p, int64_t* lastReset) {
    int32_t s = row / DFA_SYMBOLS;
    int32_t entry = Build(d, s, c);
    if (entry != DFA_UNKNOWN) return entry;
    const int64_t since = p > *lastReset ? p - *lastReset : *lastReset - p;
    if (*lastReset >= 0 && since < DFA_BYTES_PER_STATE * DFA_MAX_STATES) {
        d->gaveUp = true;
        Reset(d);
        return DFA_UNKNOWN;
    }
    *lastReset = p;
    s = Refill(d, s);
    if (s < 0) return DFA_UNKNOWN;
    return Build(d, s, c);
}

// From start to the end of the leftmost match: RX_DFA_MATCH with *end, and in
// *begin the last position before it where no thread was alive.
int32_t ScanForward(Dfa* d, const char* text, int64_t start, int64_t* begin, int64_t* end) {
    RegexProgram& r = R();
    const bool anchored = r.codeCount >= 2 && r.code[1].op == RX_BOL;
    const uint8_t mode = anchored ? START_HERE : START_ALWAYS;
    int32_t s = Initial(d, ContextBefore(text, start), mode);
    if (s < 0) {
        Reset(d);
        s = Initial(d, ContextBefore(text, start), mode);
        if (s < 0) return RX_DFA_GAVE_UP;
    }
    const bool skips = !anchored && r.filterMode != RX_FILTER_NONE;
    const int32_t* next = d->next;
    int64_t matchEnd = -1;
    bool late = false;       // the match's thread started after idle
    int64_t idle = start;    // the last position where no thread was alive
    int64_t lastReset = -1;  // where the cache was last emptied in this scan
    int64_t p = start;
    int32_t row = s * DFA_SYMBOLS;
    bool empty = true;  // the state has no threads (its record says how it starts them)
    for (;;) {
        if (empty) {
            const DfaState& st = d->states[row / DFA_SYMBOLS];
            if (st.start == START_NONE) break;  // nothing alive and nothing to start
            if (st.start == START_ALWAYS) {
                // As on the thread lists, the first position is never skipped:
                // the filter leaves out what only '^' can start.
                if (skips && p > start) {
                    const int64_t q = RegexSkipToStart(text, p);
                    if (q != p) {
                        p = q;
                        s = IdleState(d, text, p);
                        if (s < 0) {
                            Reset(d);
                            lastReset = p;
                            s = IdleState(d, text, p);
                            if (s < 0) return RX_DFA_GAVE_UP;
                        }
                        row = s * DFA_SYMBOLS;
                    }
                }
                idle = p;
            }
        }
        const unsigned c = (unsigned char)text[p];
        int32_t entry = next[row + int32_t(c)];
        if (entry == DFA_UNKNOWN) {
            entry = Step(d, row, c, p, &lastReset);
            if (entry == DFA_UNKNOWN) return RX_DFA_GAVE_UP;
        }
        if (entry & ENTRY_MATCH) {
            matchEnd = p;
            late = (entry & ENTRY_LATE) != 0;
        }
        if (c == 0) break;
        row = entry >> ENTRY_SHIFT;
        empty = (entry & ENTRY_EMPTY) != 0;
        p++;
    }
    if (matchEnd < 0) return RX_DFA_NO_MATCH;
    *begin = idle;
    *end = matchEnd;
    return late ? RX_DFA_MATCH : RX_DFA_MATCH_AT_BEGIN;
}

// From the end of a match back to lowest: the earliest position from which
// the text up to end matches, or RX_DFA_NO_MATCH / RX_DFA_GAVE_UP.
int32_t ScanBackward(Dfa* d, const char* text, int64_t end, int64_t lowest, int64_t* begin) {
    const uint8_t context =
        text[end] == '\0' ? uint8_t(CTX_EDGE) : ContextOf((unsigned char)text[end]);
    int32_t s = Initial(d, context, START_HERE);
    if (s < 0) {
        Reset(d);
        s = Initial(d, context, START_HERE);
        if (s < 0) return RX_DFA_GAVE_UP;
    }
    const int32_t* next = d->next;
    int64_t found = -1;
    int64_t lastReset = -1;
    int32_t row = s * DFA_SYMBOLS;
    for (int64_t p = end;; p--) {
        const unsigned c = p > 0 ? (unsigned char)text[p - 1] : DFA_EDGE;
        int32_t entry = next[row + int32_t(c)];
        if (entry == DFA_UNKNOWN) {
            entry = Step(d, row, c, p, &lastReset);
            if (entry == DFA_UNKNOWN) return RX_DFA_GAVE_UP;
        }
        if (entry & ENTRY_MATCH) found = p;
        // Past lowest no match can start; a state without threads is dead (it starts none).
        if (p <= lowest || (entry & ENTRY_EMPTY)) break;
        row = entry >> ENTRY_SHIFT;
    }
    if (found < 0) return RX_DFA_NO_MATCH;
    *begin = found;
    return RX_DFA_MATCH;
}

}  // namespace

int32_t RegexDfaScan(const char* text, int64_t start, int64_t* begin, int64_t* end) {
    Dfa* d = Ready(false);
    if (!d || d->gaveUp) return RX_DFA_GAVE_UP;
    return ScanForward(d, text, start, begin, end);
}

int32_t RegexDfaFindStart(const char* text, int64_t lowest, int64_t end, int64_t* begin) {
    if (R().reverseCount == 0) return RX_DFA_GAVE_UP;
    Dfa* d = Ready(true);
    if (!d || d->gaveUp) return RX_DFA_GAVE_UP;
    return ScanBackward(d, text, end, lowest, begin);
}

int32_t RegexDfaStateCount() {
    const Dfa* d = g_dfas[0];
    return d && d->serial == R().serial ? d->stateCount : 0;
}

}  // namespace pelkor
