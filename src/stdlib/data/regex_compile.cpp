// The regular-expression compiler: the pattern parser into a pool of nodes,
// code generation into the instruction array, the byte sets of classes and
// escapes, and the first-byte filter.  Nothing here allocates; every limit is a
// fixed pool, and breaking one fails the compile.
#include "stdlib/data/regex_compile.h"

#include <cstring>

namespace pelkor {

// The parser's cursor, the node pool, both instruction arrays, the byte sets and the cached
// pattern all live in this one object. A compile that is not answered from the cache overwrites
// the program before it, so only one pattern is ready at a time.
RegexProgram g_regexProgram;

namespace {

RegexProgram& R() { return g_regexProgram; }

// --- byte classes of the POSIX locale; bytes of 0x80 and above are in none ---
bool IsDigit(unsigned c) { return c >= '0' && c <= '9'; }
bool IsUpper(unsigned c) { return c >= 'A' && c <= 'Z'; }
bool IsLower(unsigned c) { return c >= 'a' && c <= 'z'; }
bool IsAlpha(unsigned c) { return IsUpper(c) || IsLower(c); }
bool IsSpace(unsigned c) { return c == ' ' || (c >= '\t' && c <= '\r'); }
bool IsPrint(unsigned c) { return c >= 0x20 && c < 0x7F; }
bool IsGraph(unsigned c) { return c > 0x20 && c < 0x7F; }
bool IsPunct(unsigned c) { return IsGraph(c) && !IsAlpha(c) && !IsDigit(c); }
bool IsCntrl(unsigned c) { return c < 0x20 || c == 0x7F; }
bool IsXDigit(unsigned c) { return IsDigit(c) || (RegexLower(c) >= 'a' && RegexLower(c) <= 'f'); }
// "[:alnum:]" uses the same test that fills the \w set, so the two accept the same bytes.
bool IsAlnumUnderscore(unsigned c) { return RegexIsWordByte(c); }
bool IsBlank(unsigned c) { return c == ' ' || c == '\t'; }

struct NamedClass {
    const char* name;
    bool (*test)(unsigned);
};
constexpr NamedClass kNamedClasses[] = {
    {"space", IsSpace}, {"digit", IsDigit},   {"alpha", IsAlpha},           {"upper", IsUpper},
    {"lower", IsLower}, {"punct", IsPunct},   {"print", IsPrint},           {"graph", IsGraph},
    {"cntrl", IsCntrl}, {"xdigit", IsXDigit}, {"alnum", IsAlnumUnderscore}, {"blank", IsBlank},
};

// The length of "[:name:]" at p, or 0 when p does not open one that closes.
size_t NamedClassLength(const char* p) {
    // Any text up to the next ":]" counts as a name, known or not. For "[:digit:]" the closing
    // pair is at index 7 and the length is 9. The search relies on a NUL at the end, which both
    // the pattern and a class body in the pool have.
    if (p[0] != '[' || p[1] != ':') return 0;
    const char* close = std::strstr(p + 2, ":]");
    return close ? size_t(close + 2 - p) : 0;
}

// The name is not terminated here, so lengths are compared before bytes. An unknown name accepts
// no byte and does not fail the compile.
bool NamedClassAccepts(const char* name, size_t length, unsigned b) {
    for (const NamedClass& c : kNamedClasses) {
        if (std::strlen(c.name) == length && std::memcmp(c.name, name, length) == 0)
            return c.test(b);
    }
    return false;
}

// Sets come in pairs, a class at an even index and its complement at the next odd one. '7' goes
// into 0 (digit), 2 (word) and 5 (not space). Byte 0 is in neither half, so \D, \W and \S do not
// accept the NUL that ends a text.
void BuildEscapeSets() {
    RegexByteSet* s = R().escapeSets;
    std::memset(s, 0, sizeof R().escapeSets);
    for (unsigned b = 1; b < 256; b++) {
        RegexSetAdd(&s[IsDigit(b) ? 0 : 1], b);
        RegexSetAdd(&s[RegexIsWordByte(b) ? 2 : 3], b);
        RegexSetAdd(&s[IsSpace(b) ? 4 : 5], b);
    }
    // ResetParse leaves this flag alone: the six sets do not depend on the pattern, so one build
    // serves all later compiles.
    R().escapeSetsBuilt = 1;
}

// --- the parser ---

bool AtEnd() { return R().cursor >= R().patternEnd; }
// The end reads as 0, which equals no syntax character and is no digit, so callers can compare
// without testing for the end first. A pattern holds no NUL of its own, since its length is taken
// up to the first one.
unsigned Peek() { return AtEnd() ? 0 : (unsigned char)*R().cursor; }

// Nodes refer to each other by pool index, with -1 for no child or no group number. A full pool
// sets the error flag, which stays set until the next ResetParse, so callers only need to avoid
// writing through -1.
int32_t NewNode(int32_t kind) {
    RegexProgram& r = R();
    if (r.nodeCount >= REGEX_MAX_NODES) {
        r.error = 1;
        return -1;
    }
    RegexNode& n = r.nodes[r.nodeCount];
    n = {};
    n.kind = kind;
    n.left = n.right = n.group = -1;
    return r.nodeCount++;
}

// Also builds the one-child nodes of '*', '+' and '?', which pass -1 as the right child.
int32_t NewPair(int32_t kind, int32_t left, int32_t right) {
    int32_t n = NewNode(kind);
    if (n >= 0) {
        R().nodes[n].left = left;
        R().nodes[n].right = right;
    }
    return n;
}

int32_t RegexParseAlternation();

// A bracket class after its '[': the body goes into the class pool between NUL bytes.
int32_t ParseClass() {
    // "[^a-z]" leaves NUL, "a-z", NUL in the pool, with the body pointing at the 'a' and the '^'
    // kept only as the negated flag. The pool just grows during a compile, so each class has its
    // own body address, which ClassSet uses as a key.
    RegexProgram& r = R();
    int negated = 0;
    if (Peek() == '^') {
        negated = 1;
        r.cursor++;
    }
    if (r.classPoolUsed >= REGEX_CLASS_POOL) {
        r.error = 1;
        return -1;
    }
    r.classPool[r.classPoolUsed++] = '\0';
    char* body = r.classPool + r.classPoolUsed;
    auto put = [&r](char c) {
        if (r.classPoolUsed >= REGEX_CLASS_POOL) return false;
        r.classPool[r.classPoolUsed++] = c;
        return true;
    };
    for (;;) {
        if (AtEnd()) {
            r.error = 1;
            return -1;
        }
        const char c = *r.cursor;
        size_t copy = 1;
        // A ']' closes the class even as its first character, so "[]" has an empty body that
        // accepts nothing, and "[^]" accepts every byte but NUL.
        if (c == ']') break;
        if (c == '\\') {
            if (r.cursor + 1 >= r.patternEnd) {
                r.error = 1;
                return -1;
            }
            // Both bytes are copied undecoded, so that "\]" does not close the class.
            // RegexClassMatches gives the escape its meaning later.
            copy = 2;
        } else if (size_t named = NamedClassLength(r.cursor)) {
            if (r.cursor + named > r.patternEnd) named = 1;
            // The name is copied whole, because the ']' inside its ":]" would otherwise end the
            // class early.
            copy = named;
        }
        for (size_t i = 0; i < copy; i++) {
            if (!put(r.cursor[i])) {
                r.error = 1;
                return -1;
            }
        }
        r.cursor += copy;
    }
    r.cursor++;  // the ']'
    if (!put('\0')) {
        r.error = 1;
        return -1;
    }
    int32_t n = NewNode(RXN_CLASS);
    if (n >= 0) {
        r.nodes[n].negated = negated;
        r.nodes[n].body = body;
    }
    return n;
}

// The backslash is already consumed; one at the very end of the pattern is an error. Letters
// without a special meaning stand for themselves, which is how "\." and "\(" become literals.
int32_t ParseEscape() {
    RegexProgram& r = R();
    if (AtEnd()) {
        r.error = 1;
        return -1;
    }
    const unsigned c = (unsigned char)*r.cursor++;
    int32_t n;
    switch (c) {
        case 'd':
        case 'D':
        case 's':
        case 'S':
        case 'w':
        case 'W':
            n = NewNode(RXN_ESCAPE);
            if (n >= 0) r.nodes[n].escape = int32_t(c);
            return n;
        case 'b':
            return NewNode(RXN_WORD_BOUNDARY);
        case 'B':
            return NewNode(RXN_NOT_WORD_BOUNDARY);
        default:
            break;
    }
    n = NewNode(RXN_LITERAL);
    if (n >= 0)
        r.nodes[n].literal = c == 'n' ? '\n' : c == 'r' ? '\r' : c == 't' ? '\t' : int32_t(c);
    return n;
}

int32_t ParseGroup() {
    RegexProgram& r = R();
    int32_t group = -1;
    if (r.patternEnd - r.cursor >= 2 && r.cursor[0] == '?' && r.cursor[1] == ':') {
        r.cursor += 2;
    } else {
        if (r.groups >= REGEX_MAX_GROUPS) {
            r.error = 1;
            return -1;
        }
        // The number is taken before the inside is parsed, so groups count by their opening
        // parenthesis: in "(a(b))" the outer one is 1 and the inner one 2. A "(?:" group takes no
        // number and keeps -1.
        group = ++r.groups;
    }
    const int32_t inner = RegexParseAlternation();
    if (r.error) return -1;
    // The inner parse stops at ')' or at the end. At the end Peek gives 0, so an unclosed group
    // fails here.
    if (Peek() != ')') {
        r.error = 1;
        return -1;
    }
    r.cursor++;
    int32_t n = NewNode(RXN_GROUP);
    if (n >= 0) {
        r.nodes[n].left = inner;
        r.nodes[n].group = group;
    }
    return n;
}

// Reads a byte without a test, so the caller must have checked that the cursor is not at the end.
// A quantifier with nothing before it falls through to the literal case: "*a" matches a star
// followed by an 'a'.
int32_t RegexParseAtom() {
    RegexProgram& r = R();
    const unsigned c = (unsigned char)*r.cursor++;
    switch (c) {
        case '.':
            return NewNode(RXN_ANY);
        case '^':
            return NewNode(RXN_BEGIN);
        case '$':
            return NewNode(RXN_END);
        case '(':
            return ParseGroup();
        case '[':
            return ParseClass();
        case '\\':
            return ParseEscape();
        default:
            break;
    }
    int32_t n = NewNode(RXN_LITERAL);
    if (n >= 0) r.nodes[n].literal = int32_t(c);
    return n;
}

// A decimal number of at most 1000 at the cursor; -1 when none or larger.
int32_t ParseCount() {
    if (!IsDigit(Peek())) return -1;
    int32_t n = 0;
    while (IsDigit(Peek())) {
        n = n * 10 + int32_t(Peek() - '0');
        // Testing after each digit keeps the number small: the largest value reached is 1000 * 10
        // + 9, so the multiplication cannot overflow.
        if (n > 1000) return -1;
        R().cursor++;
    }
    return n;
}

// "{m}", "{m,}" or "{m,n}" after its '{' (a digit follows it): a repeat node, or an error.
int32_t ParseCountedRepeat(int32_t atom) {
    RegexProgram& r = R();
    const int32_t min = ParseCount();
    // "{3}" keeps both bounds at 3, "{3,}" sets the upper one to -1 for no limit, and "{0}" gives
    // a repeat that emits nothing.
    int32_t max = min;
    if (min < 0) {
        r.error = 1;
        return -1;
    }
    if (Peek() == ',') {
        r.cursor++;
        if (Peek() == '}') {
            max = -1;
        } else {
            max = ParseCount();
            // This catches both a reversed range such as "{3,2}" and the -1 of a missing or too
            // large number, since min is at least 0 here.
            if (max < min) {
                r.error = 1;
                return -1;
            }
        }
    }
    if (Peek() != '}') {
        r.error = 1;
        return -1;
    }
    r.cursor++;
    int32_t n = NewNode(RXN_REPEAT);
    if (n >= 0) {
        r.nodes[n].left = atom;
        r.nodes[n].min = min;
        r.nodes[n].max = max;
    }
    return n;
}

// The quantifiers after an atom, each applying to the result of the one before.
int32_t ParseQuantifiers(int32_t atom) {
    // Quantifiers stack instead of changing one another: "a+?" is an optional "a+", not a lazy
    // form. A '{' with no digit after it ends the loop and is then read as a literal atom. The
    // error test at the top also covers an atom that failed before the call.
    RegexProgram& r = R();
    for (;;) {
        if (r.error) return -1;
        const unsigned c = Peek();
        int32_t kind;
        if (c == '*')
            kind = RXN_STAR;
        else if (c == '+')
            kind = RXN_PLUS;
        else if (c == '?')
            kind = RXN_OPTIONAL;
        else if (c == '{' && r.cursor + 1 < r.patternEnd && IsDigit((unsigned char)r.cursor[1]))
            kind = RXN_REPEAT;
        else
            return atom;
        r.cursor++;
        atom = kind == RXN_REPEAT ? ParseCountedRepeat(atom) : NewPair(kind, atom, -1);
    }
}

// Builds the chain leaning left, so "abc" becomes ((a b) c). It stops at '|' or ')' without
// consuming them. A ')' with no open group therefore stays under the cursor, and RegexCompile
// rejects the pattern because its end was not reached.
int32_t ParseSequence() {
    RegexProgram& r = R();
    int32_t sequence = -1;
    while (!AtEnd() && Peek() != '|' && Peek() != ')') {
        int32_t atom = ParseQuantifiers(RegexParseAtom());
        if (r.error) return -1;
        sequence = sequence < 0 ? atom : NewPair(RXN_CONCAT, sequence, atom);
        if (r.error) return -1;
    }
    // An empty sequence gets a node of its own, which makes "a|" and "()" valid patterns.
    return sequence < 0 ? NewNode(RXN_EMPTY) : sequence;
}

int32_t RegexParseAlternation() {
    RegexProgram& r = R();
    int32_t left = ParseSequence();
    while (!r.error && Peek() == '|') {
        r.cursor++;
        const int32_t right = ParseSequence();
        if (r.error) return -1;
        left = NewPair(RXN_ALTERNATION, left, right);
    }
    return r.error ? -1 : left;
}

// --- code generation ---

// Appends an instruction; at the limit the overflow flag is set and nothing is added.
int32_t Emit(int32_t op, int32_t x = 0, int32_t y = 0) {
    RegexProgram& r = R();
    if (r.codeCount >= REGEX_MAX_INSTRS) {
        r.overflow = 1;
        return -1;
    }
    // The two pointers are filled in later: the class body by RegexEmit and the byte set by
    // AttachSets.
    r.code[r.codeCount] = {op, x, y, nullptr, nullptr};
    return r.codeCount++;
}

void RegexEmit(int32_t index);

// L0: SPLIT L1, L2; L1: child; L2:  (the optional form)
void EmitOptional(int32_t child) {
    // The split is emitted before its child's length is known, so its targets are patched
    // afterwards. For "a?" starting at index 5, the split gets 6 (the child) and 7 (past it).
    const int32_t split = Emit(RX_SPLIT);
    if (split < 0) return;
    RegexEmit(child);
    if (R().overflow) return;
    R().code[split].x = split + 1;
    R().code[split].y = R().codeCount;
}

// L0: SPLIT L1, L2; L1: child; JMP L0; L2:
void EmitStar(int32_t child) {
    const int32_t split = Emit(RX_SPLIT);
    if (split < 0) return;
    RegexEmit(child);
    // A child that overflowed has left the array full, so this jump fails too and the split is not
    // patched.
    if (Emit(RX_JMP, split) < 0) return;
    R().code[split].x = split + 1;
    R().code[split].y = R().codeCount;
}

// The child is emitted once per repetition: "a{2,4}" becomes a a a? a?, and "a{2,}" becomes a a
// a*. A capture group inside writes the same slots in each copy. Both loops test the overflow
// flag, so large nested counts stop once the array is full.
void EmitRepeat(const RegexNode& n) {
    RegexProgram& r = R();
    for (int32_t i = 0; i < n.min && !r.overflow; i++) RegexEmit(n.left);
    if (n.max < 0) {
        EmitStar(n.left);
        return;
    }
    for (int32_t i = n.min; i < n.max && !r.overflow; i++) EmitOptional(n.left);
}

void RegexEmit(int32_t index) {
    RegexProgram& r = R();
    if (r.overflow || index < 0) return;
    const RegexNode& n = r.nodes[index];
    switch (n.kind) {
        case RXN_EMPTY:
            return;
        case RXN_LITERAL:
            Emit(RX_CHAR, n.literal);
            return;
        case RXN_ANY:
            Emit(RX_ANY);
            return;
        case RXN_CLASS: {
            const int32_t at = Emit(RX_CLASS, 0, n.negated);
            if (at >= 0) r.code[at].body = n.body;
            return;
        }
        case RXN_ESCAPE:
            Emit(RX_ESCAPE, n.escape);
            return;
        case RXN_BEGIN:
            Emit(RX_BOL);
            return;
        case RXN_END:
            Emit(RX_EOL);
            return;
        case RXN_WORD_BOUNDARY:
            Emit(RX_WORD_BOUNDARY);
            return;
        case RXN_NOT_WORD_BOUNDARY:
            Emit(RX_NOT_WORD_BOUNDARY);
            return;
        case RXN_CONCAT:
            // Swapping the two halves at each concatenation reverses the whole pattern: "abc"
            // comes out as c, b, a.
            RegexEmit(r.emitReversed ? n.right : n.left);
            RegexEmit(r.emitReversed ? n.left : n.right);
            return;
        case RXN_ALTERNATION: {
            const int32_t split = Emit(RX_SPLIT);
            if (split < 0) return;
            RegexEmit(n.left);
            const int32_t jump = Emit(RX_JMP);
            if (jump < 0) return;
            // The right branch starts just after the jump that ends the left one. With "a|b"
            // starting at index 0 the code is SPLIT 1,3; CHAR a; JMP 4; CHAR b, and the jump lands
            // on index 4.
            const int32_t right = r.codeCount;
            RegexEmit(n.right);
            if (r.overflow) return;
            r.code[split].x = split + 1;
            r.code[split].y = right;
            r.code[jump].x = r.codeCount;
            return;
        }
        case RXN_STAR:
            EmitStar(n.left);
            return;
        case RXN_PLUS: {
            const int32_t start = r.codeCount;
            RegexEmit(n.left);
            // The argument is computed before the split is appended, so codeCount is still the
            // split's own index and the exit is the instruction after it. "a+" at index 1 gives
            // CHAR at 1 and SPLIT 1,3 at 2.
            Emit(RX_SPLIT, start, r.codeCount + 1);
            return;
        }
        case RXN_OPTIONAL:
            EmitOptional(n.left);
            return;
        case RXN_REPEAT:
            EmitRepeat(n);
            return;
        case RXN_GROUP:
            // Group k saves its bounds in slots 2k and 2k+1; slots 0 and 1 belong to the whole
            // match. The reversed program emits no saves, so it can tell where a match lies but
            // not its groups.
            if (n.group < 0 || r.emitReversed) {
                RegexEmit(n.left);
                return;
            }
            Emit(RX_SAVE, 2 * n.group);
            RegexEmit(n.left);
            Emit(RX_SAVE, 2 * n.group + 1);
            return;
        default:
            return;
    }
}

// The reversed program, made in the instruction array and then exchanged with
// the forward one, which waits in r.reverse meanwhile.  It has fewer
// instructions than the forward program (no captures), so it always fits.
void EmitReversed(int32_t root) {
    RegexProgram& r = R();
    const int32_t forwardCount = r.codeCount;
    std::memcpy(r.reverse, r.code, sizeof(RegexInstr) * size_t(forwardCount));
    r.codeCount = 0;
    r.emitReversed = 1;
    RegexEmit(root);
    Emit(RX_MATCH);
    r.emitReversed = 0;
    const int32_t reverseCount = r.codeCount;
    // The exchange must run to the larger count, or the tail of the longer program would stay in
    // the wrong array. For "(a)" the forward code has 6 instructions and the reversed one 2, so 6
    // entries are swapped.
    const int32_t most = forwardCount > reverseCount ? forwardCount : reverseCount;
    for (int32_t i = 0; i < most; i++) {
        const RegexInstr t = r.code[i];
        r.code[i] = r.reverse[i];
        r.reverse[i] = t;
    }
    r.codeCount = forwardCount;
    // A count of 0 means there is no reversed program. The flag is cleared because the forward
    // program, already complete, remains valid.
    r.reverseCount = r.overflow ? 0 : reverseCount;
    r.overflow = 0;
}

// --- after generation ---

// The byte set of a bracket class: shared by the instructions of one body,
// NULL when this compile's sets are all in use.
const RegexByteSet* ClassSet(const char* body, int32_t negated) {
    // The body address and the negation form the key, so copies made by a counted repeat and the
    // same class in the reversed program share one set.
    RegexProgram& r = R();
    for (int32_t i = 0; i < r.classSetCount; i++) {
        if (r.classSets[i].body == body && r.classSets[i].negated == negated)
            return &r.classSets[i].set;
    }
    if (r.classSetCount >= REGEX_CLASS_SETS) return nullptr;
    RegexClassSet& entry = r.classSets[r.classSetCount++];
    entry.body = body;
    entry.negated = negated;
    entry.set = {};
    // Starting at 1 keeps NUL out of negated classes too, so "[^a]" cannot run over the end of a
    // text. The test reads the case flag of the current compile.
    for (unsigned b = 1; b < 256; b++) {
        if (RegexClassMatches((unsigned char)b, body) != (negated != 0)) RegexSetAdd(&entry.set, b);
    }
    return &entry.set;
}

// Must run before ComputeFirstByteFilter and ComputePrefix, which read the lowered literals and
// the attached sets. It is called for both the forward and the reversed program.
void AttachSets(RegexInstr* code, int32_t count) {
    RegexProgram& r = R();
    for (int32_t i = 0; i < count; i++) {
        RegexInstr& in = code[i];
        if (in.op == RX_CHAR && r.caseInsensitive) in.x = int32_t(RegexLower(unsigned(in.x)));
        if (in.op == RX_CLASS) in.set = ClassSet(in.body, in.y);
        if (in.op == RX_ESCAPE) in.set = RegexEscapeSet(in.x);
    }
}

// Collects the bytes that can start a match, walking every path from the
// first instruction up to its first consuming instruction.  Gives up (mode 0)
// when some path can start with any byte or match without consuming one.
void ComputeFirstByteFilter() {
    RegexProgram& r = R();
    // Mode and boundary are set first so that every early return leaves the filter off. The
    // boundary flag survives only if each path that reaches a consuming instruction has \b as its
    // last word test: it stays for "\ba|\bb" and is cleared for "\ba|b".
    r.filterMode = RX_FILTER_NONE;
    r.filterBoundary = 1;
    r.firstBytes = {};
    static uint8_t visited[REGEX_MAX_INSTRS][2];
    static int32_t stack[2 * REGEX_MAX_INSTRS + 2];
    std::memset(visited, 0, sizeof visited);
    int32_t top = 0;
    stack[top++] = 0;  // (instruction << 1) | boundary bit
    visited[0][0] = 1;
    // An instruction may be visited once with each boundary bit, because the bit changes what the
    // path means. The visited marks end loops such as that of a star, and limit the pushes to two
    // per instruction, which the stack has room for.
    auto push = [&](int32_t pc, int32_t bit) {
        if (pc < 0 || pc >= r.codeCount || visited[pc][bit]) return;
        visited[pc][bit] = 1;
        stack[top++] = (pc << 1) | bit;
    };
    while (top > 0) {
        const int32_t entry = stack[--top];
        const int32_t pc = entry >> 1, bit = entry & 1;
        const RegexInstr& in = r.code[pc];
        switch (in.op) {
            case RX_CHAR:
                RegexSetAdd(&r.firstBytes, unsigned(in.x));
                // AttachSets has lowered the literal, so the upper-case form is added back here:
                // 'a' is 97 and 'A' is 65.
                if (r.caseInsensitive && IsLower(unsigned(in.x)))
                    RegexSetAdd(&r.firstBytes, unsigned(in.x) - 32);
                if (!bit) r.filterBoundary = 0;
                break;
            case RX_CLASS:
            case RX_ESCAPE:
                // Without a set the possible bytes are unknown, and a filter that left some out
                // would skip real matches.
                if (!in.set) return;
                for (int w = 0; w < 4; w++) r.firstBytes.bits[w] |= in.set->bits[w];
                if (!bit) r.filterBoundary = 0;
                break;
            case RX_BOL:
            case RX_EOL:
                break;
            case RX_WORD_BOUNDARY:
                push(pc + 1, 1);
                break;
            case RX_NOT_WORD_BOUNDARY:
                // A \B after a \b drops the bit, since the path no longer ends in a required
                // boundary.
                push(pc + 1, 0);
                break;
            case RX_SAVE:
                push(pc + 1, bit);
                break;
            case RX_JMP:
                push(in.x, bit);
                break;
            case RX_SPLIT:
                push(in.y, bit);
                push(in.x, bit);
                break;
            default:
                return;  // RX_ANY, RX_MATCH
        }
    }
    r.firstBytes.bits[0] &= ~uint64_t(1);
    int count = 0, single = 0;
    for (unsigned b = 1; b < 256; b++) {
        if (RegexSetHas(&r.firstBytes, b)) {
            count++;
            single = int(b);
        }
    }
    // A filter is kept only if it rules out a good share of bytes. "abc" gives the single byte 'a'
    // and \d a set of 10, while \D has 245 bytes and gets none. A count of 0 means that no path
    // reached a consuming instruction.
    if (count < 1 || count > 128) return;
    r.filterMode = count == 1 ? RX_FILTER_BYTE : RX_FILTER_SET;
    r.filterByte = single;
}

// The literal bytes on the one path from the first instruction to its first
// instruction of another kind: every match begins with them.
void ComputePrefix() {
    RegexProgram& r = R();
    r.prefixLength = 0;
    // Literals are lowered in this mode, so a prefix made of them would not be found in upper-case
    // text.
    if (r.caseInsensitive) return;
    for (int32_t i = 0; i < r.codeCount; i++) {
        const RegexInstr& in = r.code[i];
        // Saves consume nothing, so the prefix runs on through groups: "(ab)c" gives "abc". "ab+c"
        // gives "ab", because the first 'b' is required and the split after it ends the prefix.
        if (in.op == RX_SAVE) continue;
        if (in.op != RX_CHAR || in.x == 0 || r.prefixLength >= REGEX_MAX_PATTERN - 1) break;
        r.prefix[r.prefixLength++] = char(in.x);
    }
    r.prefix[r.prefixLength] = '\0';
}

// The pools are emptied by setting their counts to 0; old contents stay until overwritten. The
// cached result is left to RegexCompile, which clears it before this call.
void ResetParse(const char* pattern, size_t length) {
    RegexProgram& r = R();
    r.serial++;
    r.prefixLength = 0;
    r.reverseCount = 0;
    r.emitReversed = 0;
    r.cursor = pattern;
    r.patternEnd = pattern + length;
    r.nodeCount = 0;
    r.groups = 0;
    r.error = 0;
    r.classPoolUsed = 0;
    r.caseInsensitive = 0;
    r.codeCount = 0;
    r.overflow = 0;
    // The class sets are keyed by body pointers into the class pool, which the
    // next pattern reuses: a set kept from an earlier compile would be wrong.
    r.classSetCount = 0;
    // The flag is recognised only at the very start. In "a(?i)b" the parenthesis opens a capture
    // group whose content is the literal text "?i".
    if (length >= 4 && std::memcmp(pattern, "(?i)", 4) == 0) {
        r.caseInsensitive = 1;
        r.cursor += 4;
    }
}

}  // namespace

const RegexByteSet* RegexEscapeSet(int letter) {
    if (!R().escapeSetsBuilt) BuildEscapeSets();
    switch (letter) {
        case 'd':
            return &R().escapeSets[0];
        case 'D':
            return &R().escapeSets[1];
        case 'w':
            return &R().escapeSets[2];
        case 'W':
            return &R().escapeSets[3];
        case 's':
            return &R().escapeSets[4];
        default:
            return &R().escapeSets[5];
    }
}

// Tells whether the body lists the byte; negation is left to the caller. Named classes and letter
// escapes test the byte as it is, while single characters and ranges compare lowered forms when
// case is ignored. So "(?i)[[:upper:]]" still takes only upper-case letters, but "(?i)[A-Z]" takes
// both.
bool RegexClassMatches(unsigned char byte, const char* body) {
    const bool fold = R().caseInsensitive != 0;
    const unsigned raw = byte;
    const unsigned b = fold ? RegexLower(byte) : byte;
    const unsigned char* p = reinterpret_cast<const unsigned char*>(body);
    const unsigned char* first = p;
    while (*p) {
        if (size_t named = NamedClassLength(reinterpret_cast<const char*>(p))) {
            // Skipping 2 bytes and dropping 4 from the length leaves the bare name: "[:digit:]" is
            // 9 long and its name 5.
            if (NamedClassAccepts(reinterpret_cast<const char*>(p) + 2, named - 4, raw))
                return true;
            p += named;
            continue;
        }
        if (p[0] == '\\' && p[1]) {
            const unsigned e = p[1];
            p += 2;
            if (e == 'd' || e == 'D' || e == 's' || e == 'S' || e == 'w' || e == 'W') {
                if (RegexSetHas(RegexEscapeSet(int(e)), raw)) return true;
                continue;
            }
            const unsigned want = e == 'n' ? '\n' : e == 'r' ? '\r' : e == 't' ? '\t' : e;
            if ((fold ? RegexLower(want) : want) == b) return true;
            continue;
        }
        // A range needs a byte on both sides of the '-'. In "a-" nothing follows, so the 'a' and
        // then the '-' are each tested alone.
        if (p[0] != '-' && p[1] == '-' && p[2]) {
            // Bytes compare unsigned, so that a range may reach above 0x7F.
            unsigned lo = p[0], hi = p[2];
            if (fold) {
                lo = RegexLower(lo);
                hi = RegexLower(hi);
            }
            // A '-' in the text is not accepted through a range, even one that spans it such as
            // "+-/"; it has to be listed itself.
            if (raw != '-' && lo <= b && b <= hi) return true;
            p += 3;
            continue;
        }
        if (p[0] == '-') {
            // A bare '-' counts as a character only as the first or last of the body; in "a-c-e"
            // the second one is skipped. Written as "\-" it counts anywhere.
            if ((p == first || p[1] == 0) && raw == '-') return true;
            p++;
            continue;
        }
        if ((fold ? RegexLower(p[0]) : p[0]) == b) return true;
        p++;
    }
    return false;
}

// Returns the number of capture groups plus one for the whole match, so "(a)(b)" gives 3, or -1
// for a pattern that is malformed or exceeds a limit.
int32_t RegexCompile(const char* pattern) {
    RegexProgram& r = R();
    if (r.cachedResult >= 0 && std::strncmp(pattern, r.cachedPattern, REGEX_MAX_PATTERN) == 0)
        return r.cachedResult;
    // Cleared before the shared program is touched, so that after a failure the old pattern cannot
    // be answered from the cache with its code already overwritten. A failed pattern is not cached
    // and is parsed again on each call.
    r.cachedResult = -1;
    const size_t length = strnlen(pattern, REGEX_MAX_PATTERN);
    if (length >= size_t(REGEX_MAX_PATTERN)) return -1;
    ResetParse(pattern, length);
    const int32_t root = RegexParseAlternation();
    if (r.error || !AtEnd()) return -1;
    Emit(RX_SAVE, 0);
    RegexEmit(root);
    Emit(RX_SAVE, 1);
    Emit(RX_MATCH);
    // Must be tested before EmitReversed, which clears the flag.
    if (r.overflow) return -1;
    EmitReversed(root);
    const int32_t slots = 2 * r.groups + 2;
    r.slotCount = slots < REGEX_MAX_SLOTS ? slots : REGEX_MAX_SLOTS;
    if (!r.escapeSetsBuilt) BuildEscapeSets();
    AttachSets(r.code, r.codeCount);
    AttachSets(r.reverse, r.reverseCount);
    // Index 0 is the SAVE of the match start, so index 1 holds the pattern's first instruction.
    if (r.code[1].op != RX_BOL)
        ComputeFirstByteFilter();
    else
        r.filterMode = RX_FILTER_NONE;
    ComputePrefix();
    // The pattern is copied because the caller owns it. The code does not point into it, since
    // class bodies live in the pool, so the program stays usable after the caller's string is
    // gone. The length check above leaves room for the NUL.
    std::memcpy(r.cachedPattern, pattern, length);
    r.cachedPattern[length] = '\0';
    r.cachedResult = r.groups + 1;
    return r.cachedResult;
}

}  // namespace pelkor
