// Counters, environment switches, JITBAIL / JITNOCALL lines and the shutdown report.
#include "jit/jit_stats.h"

#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/print.h"
#include "core/function.h"
#include "vm/hooks.h"
#include "vm/vm.h"

namespace pelkor {

// Reports what the native compiler attempted and achieved, and reads the environment switches that
// steer it. The compile driver raises the two counters and PrintJitStats prints them. The line
// writers ask StatsSet, which reads the environment on the first question and then answers from a
// cached value, so a changed variable has no effect until ResetJitSwitchesForTest.
uint64_t JitAttemptCount = 0;
uint64_t JitCompiledCount = 0;

namespace {

// -1 unread, 0 off, 1 on; each group of readers remembers its own reading.
int g_bailLines = -1;
int g_noCallLines = -1;
int g_inlineMath = -1;

// Presence alone counts: a variable set to 0 still turns the lines on.
bool StatsSet(int* cache) {
    if (*cache < 0) *cache = std::getenv("PELKOR_JIT_STATS") ? 1 : 0;
    return *cache == 1;
}

}  // namespace

void ResetJitSwitchesForTest() { g_bailLines = g_noCallLines = g_inlineMath = -1; }

const char* JitFunctionName(Value function, char* buffer, size_t size) {
    const FunctionRecord* r = GetFunctionRecord(function);
    if (!r || !r->name || !IsCellValue(r->name)) {
        std::snprintf(buffer, size, "<anon>");
        return buffer;
    }
    // A string's own bytes come back as they are: copied so the text stays
    // within the buffer's size.
    const char* text = ValueToText(r->name, buffer, size);
    // When text is buffer itself the copy is skipped, since snprintf must not read from the memory
    // it writes.
    if (text != buffer) std::snprintf(buffer, size, "%s", text ? text : "<anon>");
    return buffer;
}

void ReportJitBail(Value function, const char* reason, int32_t detail) {
    if (!StatsSet(&g_bailLines)) return;
    char name[128];
    std::fprintf(stderr, "JITBAIL\t%s\treason=%s\tdetail=%d\top=-1\n",
                 JitFunctionName(function, name, sizeof name), reason, int(detail));
}

void ReportJitNoCall(const char* reason) {
    if (!StatsSet(&g_noCallLines)) return;
    std::fprintf(stderr, "JITNOCALL\treason=%s\n", reason);
}

void ReportJitNoCallKind(const char* kind, const char* why) {
    char reason[64];
    // A joined text longer than 63 characters is cut.
    std::snprintf(reason, sizeof reason, "%s:%s", kind, why);
    ReportJitNoCall(reason);
}

bool IsJitInlineMathEnabled() {
    if (g_inlineMath < 0) {
        const char* v = std::getenv("PELKOR_JIT_INLINE_MATH");
        // Unset, empty or any text other than a lone 0 leaves the switch on.
        g_inlineMath = v && std::strcmp(v, "0") == 0 ? 0 : 1;
    }
    return g_inlineMath == 1;
}

void PrintJitStats() {
    if (!(CurrentOptions() & OPT_STATS)) return;
    std::printf("\n=== JIT ===\nNative entries: %llu\n",
                static_cast<unsigned long long>(JitNativeEntryCount));
    std::printf("Functions compiled: %llu of %llu attempted",
                static_cast<unsigned long long>(JitCompiledCount),
                static_cast<unsigned long long>(JitAttemptCount));
    // With 12 attempts and 10 compiled this adds 2 declined; equal counts add nothing.
    if (JitAttemptCount > JitCompiledCount)
        std::printf("  (%llu declined - set PELKOR_JIT_STATS=1 for the reason each)",
                    static_cast<unsigned long long>(JitAttemptCount - JitCompiledCount));
    std::printf("\n");
}

}  // namespace pelkor
