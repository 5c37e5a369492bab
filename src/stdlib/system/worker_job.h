// The caller side of an asynchronous builtin: each call gets a fiber of its
// own that stands for the operation (NewIoFiber), so that calls made before
// any of them is awaited each keep their result.  A worker-pool job counts as
// pending, which keeps the run loop alive, and its finish function gives the
// value that awaiting the fiber receives.
#pragma once

#include "core/value.h"
#include "vm/io_pool.h"

namespace pelkor {

// Makes the operation's fiber, counts the job as pending and submits it under
// that fiber.  The fiber (owned) is the member's result; nil when it could not
// be made (the job still runs, and its value is dropped).  The job record
// belongs to the work and finish functions from here on.
Value SubmitFiberJob(IoWorkFn work, IoFinishFn finish, void* job);
// A finished operation fiber holding result (taken over): what a member that
// refuses its arguments without starting anything gives to be awaited.
Value IoFiberWithResult(Value result);
// Ends an operation fiber whose operation never started, and releases it.
void DropIoFiber(Value fiber);

}  // namespace pelkor
