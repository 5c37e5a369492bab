// Storage of the service tables of hooks.h and of the two process-wide words
// the debuggers and the native code compiler share with the interpreter.
#include "vm/hooks.h"

namespace pelkor {

NeighbourHooks g_neighbourHooks = {};
EngineHooks g_engineHooks = {};
int DebugHooksActive = 0;
uint64_t JitNativeEntryCount = 0;

}  // namespace pelkor
