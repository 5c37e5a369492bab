// Shell commands of the Os module: Os.Execute on the VM thread and
// Os.ExecuteAsync on the I/O worker pool, both with the optional SHA-256 pin.
#pragma once

#include "core/value.h"

namespace pelkor {

Value OsExecute(Value* args, int count);
Value OsExecuteAsync(Value* args, int count);

}  // namespace pelkor
