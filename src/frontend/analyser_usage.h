// Pass CHECK_USAGE: locals assigned exactly once are marked for constant
// propagation, a program must have an entry point when the options ask for
// one, and declared names that are never used are reported.
#pragma once

#include "frontend/analyser_state.h"

namespace pelkor {

void CheckUsage(AnalyserState* state);

}  // namespace pelkor
