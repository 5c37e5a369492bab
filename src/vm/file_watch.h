// File watches: a process-wide table of 64 inotify watches, each with its own
// non-blocking descriptor, a script callback and the policy of the code that
// opened it.  The scheduler polls them once per turn; while any is open it
// counts as pending work, and the I/O wait also wakes when one is readable.
#pragma once

#include <cstdint>

#include "core/value.h"
#include "vm/vm.h"

namespace pelkor {

struct Scope;

constexpr int MAX_FILE_WATCHES = 64;

struct FileWatchSlot {
    int32_t fd;       // inotify descriptor, -1 when none
    int32_t spareFd;  // -1 when none
    Value callback;   // owned callable
    Value path;       // owned String
    int32_t active;
    uint32_t mask;           // the inotify events watched
    Vm* owner;               // the VM whose code opened it
    FiberPolicy policy;      // what the callback may do when no fiber runs
    PelkorContext* context;  // the embedding context whose code opened it, NULL for none
};

struct FileWatchTable {
    FileWatchSlot slots[MAX_FILE_WATCHES];
    int32_t activeCount;
};

// The lowest free slot watching path for mask with callback (retained); the
// slot index, or -1 when every slot is taken or inotify refuses.
int OpenFileWatch(const char* path, uint32_t mask, Value callback);
// Closes one slot; false for an index outside 0..63 or an inactive slot.
bool CloseFileWatch(int slot);
// Reads each readable watch of the current VM once and calls its callback
// with the event record (or nil) and the watch id.
void PollFileWatches();
// Closes the current VM's watches that the context's code opened or whose
// callbacks are script functions of the scope's chain; how many.
int CloseContextWatches(PelkorContext* context, Scope* scope);
// Closes every watch of the current VM (its teardown).
void CloseAllFileWatches();
// Active watches of the current VM.
int ActiveFileWatchCount();
// The slot, for inspection; NULL outside 0..63.
const FileWatchSlot* GetFileWatchSlot(int slot);

// The I/O provider's entries with the watches folded in: the pending count
// includes open watches, the I/O wait also wakes on a readable watch, and the
// reactor's shutdown first closes the VM's watches.
uint32_t PendingIoAndWatchCount();
void PumpIoAndWatches(int ms);
void ShutdownIoAndWatches();

}  // namespace pelkor
