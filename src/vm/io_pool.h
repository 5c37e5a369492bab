// The I/O worker pool: worker threads that run blocking jobs without touching
// any Value, a 256-slot job ring and a 256-slot completion ring (each under its
// own lock, never both held), the wake pipe that interrupts the reactor's
// poll, and the inline fallback on the VM thread with its one warning.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

constexpr int IO_POOL_MAX_THREADS = 16;
constexpr int IO_JOB_RING = 256;

// Runs on a worker (or inline): stores in *result what finish receives.
using IoWorkFn = long (*)(void* arg, void** result);
// Runs on the VM thread: frees the job's record, returns the fiber's value
// (owned; VALUE_NONE means nil).
using IoFinishFn = Value (*)(void* result);

// Starts min(n, 16) workers (n 0: max(4, processors / 2)) unless some run.
void StartIoPool(uint32_t n);
// Stops and joins the workers (queued jobs still run), finishes what is left
// in the completion ring, and closes the wake pipe.
void StopIoPool();
// Queues the job for a worker, or runs it at once on the VM thread when no
// worker runs or 256 jobs wait.  The caller has raised the pending count.
void SubmitIoJob(IoWorkFn work, IoFinishFn finish, void* arg, int32_t fiberId);
// For a finish function: the IoStatus its fiber resumes with (IO_OK unless
// the finish sets another), which Stream.LastError then reports.
void SetJobFinishStatus(uint8_t status);
// Hands the waiting completions to their fibers; how many.
int DrainIoCompletions();
int GetWakePipeFd();
uint32_t GetOutstandingJobCount();
// Jobs of the fiber given to workers and not yet drained.
uint32_t GetOutstandingJobsOf(int32_t fiberId);
uint64_t GetInlineJobCount();
int GetIoWorkerCount();
// True on a worker thread of the pool, which must not read the VM's state.
bool OnIoWorkerThread();

}  // namespace pelkor
