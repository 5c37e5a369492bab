// The caller side of a worker-pool job started by an asynchronous builtin: the
// running fiber waits in WaitIO, the pending count keeps the run loop alive,
// and the job's finish function gives the value the fiber's await receives.
#pragma once

#include "vm/io_pool.h"

namespace pelkor {

// Sets the running fiber (if any) to WaitIO, counts the job as pending and
// submits it.  The caller returns nil at once; the job record belongs to the
// work and finish functions from here on.
void SubmitFiberJob(IoWorkFn work, IoFinishFn finish, void* job);

}  // namespace pelkor
