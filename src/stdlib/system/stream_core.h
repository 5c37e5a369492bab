// The Stream members that open, close, position and move bytes and text.
#pragma once

#include "core/value.h"

namespace pelkor {

// Each function here takes its call's arguments as an array plus the number passed and hands its
// result back as a Value, so they all share one signature. Where an argument is optional, count
// must be checked before its slot in args is read, which is the test ArgGiven makes.
Value StreamOpen(Value* args, int count);
Value StreamPipe(Value* args, int count);
Value StreamStdin(Value* args, int count);
Value StreamStdout(Value* args, int count);
Value StreamStderr(Value* args, int count);
Value StreamClose(Value* args, int count);
Value StreamFlush(Value* args, int count);
Value StreamIsOpen(Value* args, int count);
Value StreamReadByte(Value* args, int count);
Value StreamWriteByte(Value* args, int count);
Value StreamReadString(Value* args, int count);
Value StreamWriteString(Value* args, int count);
Value StreamReadLine(Value* args, int count);
Value StreamReadBytes(Value* args, int count);
Value StreamWriteBytes(Value* args, int count);
Value StreamWriteAll(Value* args, int count);
Value StreamPeek(Value* args, int count);
Value StreamSeek(Value* args, int count);
Value StreamTell(Value* args, int count);
Value StreamSize(Value* args, int count);
Value StreamTruncate(Value* args, int count);

}  // namespace pelkor
