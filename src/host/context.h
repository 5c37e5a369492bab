// Embedding contexts: a private globals scope chained to the root scope, the
// policy and limits its code runs under, and the interrupt flag a host may set
// from another thread.  The live contexts form one process-wide list.
#pragma once

#include <atomic>
#include <cstdint>

#include "vm/vm.h"

namespace pelkor {

struct Fiber;
struct Scope;

struct PelkorContext {
    Scope* globals;                    // child of the root scope; owned
    FiberPolicy policy;                // what the context's code may do
    FiberLimits limits;                // stack slots, frames, quantum of its fibers
    PelkorContext* next;               // link in the list of live contexts
    std::atomic<int32_t> interrupted;  // 1 once the host asked the code to stop
    std::atomic<Fiber*> fiber;         // the host fiber while it runs a call of this context
};

// The context when it is on the list of live contexts, else NULL: a destroyed
// context, or one of a VM that was shut down since, is never dereferenced.
PelkorContext* LiveContext(const void* handle);
// Takes every context off the list (newest first), ends its work and frees it.
void DestroyAllContexts();

}  // namespace pelkor
