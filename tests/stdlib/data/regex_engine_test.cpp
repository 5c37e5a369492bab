// The regular-expression engine on its own: a table of patterns and texts with
// their matches and captures, the limits of the compiler with their refusals,
// programs kept from one compile to the next, the DFA against the thread lists
// on every pattern, a DFA cache that fills up, deep chains of splits on a small
// stack, and patterns that make backtracking matchers take exponential time.
#include <gtest/gtest.h>
#include <pthread.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "stdlib/data/regex_compile.h"
#include "stdlib/data/regex_dfa.h"
#include "stdlib/data/regex_match.h"

namespace pelkor {
namespace {

struct Found {
    int64_t at, length;
};

Found Search(const std::string& pattern, const std::string& text, int64_t from = 0) {
    int64_t length = -1;
    const int64_t at = RegexSearchFrom(pattern.c_str(), text.c_str(), from, &length);
    return {at, at < 0 ? -1 : length};
}

std::string Times(const std::string& s, int n) {
    std::string r;
    for (int i = 0; i < n; i++) r += s;
    return r;
}

struct SearchCase {
    const char* pattern;
    const char* text;
    int64_t from;
    int64_t at, length;  // at -1: no match
};

// Patterns are raw pattern text (C escapes aside): "\\b" is a backslash and b.
const SearchCase kSearches[] = {
    {"a.c", "abc", 0, 0, 3},
    {"a.c", "a\nc", 0, -1, 0},
    {"a.c", "a\rc", 0, -1, 0},
    {"^b", "ab", 0, -1, 0},
    {"^b", "ab", 1, -1, 0},
    {"c$", "abc", 0, 2, 1},
    {"c$", "abc\n", 0, -1, 0},
    {"(?i)abc", "xABCx", 0, 1, 3},
    {"(?i)[a-c]+", "BcA", 0, 0, 3},
    {"x(?i)", "x?i", 0, 0, 3},
    {"a{2,3}", "aaaa", 0, 0, 3},
    {"a{2,}", "aaaa", 0, 0, 4},
    {"a{0}b", "ab", 0, 1, 1},
    {"a{", "a{", 0, 0, 2},
    {"(a|ab)(c|bcd)", "abcd", 0, 0, 4},
    {"a*", "baaa", 0, 0, 0},
    {"a+?", "aaa", 0, 0, 3},  // no lazy quantifiers: the optional of a+
    {"[a-z-]", "-", 0, 0, 1},
    {"[-a]", "-", 0, 0, 1},
    {"[a\\-z]", "-", 0, 0, 1},
    {"[a\\-z]", "b", 0, -1, 0},
    {"[a-]", "-", 0, 0, 1},
    {"[]", "abc", 0, -1, 0},
    {"[]a]", "a]", 0, -1, 0},  // the empty class matches nothing, so neither does the rest
    {"[^]", "abc", 0, 0, 1},
    {"[^a-c]+", "abcxyz", 0, 3, 3},
    {"[[:alnum:]]", "_", 0, 0, 1},
    {"[[:bogus:]x]", "x", 0, 0, 1},
    {"[[:bogus:]x]", "o", 0, -1, 0},
    {"(?i)[[:upper:]]", "a", 0, -1, 0},
    {"(?i)[[:upper:]]", "A", 0, 0, 1},
    {"[[:xdigit:]]+", "xyzBeEf9g", 0, 3, 5},
    {"[[:blank:]]", "a\tb", 0, 1, 1},
    {"\\bfoo", "a foo", 0, 2, 3},
    {"\\bfoo", "afoo", 0, -1, 0},
    {"\\b-", "a-", 0, 1, 1},
    {"\\Bb", "ab", 0, 1, 1},
    {"\\Bb", " b", 0, -1, 0},
    {"x*", "", 0, -1, 0},
    {"^", "", 0, 0, 0},
    {"^$", "", 0, 0, 0},
    {"$", "abc", 0, -1, 0},
    {"[0-9]+", "abc123def", 0, 3, 3},
    {"\\d+\\s\\w+", "ab 12 cd", 0, 3, 5},
    {"\\D\\S\\W", "a-?", 0, 0, 3},
    {"\\n\\t\\r", "x\n\t\r", 0, 1, 3},
    {"\\1", "a1", 0, 1, 1},  // no back-references: the digit itself
    {"\\.", "a.b", 0, 1, 1},
    {"*a]}", "x*a]}", 0, 1, 4},  // quantifier bytes where an atom is expected are literals
    {"a|b|c", "zzc", 0, 2, 1},
    {"colou?r", "my color", 0, 3, 5},
    {"(a*)*", "b", 0, 0, 0},
    {"(?:|){1000}x", "yx", 0, 1, 1},
    {"foo", "foo foo", 1, 4, 3},
    {"[a-\xc3]", "\xc3", 0, 0, 1},  // a range above 0x7F compares bytes unsigned
    {"[a-\xc3]", "z", 0, 0, 1},
    {"[a-\xc3]", "A", 0, -1, 0},
    {"[\x80-\xff]+", "x\xc3\xa9y", 0, 1, 2},
    {"\\W", "\xc3", 0, 0, 1},
    {"(?i)\\bWORD\\b", "a word.", 0, 2, 4},
    {"(?i)x[^a]", "XA", 0, -1, 0},
    // Literal prefixes, found as a whole before the rest is matched.
    {"gamma[0-9]+", "gamm gamma gamma12", 0, 11, 7},
    {"aab", "aaab", 0, 1, 3},
    {"abab", "abaabab", 0, 3, 4},
    {"(ab)+c", "ababxababc", 0, 5, 5},
    {"ab(?:c|d)e", "abce abde", 1, 5, 4},
    {"^abc", "abcabc", 1, -1, 0},
    {"abc$", "abcabc", 0, 3, 3},
    // A leftmost match that ends after a shorter one found first.
    {"abcd|c", "abcd", 0, 0, 4},
    {"abcd|c", "abce", 0, 2, 1},
    {"x*a|b", "xxb", 0, 2, 1},
    {"[a-z]+7[0-9]", "abc def7 gh79", 0, 9, 4},
    {"(?i)GAMMA\\d", "xgAmMa5", 0, 1, 6},
    // The first-byte filter leaves out what only '^' starts: the start position is not skipped.
    {"^*^+|c", "ab", 0, 0, 0},
    {"\\b^x|y", "xy", 0, 0, 1},
};

TEST(RegexEngineTest, SearchTableGivesTheLeftmostPreferredMatch) {
    for (const SearchCase& c : kSearches) {
        const Found f = Search(c.pattern, c.text, c.from);
        EXPECT_EQ(f.at, c.at) << c.pattern << " in \"" << c.text << "\" from " << c.from;
        if (c.at >= 0) EXPECT_EQ(f.length, c.length) << c.pattern << " in \"" << c.text << "\"";
    }
}

struct CaptureCase {
    const char* pattern;
    const char* text;
    int32_t count;  // -1: no match
    int64_t pairs[8];
};

const CaptureCase kCaptures[] = {
    {"(a|ab)(c|bcd)", "abcd", 3, {0, 4, 0, 1, 1, 4}},
    {"(\\w+)=(\\w+)", "key=val", 3, {0, 7, 0, 3, 4, 7}},
    {"(a)|(b)", "ab", 3, {0, 1, 0, 1, -1, -1}},
    {"(a(b)?)+", "aba", 3, {0, 3, 2, 3, 1, 2}},  // group 2 keeps the iteration that set it
    {"(?:x)(y)", "xy", 2, {0, 2, 1, 2}},
    {"(a)", "b", -1, {}},
    {"((a)(b))", "zab", 4, {1, 3, 1, 3, 1, 2, 2, 3}},
};

TEST(RegexEngineTest, CaptureTableGivesEveryGroupInOrder) {
    for (const CaptureCase& c : kCaptures) {
        int64_t pairs[64];
        const int32_t n = RegexCaptures(c.pattern, c.text, pairs, 32);
        ASSERT_EQ(n, c.count) << c.pattern;
        for (int32_t k = 0; k < 2 * n; k++)
            EXPECT_EQ(pairs[k], c.pairs[k]) << c.pattern << " slot " << k;
    }
    int64_t pairs[2];
    EXPECT_EQ(RegexCaptures("(a)(b)", "ab", pairs, 1), 1);  // no more pairs than there is room for
    EXPECT_EQ(pairs[1], 2);
}

// Searches and captures with the thread lists alone, without the DFA.
Found SearchWithThreads(const std::string& pattern, const std::string& text, int64_t from) {
    RegexUseThreadsOnly(true);
    const Found f = Search(pattern, text, from);
    RegexUseThreadsOnly(false);
    return f;
}

int32_t CapturesWithThreads(const char* pattern, const char* text, int64_t* pairs) {
    RegexUseThreadsOnly(true);
    const int32_t n = RegexCaptures(pattern, text, pairs, 32);
    RegexUseThreadsOnly(false);
    return n;
}

// Texts on which every pattern of the tables is also run.
const char* const kMoreTexts[] = {
    "",
    "a",
    "abc abc",
    "aaaa",
    "xABCx abcd",
    "a-b_c 12 34",
    "foo\nbar\r\n",
    " b ab",
    "gamma1 delta22 gamma",
    "key=val;k2=v2",
    "\xc3\xa9t\xc3\xa9 x",
    "ababab",
    "((a))",
};

void ExpectSamePaths(const char* pattern, const std::string& text) {
    for (int64_t from = 0; from <= int64_t(text.size()); from++) {
        const Found dfa = Search(pattern, text, from);
        const Found threads = SearchWithThreads(pattern, text, from);
        EXPECT_EQ(dfa.at, threads.at) << pattern << " in \"" << text << "\" from " << from;
        EXPECT_EQ(dfa.length, threads.length) << pattern << " in \"" << text << "\" from " << from;
    }
    int64_t a[64], b[64];
    const int32_t n = RegexCaptures(pattern, text.c_str(), a, 32);
    ASSERT_EQ(n, CapturesWithThreads(pattern, text.c_str(), b)) << pattern << " in " << text;
    for (int32_t k = 0; k < 2 * n; k++) EXPECT_EQ(a[k], b[k]) << pattern << " slot " << k;
}

TEST(RegexEngineTest, TheDfaFindsWhatTheThreadListsFind) {
    for (const SearchCase& c : kSearches) {
        ExpectSamePaths(c.pattern, c.text);
        for (const char* t : kMoreTexts) ExpectSamePaths(c.pattern, t);
    }
    for (const CaptureCase& c : kCaptures) {
        ExpectSamePaths(c.pattern, c.text);
        for (const char* t : kMoreTexts) ExpectSamePaths(c.pattern, t);
    }
}

TEST(RegexEngineTest, AFullDfaCacheStillGivesTheMatch) {
    // The n-th byte from the end decides: about 2^12 states, more than the cache holds.
    const std::string pattern = "(?:a|b)*a(?:a|b){11}c";
    std::string text;
    uint32_t seed = 12345;
    for (int i = 0; i < 200000; i++) {
        seed = seed * 1103515245u + 12345u;
        text += (seed >> 16) & 1 ? 'a' : 'b';
    }
    const std::string tail = text.substr(text.size() - 12);
    const bool hit = tail[0] == 'a';
    text += "c";
    const Found dfa = Search(pattern, text);
    EXPECT_LE(RegexDfaStateCount(), 2048);
    const Found threads = SearchWithThreads(pattern, text, 0);
    EXPECT_EQ(dfa.at, threads.at);
    EXPECT_EQ(dfa.length, threads.length);
    EXPECT_EQ(dfa.at >= 0, hit);
    // The same pattern again, from the middle: the program's cache is reused or refilled.
    EXPECT_EQ(Search(pattern, text, 100000).at, SearchWithThreads(pattern, text, 100000).at);
}

TEST(RegexEngineTest, CompileGivesGroupsPlusOneOrRefuses) {
    EXPECT_EQ(RegexCompile("abc"), 1);
    EXPECT_EQ(RegexCompile("(a)(?:b)(c)"), 3);
    EXPECT_EQ(RegexCompile(Times("(a)", 31).c_str()), 32);
    EXPECT_EQ(RegexCompile(Times("(a)", 32).c_str()), -1);
    EXPECT_EQ(RegexCompile(Times("a", 511).c_str()), 1);
    EXPECT_EQ(RegexCompile(Times("a", 512).c_str()), -1);
    const char* malformed[] = {"a{3,2}", "a{1001}", "a{2",  "a{2,x}",    "a{1,2,3}",
                               "\\",     "a\\",     "[abc", "[a\\",      "(a",
                               "a)",     ")",       "(?:a", "[[:alpha:]"};
    for (const char* p : malformed) EXPECT_EQ(RegexCompile(p), -1) << p;
    EXPECT_EQ(RegexCompile("a{1000}"), 1);
    EXPECT_EQ(Search("a{1001}", "a").at, -1);  // a refused pattern matches nothing
}

TEST(RegexEngineTest, InstructionLimitCountsTheClosingInstructions) {
    const std::string four = "a{1000}a{1000}a{1000}a{1000}";
    EXPECT_EQ(RegexCompile((four + "a{93}").c_str()), 1);  // 4,093 + save, save, match
    EXPECT_EQ(RegexCompile((four + "a{94}").c_str()), -1);
    // Emission stops at the limit instead of running through every copy.
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(RegexCompile("((a{1000}){1000}){1000}"), -1);
    EXPECT_EQ(RegexCompile("(?:(?:(?:(?:a{1000}){1000}){1000}){1000}){1000}"), -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::milliseconds(200));
}

TEST(RegexEngineTest, ClassesBeyondTheSetCacheAreMatchedFromTheirBodies) {
    const std::string classes = Times("[a]", 64) + "[b]";
    const Found f = Search(classes, "x" + Times("a", 64) + "b");
    EXPECT_EQ(f.at, 1);
    EXPECT_EQ(f.length, 65);
    EXPECT_EQ(Search(classes, Times("a", 65)).at, -1);
}

TEST(RegexEngineTest, AProgramCompiledAfterAnotherUsesOnlyItsOwnClasses) {
    // Both bodies lie at the same place in the class pool.
    EXPECT_EQ(Search("[a]", "a").at, 0);
    EXPECT_EQ(Search("[b]", "b").at, 0);
    EXPECT_EQ(Search("[b]", "a").at, -1);
    EXPECT_EQ(Search("(?i)[a-c]", "B").at, 0);
    EXPECT_EQ(Search("[a-c]", "B").at, -1);
    // The cached program of a repeated pattern still matches as compiled.
    EXPECT_EQ(Search("[a-c]", "xb").at, 1);
    EXPECT_EQ(Search("[a-c]", "xb").at, 1);
}

void* RunDeepPatterns(void* out) {
    bool ok = Search("(?:|){1000}(?:|){1000}x", "yx").at == 1;
    ok = ok && Search("(?:(?:a|b)?){800}c", Times("ab", 300) + "c").length == 601;
    ok = ok && Search("(?:a*)*(?:b?)*" + Times("(?:|)", 90) + "z", "aaz").at == 0;
    ok = ok && RegexCompile("((a{1000}){1000}){1000}") == -1;
    *static_cast<bool*>(out) = ok;
    return nullptr;
}

TEST(RegexEngineTest, LongChainsOfSplitsNeedNoDeepStack) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, 256 * 1024);
    pthread_t thread;
    bool ok = false;
    ASSERT_EQ(pthread_create(&thread, &attr, RunDeepPatterns, &ok), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
    EXPECT_TRUE(ok);
}

TEST(RegexEngineTest, PatternsThatMakeBacktrackingExplodeFinishAtOnce) {
    const auto t0 = std::chrono::steady_clock::now();
    const Found f = Search("(a?){25}a{25}", Times("a", 25));
    const auto spent = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(f.at, 0);
    EXPECT_EQ(f.length, 25);
    EXPECT_LT(spent, std::chrono::milliseconds(50));
    const auto t1 = std::chrono::steady_clock::now();
    EXPECT_EQ(Search("(x+x+)+y", Times("x", 20000)).at, -1);
    EXPECT_EQ(Search("(a|aa)*c", Times("a", 20000)).at, -1);
    EXPECT_LT(std::chrono::steady_clock::now() - t1, std::chrono::seconds(2));
}

}  // namespace
}  // namespace pelkor
