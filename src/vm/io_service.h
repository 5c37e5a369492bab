// The engine's I/O and timer services as the scheduler and the VM's life
// reach them: one provider record, installed at VM start-up.
#pragma once

#include "vm/hooks.h"

namespace pelkor {

// The reactor, the worker pool, signals, events, timers, file watches and the
// VM thread's sleep.
extern const IoHooks kIoHooks;

}  // namespace pelkor
