// Reading a whole regular file of known size straight into storage the
// caller has allocated (a Block's), as cheaply as the kernel allows.
#pragma once

#include <cstdint>

namespace pelkor {

// Reads exactly size bytes of the regular file open as fd, from offset 0, into
// storage, and checks that the file ends there.  The file position is not
// used or moved.  false when the file turned out shorter or longer, or a read
// failed; storage then holds whatever was read.  Plain system calls, so pool
// threads may call it.
bool ReadRegularFileInto(int fd, uint8_t* storage, uint64_t size);

}  // namespace pelkor
