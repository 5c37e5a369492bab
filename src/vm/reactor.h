// The asynchronous I/O reactor: 512 operation slots on non-blocking
// descriptors, served by one select or poll per pass, whose completions resume
// the waiting fibers; the VM thread's sleep; the count of outstanding
// operations and pool jobs that keeps the run loop alive; the I/O statistics.
#pragma once

#include <cstdint>

#include "core/value.h"

namespace pelkor {

struct Fiber;
struct TlsConnection;

constexpr int IO_OPERATION_SLOTS = 512;
constexpr uint32_t IO_READ_CHUNK = 8192;
constexpr uint64_t IO_SERVICE_BUDGET = 0x40000;
constexpr uint64_t IO_BUFFER_MAX = uint64_t(1) << 30;
constexpr int IO_POLL_CAP_MS = 50;
constexpr int IO_POLL_ENTRIES = 513;

// Descriptor kinds the reactor tells apart (the Stream kinds of sockets and TLS).
constexpr uint32_t STREAM_KIND_SOCKET = 2;
constexpr uint32_t STREAM_KIND_TLS = 6;

enum IoOpKind : uint32_t { IO_READ = 1, IO_WRITE = 2, IO_WAIT_READY = 3, IO_READ_LINE = 4 };

enum IoStatus : uint8_t {
    IO_OK = 0,
    IO_TIMED_OUT = 1,
    IO_BAD_DESCRIPTOR = 2,
    IO_CLOSED = 3,
    IO_TOO_LARGE = 4,
    IO_FAILED = 6,
    IO_CANCELLED = 7,
};

struct IoOperation {
    uint8_t inUse;
    int32_t fd;  // -1 while free or not armed
    uint32_t kind;
    uint32_t streamKind;
    int32_t fiberId;      // -1 for none
    uint32_t generation;  // kept across reuse; grows each time the slot is freed
    uint32_t savedFlags;  // descriptor status flags before non-blocking mode
    uint8_t restore;      // put savedFlags back at free
    TlsConnection* tls;
    uint32_t wanted;  // IO_READ: bytes to read; 0 = until end of stream
    int32_t timeout;  // ms; 0 or less for none
    uint64_t start;   // whole monotonic ms when armed with a timeout
    uint8_t status;
    const uint8_t* writeData;
    uint64_t writeLength;
    uint64_t written;
    Value keptValue;  // string or block owning the write data (owned)
    uint8_t* buffer;
    uint64_t filled;
    uint64_t capacity;
    Value completionCallable;  // receives the result instead of the fiber (owned)
};

struct IoContext {
    IoOperation operations[IO_OPERATION_SLOTS];
    uint32_t pendingCount;  // operations allocated plus pool jobs not yet completed
    uint64_t allocatedBits[8];
    uint64_t armedBits[8];
    uint64_t timeoutBits[8];
    uint64_t reads, writes;
    uint64_t bytesRead, bytesWritten;
    uint32_t idleMs;          // saturating at 2147483647
    int32_t highDescriptors;  // armed descriptors above 1023
};

IoContext* NewIoContext();
void FreeIoContext(IoContext* io);
void SetCurrentIoContext(IoContext* io);
IoContext* CurrentIoContext();
// Pointer to the current context's pending count (NULL without one).
uint32_t* GetPendingIoCount();
uint32_t PendingIoCount();
void ResetIoContext();
void ShutdownIoContext();
void SleepMs(double ms);

// A slot for the fiber (NULL: none), or NULL after raising OutOfMemory.
IoOperation* AllocIoOperation(Fiber* fiber);
void FreeIoOperation(IoOperation* op);
// Arming: 1 when armed, 0 not (see the reactor's rules for what raises).
int StartReadOperation(IoOperation* op, int fd, uint32_t streamKind, int64_t wanted,
                       int32_t timeoutMs, Value completion);
int StartReadLineOperation(IoOperation* op, int fd, uint32_t streamKind, int32_t timeoutMs,
                           Value completion);
int StartWaitReadyOperation(IoOperation* op, int fd, uint32_t streamKind, int32_t timeoutMs,
                            Value completion);
int StartWriteOperation(IoOperation* op, int fd, uint32_t streamKind, const void* data,
                        uint64_t length, int32_t timeoutMs, Value kept);
// 0 polls without waiting, > 0 waits at most ms, < 0 blocks in pieces of 50 ms.
void PumpIo(int timeoutMs);
void ServiceReadyIo(IoOperation* op);
// Frees the slot and hands the result (owned; VALUE_NONE: nil) to its fiber.
void CompleteIoOperation(IoOperation* op, Value result);
// Delivers a completion to the fiber that waits for it; a fiber that no
// longer waits for I/O gets nothing and the value is released.
void ResumeFiberWithValue(int32_t fiberId, Value value, uint8_t status);
int CancelFiberIo(int32_t fiberId);
// Frees the fiber's operations without completing them; the count includes
// its pool jobs still outstanding, whose completions will find no wait.
int FreeFiberIo(int32_t fiberId);

}  // namespace pelkor
