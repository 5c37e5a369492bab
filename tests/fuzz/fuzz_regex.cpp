// libFuzzer target of the regular-expression engine: the input is a pattern,
// a NUL byte and a text.  Every search must stay inside the text, a program
// taken from the cache must match as a freshly compiled one does, the DFA must
// find what the thread lists alone find, and the all-matches walk must end.  libFuzzer's -timeout
// bounds the time per input, which the linear matcher keeps far below it; the sanitizers report the
// rest.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <string>

#include "stdlib/data/regex_compile.h"
#include "stdlib/data/regex_match.h"

namespace {

using namespace pelkor;

void Check(bool ok) {
    if (!ok) std::abort();
}

struct Found {
    int64_t at, length;
};

Found SearchFrom(const char* pattern, const char* text, int64_t from) {
    int64_t length = -7;
    const int64_t at = RegexSearchFrom(pattern, text, from, &length);
    return {at, at < 0 ? -1 : length};
}

// The same search on the thread lists alone.
Found SearchWithThreads(const char* pattern, const char* text, int64_t from) {
    RegexUseThreadsOnly(true);
    const Found f = SearchFrom(pattern, text, from);
    RegexUseThreadsOnly(false);
    return f;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    const uint8_t* nul = static_cast<const uint8_t*>(std::memchr(data, 0, size));
    const size_t patternLength = nul ? size_t(nul - data) : size;
    const std::string pattern(reinterpret_cast<const char*>(data), patternLength);
    const std::string text =
        nul ? std::string(reinterpret_cast<const char*>(nul + 1), size - patternLength - 1)
            : std::string();
    const char* t = text.c_str();
    const int64_t n = int64_t(std::strlen(t));

    const int32_t groups = RegexCompile(pattern.c_str());
    // Where the text times the program is large, the DFA mostly gives up for
    // the thread lists, and searching again on the thread lists alone would
    // only double the time of inputs that are slow already.
    const bool compareThreads =
        groups < 0 || int64_t(g_regexProgram.codeCount) * (n + 1) <= (1 << 19);
    Check(groups == -1 || (groups >= 1 && groups <= REGEX_MAX_GROUPS + 1));

    const int64_t starts[] = {0, n / 2, n};
    Found first[3];
    for (int i = 0; i < 3; i++) {
        first[i] = SearchFrom(pattern.c_str(), t, starts[i]);
        if (compareThreads) {
            const Found threads = SearchWithThreads(pattern.c_str(), t, starts[i]);
            Check(threads.at == first[i].at && threads.length == first[i].length);
        }
        if (first[i].at >= 0) {
            Check(groups > 0);
            Check(first[i].at >= starts[i] && first[i].length >= 0 &&
                  first[i].at + first[i].length <= n);
        }
    }

    // No match starts before the leftmost one, so a search from any start up
    // to it finds the same match.
    if (first[0].at >= 0) {
        for (int64_t from : {first[0].at / 2, first[0].at}) {
            const Found f = SearchFrom(pattern.c_str(), t, from);
            Check(f.at == first[0].at && f.length == first[0].length);
        }
    }

    int64_t pairs[2 * (REGEX_MAX_GROUPS + 1)];
    const int32_t count = RegexCaptures(pattern.c_str(), t, pairs, REGEX_MAX_GROUPS + 1);
    Check(count == (first[0].at < 0 ? -1 : groups));
    if (count > 0) {
        Check(pairs[0] == first[0].at && pairs[1] == first[0].at + first[0].length);
        for (int32_t k = 0; k < 2 * count; k++) Check(pairs[k] >= -1 && pairs[k] <= n);
    }
    if (count > 0 && compareThreads) {
        int64_t threadPairs[2 * (REGEX_MAX_GROUPS + 1)];
        RegexUseThreadsOnly(true);
        const int32_t again = RegexCaptures(pattern.c_str(), t, threadPairs, REGEX_MAX_GROUPS + 1);
        RegexUseThreadsOnly(false);
        Check(again == count);
        for (int32_t k = 0; k < 2 * count; k++) Check(threadPairs[k] == pairs[k]);
    }

    // Another pattern in between: the program compiled again must agree.
    RegexCompile("x[0-9]y");
    for (int i = 0; i < 3; i++) {
        const Found again = SearchFrom(pattern.c_str(), t, starts[i]);
        Check(again.at == first[i].at && again.length == first[i].length);
    }

    // The successive matches, as the module walks them: up to the first empty one.
    int64_t a = 0;
    while (a < n) {
        const Found f = SearchFrom(pattern.c_str(), t, a);
        if (f.at < 0) break;
        Check(f.at >= a);
        if (compareThreads) {
            const Found threads = SearchWithThreads(pattern.c_str(), t, a);
            Check(threads.at == f.at && threads.length == f.length);
        }
        if (f.length == 0) break;
        a = f.at + f.length;
    }
    return 0;
}
