// The provider record of the engine's I/O and timer services.
#include "vm/io_service.h"

#include "vm/events.h"
#include "vm/fiber.h"
#include "vm/file_watch.h"
#include "vm/io_pool.h"
#include "vm/reactor.h"
#include "vm/signals.h"
#include "vm/timers.h"

namespace pelkor {

namespace {

// Gathers the I/O and timer functions of several modules into one table for callers to go through;
// FreeIoOfFiber only turns a fiber pointer into the id FreeFiberIo takes, giving 0 for null.
int FreeIoOfFiber(Fiber* f) { return f ? FreeFiberIo(int32_t(f->id)) : 0; }

}  // namespace

// Entries match the members of IoHooks by position, so their order must follow that struct.
const IoHooks kIoHooks = {
    NewIoContext,
    FreeIoContext,
    SetCurrentIoContext,
    ResetIoContext,
    ShutdownIoAndWatches,
    StartIoPool,
    StopIoPool,
    InstallSignalHandlers,
    RestoreSignalHandlers,
    DeliverPendingSignals,
    PollFileWatches,
    FireDueTimers,
    SignalEvent,
    CheckEventWait,
    CloseContextWatches,
    PumpIoAndWatches,
    PendingIoAndWatchCount,
    SleepMs,
    FreeIoOfFiber,
};

}  // namespace pelkor
