// The regular-expression engine's program and its compiler: the one
// process-wide RegexProgram (parse pool, instructions and their reversed
// form, byte sets, first-byte filter and literal prefix, cache of the last
// pattern), the pattern parser and the code generator.  Matching is in
// regex_match.h and regex_dfa.h.  The engine works on bytes of NUL-terminated
// text; it is not reentrant and runs on the VM thread only.
#pragma once

#include <cstdint>

namespace pelkor {

constexpr int REGEX_MAX_PATTERN = 512;  // patterns of this many bytes or more are refused
constexpr int REGEX_MAX_NODES = 2048;
constexpr int REGEX_MAX_GROUPS = 31;    // capturing groups
constexpr int REGEX_CLASS_POOL = 2048;  // bytes of all bracket-class bodies
constexpr int REGEX_MAX_INSTRS = 4096;
constexpr int REGEX_MAX_SLOTS = 64;
constexpr int REGEX_CLASS_SETS = 64;  // byte sets of bracket classes per compile

enum RegexNodeKind : int32_t {
    RXN_EMPTY = 0,
    RXN_LITERAL = 1,
    RXN_ANY = 2,
    RXN_CLASS = 3,
    RXN_ESCAPE = 4,
    RXN_BEGIN = 5,
    RXN_END = 6,
    RXN_WORD_BOUNDARY = 7,
    RXN_NOT_WORD_BOUNDARY = 8,
    RXN_CONCAT = 9,
    RXN_ALTERNATION = 10,
    RXN_STAR = 11,
    RXN_PLUS = 12,
    RXN_OPTIONAL = 13,
    RXN_REPEAT = 14,
    RXN_GROUP = 15,
};

enum RegexOpcode : int32_t {
    RX_CHAR = 0,
    RX_ANY = 1,
    RX_CLASS = 3,
    RX_ESCAPE = 4,
    RX_BOL = 5,
    RX_EOL = 6,
    RX_WORD_BOUNDARY = 7,
    RX_NOT_WORD_BOUNDARY = 8,
    RX_SAVE = 9,
    RX_JMP = 10,
    RX_SPLIT = 11,
    RX_MATCH = 12,
};

// A set of byte values, one bit per byte.
struct RegexByteSet {
    uint64_t bits[4];
};
inline bool RegexSetHas(const RegexByteSet* s, unsigned c) {
    return (s->bits[c >> 6] >> (c & 63)) & 1;
}
inline void RegexSetAdd(RegexByteSet* s, unsigned c) { s->bits[c >> 6] |= uint64_t(1) << (c & 63); }

struct RegexNode {
    int32_t kind;      // RegexNodeKind
    int32_t left;      // child, or left of a concatenation or alternation; -1 none
    int32_t right;     // right of a concatenation or alternation; -1 none
    int32_t literal;   // byte of a literal
    int32_t escape;    // letter of an escape class
    int32_t negated;   // bracket class negated
    const char* body;  // bracket-class body in the class pool
    int32_t min, max;  // counted repeat; max -1 unbounded
    int32_t group;     // capturing group index, -1 when not capturing
};

struct RegexInstr {
    int32_t op;  // RegexOpcode
    int32_t x, y;
    const char* body;         // RX_CLASS: its body
    const RegexByteSet* set;  // RX_CLASS, RX_ESCAPE: its bytes; NULL: test the body
};

// Threads of one step: instruction and capture slots, in priority order.
struct RegexThreadList {
    int32_t count;
    int32_t pc[REGEX_MAX_INSTRS];
    int32_t slots[REGEX_MAX_INSTRS][REGEX_MAX_SLOTS];
};

struct RegexClassSet {
    const char* body;
    int32_t negated;
    RegexByteSet set;
};

enum RegexFilterMode : int32_t { RX_FILTER_NONE = 0, RX_FILTER_SET = 1, RX_FILTER_BYTE = 2 };

struct RegexProgram {
    // The last successfully compiled pattern and its result (groups + 1; -1 none).
    char cachedPattern[REGEX_MAX_PATTERN];
    int32_t cachedResult = -1;
    // Parser state.
    const char* cursor;
    const char* patternEnd;
    RegexNode nodes[REGEX_MAX_NODES];
    int32_t nodeCount;
    int32_t groups;
    int32_t error;
    char classPool[REGEX_CLASS_POOL];
    int32_t classPoolUsed;
    int32_t caseInsensitive;
    // The program.
    RegexInstr code[REGEX_MAX_INSTRS];
    int32_t codeCount;
    int32_t overflow;
    int32_t slotCount;  // min(2 x groups + 2, 64)
    // The same pattern compiled back to front, without captures (concatenations
    // reversed): run from a match's end towards its start, it finds where the
    // match begins.  0 instructions: not made.
    RegexInstr reverse[REGEX_MAX_INSTRS];
    int32_t reverseCount;
    int32_t emitReversed;  // set while the reversed program is generated
    // \d \D \w \W \s \S, built on the first compile.
    RegexByteSet escapeSets[6];
    int32_t escapeSetsBuilt;
    // Byte sets of this compile's bracket classes.
    RegexClassSet classSets[REGEX_CLASS_SETS];
    int32_t classSetCount;
    // Which bytes can start a match.
    RegexByteSet firstBytes;
    int32_t filterMode;  // RegexFilterMode
    int32_t filterByte;
    int32_t filterBoundary;  // every start crosses a word boundary first
    // Bytes that every match begins with (case-sensitive programs), searched
    // for as a whole when there are at least two of them.
    char prefix[REGEX_MAX_PATTERN];
    int32_t prefixLength;
    // Changes with every compile, so that what is derived from a program
    // (the DFA's cache) knows when it belongs to an older one.
    uint64_t serial;
    // Matching state: thread lists (made on the first match), generation marks.
    RegexThreadList* lists[2];
    uint32_t marks[REGEX_MAX_INSTRS];
    uint32_t generation;
    const char* textStart;
};

extern RegexProgram g_regexProgram;

inline bool RegexIsWordByte(unsigned c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}
inline unsigned RegexLower(unsigned c) { return c >= 'A' && c <= 'Z' ? c + 32 : c; }

// Compiles into g_regexProgram: groups + 1, or -1 for a malformed or oversized
// pattern.  The same pattern as the last successful compile is not compiled again.
int32_t RegexCompile(const char* pattern);

// Whether the bracket-class body accepts the byte (negation is the caller's).
bool RegexClassMatches(unsigned char b, const char* body);

// The escape set of one of the letters d D s S w W.
const RegexByteSet* RegexEscapeSet(int letter);

// Whether a consuming instruction takes the byte c (a non-zero byte), with
// case folded when fold is set: the one test of the thread lists and the DFA.
inline bool RegexTakesByte(const RegexInstr& in, unsigned c, bool fold) {
    switch (in.op) {
        case RX_CHAR:
            return unsigned(in.x) == (fold ? RegexLower(c) : c);
        case RX_ANY:
            return c != '\n' && c != '\r';
        case RX_CLASS:
            if (in.set) return RegexSetHas(in.set, c);
            return RegexClassMatches((unsigned char)c, in.body) != (in.y != 0);
        case RX_ESCAPE:
            return RegexSetHas(in.set, c);
        default:
            return false;
    }
}

}  // namespace pelkor
