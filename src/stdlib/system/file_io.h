// Pieces of file work shared by the File members on the VM thread and their
// asynchronous forms on the worker pool.
#pragma once

#include <cstdint>
#include <cstdio>

#include "core/value.h"

namespace pelkor {

// The size found by seeking to the end, with the position back at the start;
// -1 when seeking or telling fails.  Plain stdio, so pool threads may call it.
int64_t SizeBySeek(FILE* f);
// Whether the open file is a directory, which opens for reading but holds no
// bytes a read could give.  Pool threads may call it.
bool IsDirectoryFile(FILE* f);
// Reads from the current position to the end of the file into a buffer of the
// standard allocator, one byte more with a NUL after the bytes when terminate
// is set; *length is the byte count.  The size a seek reports is only the first
// guess: /proc files, FIFOs and devices report 0 or cannot seek at all.  NULL
// for a directory, a read error, more than limit bytes, or no memory.  Pool
// threads may call it.
char* ReadToEnd(FILE* f, uint64_t limit, bool terminate, uint64_t* length);
// Copies in 65,536-byte pieces until a read yields nothing or a write comes
// up short; true when it ended on an empty read without a read error.  Plain
// memory only, so pool threads may call it.
bool CopyStream(FILE* in, FILE* out);
// Whether both paths name one existing file (device and inode, links
// followed): opening the destination for writing would empty the source.
// Pool threads may call it.
bool IsSameFile(const char* first, const char* second);
// A String taking over a NUL-terminated buffer of the standard allocator; its
// text ends at the first NUL byte.  VM thread.
Value AdoptText(char* data);
// A Block of n one-byte elements holding a copy of bytes (zeroed when bytes
// is NULL); an empty Block for n 0; nil when it cannot be made.  VM thread.
Value BlockOfBytes(const void* bytes, uint64_t n);

}  // namespace pelkor
