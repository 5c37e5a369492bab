// Fills the engine's debugger hooks: the line, breakpoint-statement and
// post-mortem entries of the debugger core, and the end of a protocol session
// as the first step of the VM teardown.
#include "debug/debug_service.h"

#include "debug/dap_server.h"
#include "debug/debugger.h"
#include "debug/inspect.h"

namespace pelkor {

namespace {

void EndDebugSession(int exitCode) {
    CloseDapSession(exitCode);
    ReleaseDebugInspection();
}

}  // namespace

const DebugHooks kDebugHooks = {CheckLineStop, StopAtBreakpointStatement, EnterPostMortemDebugger,
                                EndDebugSession};

}  // namespace pelkor
