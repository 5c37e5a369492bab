// Checking and applying a VmConfig (used by InitVmEx).
#pragma once

#include "vm/vm.h"

namespace pelkor {

// Every limit within its bounds and every switch -1, 0 or 1.
bool IsVmConfigAcceptable(const VmConfig& config);
// The option word after the configuration's tri-states, in their fixed order.
OptionBits ApplyConfigOptions(const VmConfig& config, OptionBits bits);
// Colour switch, default policy, the non-zero limits, the library path and the
// limits of fibers made while no fiber runs.
void ApplyConfigLimits(const VmConfig& config, Vm* vm);

}  // namespace pelkor
