// The asynchronous File members: each hands its blocking work to the I/O
// worker pool, puts the calling fiber into its I/O wait and returns nil; the
// awaited value is made on the VM thread when the job completes.
#pragma once

#include "core/value.h"

namespace pelkor {

Value FileReadTextAsync(Value* args, int count);
Value FileReadAllBytesAsync(Value* args, int count);
Value FileWriteTextAsync(Value* args, int count);
Value FileCopyAsync(Value* args, int count);

}  // namespace pelkor
