// The Ffi module's services for the engine: the current library around native
// calls, the dispatcher plug-ins call back through, the teardown, and the
// plug-in provider's record of the engine's hooks.
#pragma once

#include "ffi_object.h"
#include "vm/hooks.h"

namespace pelkor {

// Makes library current; the previous one.
void* SwapFfiLibrary(void* library);
void SetFfiLibrary(void* library);
// The FfiDispatchFn handed to plug-ins.
FfiValue* DispatchFfiCallback(FfiValue* out, const char* name, FfiValue* args, int argc);
// VM teardown: callbacks released, libraries closed, the tables emptied.
void ShutdownFfi();

extern const FfiHooks kFfiHooks;

}  // namespace pelkor
