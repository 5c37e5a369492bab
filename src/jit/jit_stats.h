// The books of the native code compiler: attempt and success counters, the
// environment switches read once, the JITBAIL and JITNOCALL lines written
// with PELKOR_JIT_STATS, and the shutdown report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "core/value.h"

namespace pelkor {

extern uint64_t JitAttemptCount;
extern uint64_t JitCompiledCount;

// The function's name as text into buffer (128 bytes is enough), "<anon>" without one.
const char* JitFunctionName(Value function, char* buffer, size_t size);
// "JITBAIL\t%s\treason=%s\tdetail=%d\top=-1\n" when PELKOR_JIT_STATS is set.
void ReportJitBail(Value function, const char* reason, int32_t detail);
// "JITNOCALL\treason=%s\n" when PELKOR_JIT_STATS is set.
void ReportJitNoCall(const char* reason);
// The same with kind and why joined as "%s:%s".
void ReportJitNoCallKind(const char* kind, const char* why);
// True unless PELKOR_JIT_INLINE_MATH is exactly "0" (read once).
bool IsJitInlineMathEnabled();
// The shutdown report on standard output, with OPT_STATS.
void PrintJitStats();
// Forgets what was read from the environment (tests change the variables).
void ResetJitSwitchesForTest();

}  // namespace pelkor
