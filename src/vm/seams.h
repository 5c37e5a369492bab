// The engine's side of the seams that the lower subsystems leave open.
#pragma once

namespace pelkor {

// Points the lower subsystems' seams at the engine (raiser, log location,
// fiber finaliser, current scope, chunk freeing, fiber ids, debug-information
// switch, destructor calls).  Called by InitVmEx.
void InstallEngineSeams();

}  // namespace pelkor
