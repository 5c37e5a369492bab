// The Pike virtual machine of the regular-expression engine, the skip to
// where a match can start, and the search functions, which ask the DFA
// (regex_dfa) first and run the thread lists for capture groups or when the
// DFA gives up.  Each instruction enters a thread list at most once
// per text byte (generation marks), so the work per byte is bounded by the
// program size; nothing backtracks.  Following the non-consuming instructions
// uses an explicit stack, never the machine stack, however long the chains of
// splits and jumps a pattern makes.
#include "stdlib/data/regex_match.h"

#include <cstdlib>
#include <cstring>

#include "stdlib/data/regex_compile.h"
#include "stdlib/data/regex_dfa.h"

namespace pelkor {

namespace {

RegexProgram& R() { return g_regexProgram; }

// One pending step of RegexAddThread: follow an instruction, or put a capture
// slot back to the value it had before this path changed it.
struct AddStep {
    int32_t pc;  // -1: restore
    int32_t slot;
    int32_t value;
};

bool AllocateLists() {
    RegexProgram& r = R();
    if (r.lists[0]) return true;
    auto* a = static_cast<RegexThreadList*>(std::malloc(sizeof(RegexThreadList)));
    auto* b = static_cast<RegexThreadList*>(std::malloc(sizeof(RegexThreadList)));
    if (!a || !b) {
        std::free(a);
        std::free(b);
        return false;
    }
    r.lists[0] = a;
    r.lists[1] = b;
    return true;
}

bool WordAt(const char* text, int64_t p) { return RegexIsWordByte((unsigned char)text[p]); }

bool WordBoundaryAt(int64_t p) {
    const char* t = R().textStart;
    const bool before = p > 0 && WordAt(t, p - 1);
    const bool after = t[p] != '\0' && WordAt(t, p);
    return before != after;
}

// Whether a consuming instruction accepts the byte c (never the NUL).
bool Accepts(const RegexInstr& in, unsigned c) {
    return c != 0 && RegexTakesByte(in, c, R().caseInsensitive);
}

// Adds the threads reachable from instruction pc at position p without
// consuming a byte, in priority order; slots are the path's captures so far.
void RegexAddThread(RegexThreadList* list, int32_t pc, const int32_t* slots, int64_t p) {
    RegexProgram& r = R();
    static AddStep stack[REGEX_MAX_INSTRS + 1];
    static int32_t work[REGEX_MAX_SLOTS];
    // Locals, so that the stores into the list do not make the compiler read these again.
    const RegexInstr* code = r.code;
    const int32_t codeCount = r.codeCount;
    uint32_t* marks = r.marks;
    const uint32_t generation = r.generation;
    const int32_t nslots = r.slotCount;
    const unsigned c = (unsigned char)r.textStart[p];
    const unsigned folded = r.caseInsensitive ? RegexLower(c) : c;
    std::memcpy(work, slots, sizeof(int32_t) * size_t(nslots));
    int32_t top = 0;
    stack[top++] = {pc, 0, 0};
    while (top > 0) {
        const AddStep step = stack[--top];
        if (step.pc < 0) {
            work[step.slot] = step.value;
            continue;
        }
        int32_t i = step.pc;
        for (;;) {
            if (i < 0 || i >= codeCount || marks[i] == generation) break;
            marks[i] = generation;
            const RegexInstr& in = code[i];
            bool go = true;
            switch (in.op) {
                case RX_BOL:
                    go = p == 0;
                    break;
                case RX_EOL:
                    go = c == 0;
                    break;
                case RX_WORD_BOUNDARY:
                    go = WordBoundaryAt(p);
                    break;
                case RX_NOT_WORD_BOUNDARY:
                    go = !WordBoundaryAt(p);
                    break;
                case RX_SAVE:
                    if (in.x < nslots) {
                        // Each instruction is marked once per step, so the
                        // stack holds at most one entry per instruction.
                        stack[top++] = {-1, in.x, work[in.x]};
                        work[in.x] = int32_t(p);
                    }
                    break;
                case RX_JMP:
                    i = in.x;
                    continue;
                case RX_SPLIT:
                    stack[top++] = {in.y, 0, 0};
                    i = in.x;
                    continue;
                default:
                    // A thread that cannot take the byte at p would die at the
                    // next step: it is not added at all.
                    go = false;
                    if (in.op == RX_CHAR ? unsigned(in.x) != folded || c == 0
                                         : in.op != RX_MATCH && !Accepts(in, c))
                        break;
                    if (list->count < REGEX_MAX_INSTRS) {
                        const int32_t n = list->count++;
                        list->pc[n] = i;
                        std::memcpy(list->slots[n], work, sizeof(int32_t) * size_t(nslots));
                    }
                    break;
            }
            if (!go) break;
            i++;
        }
    }
}

bool g_threadsOnly;

// Shared by the search functions: compile, find the match, and refuse one with
// an unset bound or one that starts at the terminating NUL of an unanchored
// pattern.  The DFA finds the match's end and the reversed program its start;
// the thread lists run only for the groups, from that start, or when the DFA
// gives up (captures false: slots 0 and 1 alone are written).
bool Search(const char* pattern, const char* text, int64_t start, int32_t* slots, bool captures) {
    if (start < 0 || RegexCompile(pattern) < 0) return false;
    RegexProgram& r = R();
    if (!g_threadsOnly) {
        int64_t begin = start, end = -1;
        const int32_t found = RegexDfaScan(text, start, &begin, &end);
        if (found == RX_DFA_NO_MATCH) return false;
        if (found == RX_DFA_MATCH || found == RX_DFA_MATCH_AT_BEGIN) {
            int64_t first = begin;
            if (found == RX_DFA_MATCH_AT_BEGIN ||
                RegexDfaFindStart(text, begin, end, &first) == RX_DFA_MATCH) {
                if (!captures) {
                    slots[0] = int32_t(first);
                    slots[1] = int32_t(end);
                    return text[first] != '\0' || r.code[1].op == RX_BOL;
                }
                begin = first;
            }
            start = begin;
        }
    }
    const int32_t slotCount = r.slotCount;
    if (!captures) r.slotCount = 2;
    const int matched = RegexExecute(text, start, slots);
    r.slotCount = slotCount;
    if (!matched) return false;
    if (slots[0] < 0 || slots[1] < 0) return false;
    return text[slots[0]] != '\0' || r.code[1].op == RX_BOL;
}

}  // namespace

int RegexExecute(const char* text, int64_t start, int32_t* out) {
    RegexProgram& r = R();
    if (!AllocateLists()) return 0;
    r.textStart = text;
    RegexThreadList* current = r.lists[0];
    RegexThreadList* next = r.lists[1];
    current->count = 0;
    next->count = 0;
    int32_t initial[REGEX_MAX_SLOTS];
    for (int32_t i = 0; i < r.slotCount; i++) initial[i] = -1;
    const bool anchored = r.codeCount >= 2 && r.code[1].op == RX_BOL;
    bool matched = false;
    r.generation++;
    RegexAddThread(current, 0, initial, start);
    for (int64_t p = start;;) {
        const unsigned c = (unsigned char)text[p];
        next->count = 0;
        r.generation++;
        for (int32_t t = 0; t < current->count; t++) {
            const RegexInstr& in = r.code[current->pc[t]];
            if (in.op == RX_MATCH) {
                std::memcpy(out, current->slots[t], sizeof(int32_t) * size_t(r.slotCount));
                matched = true;
                break;  // lower-priority threads lose to this match
            }
            if (Accepts(in, c)) RegexAddThread(next, current->pc[t] + 1, current->slots[t], p + 1);
        }
        if (c == 0) return matched ? 1 : 0;
        p++;
        if (!matched && !anchored) {
            if (next->count == 0) {
                const int64_t skipped = RegexSkipToStart(text, p);
                if (skipped != p) r.generation++;  // marks of position p do not hold at the new one
                p = skipped;
            }
            // No thread can start at a byte outside the filter's set (the NUL
            // aside, where "$" may still match).
            const unsigned at = (unsigned char)text[p];
            if (r.filterMode == RX_FILTER_NONE || at == 0 || RegexSetHas(&r.firstBytes, at))
                RegexAddThread(next, 0, initial, p);
        }
        RegexThreadList* swap = current;
        current = next;
        next = swap;
        // An unanchored search goes on: the next step starts a new thread.
        if (current->count == 0 && (matched || anchored)) return matched ? 1 : 0;
    }
}

int64_t RegexSkipToStart(const char* t, int64_t p) {
    RegexProgram& r = R();
    if (r.filterMode == RX_FILTER_NONE) return p;
    if (r.filterBoundary) {
        while (t[p] != '\0') {
            const unsigned c = (unsigned char)t[p];
            if (RegexSetHas(&r.firstBytes, c) && (p == 0 || WordAt(t, p - 1) != RegexIsWordByte(c)))
                break;
            p++;
        }
        return p;
    }
    if (r.prefixLength >= 2) {
        // The first byte by the library's vectorised search, then the rest;
        // strncmp stops at the text's NUL.
        const size_t n = size_t(r.prefixLength);
        for (const char* at = t + p;; at++) {
            at = std::strchr(at, r.prefix[0]);
            if (!at) return p + int64_t(std::strlen(t + p));
            if (std::strncmp(at + 1, r.prefix + 1, n - 1) == 0) return at - t;
        }
    }
    if (r.filterMode == RX_FILTER_BYTE) {
        const char* hit = std::strchr(t + p, r.filterByte);
        return hit ? hit - t : p + int64_t(std::strlen(t + p));
    }
    while (t[p] != '\0' && !RegexSetHas(&r.firstBytes, (unsigned char)t[p])) p++;
    return p;
}

void RegexUseThreadsOnly(bool on) { g_threadsOnly = on; }

int64_t RegexSearch(const char* pattern, const char* text, int64_t* length) {
    return RegexSearchFrom(pattern, text, 0, length);
}

int64_t RegexSearchFrom(const char* pattern, const char* text, int64_t start, int64_t* length) {
    int32_t slots[REGEX_MAX_SLOTS];
    if (!Search(pattern, text, start, slots, false)) return -1;
    if (length) *length = slots[1] - slots[0];
    return slots[0];
}

int32_t RegexCaptures(const char* pattern, const char* text, int64_t* pairs, int32_t maxPairs) {
    int32_t slots[REGEX_MAX_SLOTS];
    if (!Search(pattern, text, 0, slots, true)) return -1;
    int32_t n = R().groups + 1;
    if (n > maxPairs) n = maxPairs;
    for (int32_t k = 0; k < n; k++) {
        pairs[2 * k] = slots[2 * k];
        pairs[2 * k + 1] = slots[2 * k + 1];
    }
    return n;
}

}  // namespace pelkor
