// Wildcard matching: '*' matches any run (resuming after the latest '*' on a
// mismatch, so no backtracking stack is needed), '?' one character, '[...]' a
// set with ranges and '^' or '!' negation; a '[' without its ']' is literal.
#include "stdlib/system/wildcard.h"

#include <cctype>
#include <cstring>

namespace pelkor {

namespace {

inline unsigned char Fold(unsigned char c, bool foldCase) {
    return foldCase ? static_cast<unsigned char>(std::tolower(c)) : c;
}

// How many pattern bytes the element at p uses when it matches c; 0 when it
// does not match.
size_t MatchElement(const char* pattern, size_t p, unsigned char c, bool foldCase) {
    const unsigned char first = static_cast<unsigned char>(pattern[p]);
    if (first == '?') return 1;
    if (first == '[') {
        size_t i = p + 1;
        const bool negated = pattern[i] == '^' || pattern[i] == '!';
        if (negated) i++;
        const char* close = std::strchr(pattern + i, ']');
        if (!close) return c == '[' ? 1 : 0;
        const size_t end = size_t(close - pattern);
        const unsigned char want = Fold(c, foldCase);
        bool member = false;
        for (size_t k = i; k < end;) {
            const unsigned char lo = Fold(static_cast<unsigned char>(pattern[k]), foldCase);
            if (pattern[k + 1] == '-' && k + 2 < end) {
                const unsigned char hi = Fold(static_cast<unsigned char>(pattern[k + 2]), foldCase);
                if (want >= lo && want <= hi) member = true;
                k += 3;
            } else {
                if (want == lo) member = true;
                k++;
            }
        }
        return member != negated ? end - p + 1 : 0;
    }
    return Fold(first, foldCase) == Fold(c, foldCase) ? 1 : 0;
}

}  // namespace

bool MatchWildcard(const char* pattern, const char* name, bool foldCase) {
    size_t p = 0, n = 0;
    size_t starP = 0, starN = 0;
    bool haveStar = false;
    while (name[n]) {
        if (pattern[p] == '*') {
            while (pattern[p] == '*') p++;
            haveStar = true;
            starP = p;
            starN = n;
            continue;
        }
        if (pattern[p]) {
            const size_t used =
                MatchElement(pattern, p, static_cast<unsigned char>(name[n]), foldCase);
            if (used > 0) {
                p += used;
                n++;
                continue;
            }
        }
        if (!haveStar) return false;
        p = starP;
        n = ++starN;
    }
    while (pattern[p] == '*') p++;
    return pattern[p] == '\0';
}

}  // namespace pelkor
