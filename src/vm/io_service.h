// The engine's I/O and timer services as the scheduler and the VM's life
// reach them: one provider record, installed at VM start-up.
#pragma once

#include "vm/hooks.h"

namespace pelkor {

// The reactor, the worker pool, signals, events, timers and the VM thread's
// sleep.  File watches belong to the standard library and are left empty here.
extern const IoHooks kIoHooks;

}  // namespace pelkor
