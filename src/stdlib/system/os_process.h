// The child processes of the Os module: the table of spawned children,
// argument vectors, spawning with three pipes, running a program to its end
// with its output collected (optionally with a time limit), waiting for,
// testing and signalling children, replacing the process image, and the raw
// pipe reads and writes.  Every member runs on the VM thread.
#pragma once

#include "core/value.h"

namespace pelkor {

constexpr int MAX_CHILD_PROCESSES = 256;
// The most output a member collects from one stream (or one command).
constexpr uint32_t MAX_CHILD_OUTPUT = 16777215;

// Decodes a wait status: the exit status, -n for death by signal n (1..126),
// 0 for anything else.
int DecodeExitStatus(int status);
// Whether the id is in the table of spawned children.
bool IsRecordedChild(int pid);
int RecordedChildCount();

Value OsSpawn(Value* args, int count);
Value OsRunEx(Value* args, int count);
Value OsRunExTimeout(Value* args, int count);
Value OsWait(Value* args, int count);
Value OsTryWait(Value* args, int count);
Value OsWaitTimeout(Value* args, int count);
Value OsKillChild(Value* args, int count);
Value OsIsAlive(Value* args, int count);
Value OsExec(Value* args, int count);
Value OsReadPipe(Value* args, int count);
Value OsWritePipe(Value* args, int count);
Value OsClosePipe(Value* args, int count);

}  // namespace pelkor
