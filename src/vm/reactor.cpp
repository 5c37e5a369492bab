// The asynchronous I/O reactor: operation slots, arming on non-blocking
// descriptors, the select/poll pass with timeouts, the read, read-line,
// wait and write services, completions that resume fibers, the VM thread's
// sleep and the statistics printed at shutdown.
#include "vm/reactor.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/select.h>
#include <unistd.h>

#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>

#include "core/error.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/hashmap.h"
#include "core/log.h"
#include "core/object.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "vm/fiber.h"
#include "vm/hooks.h"
#include "vm/io_pool.h"
#include "vm/program.h"
#include "vm/ready_queue.h"
#include "vm/stack.h"

namespace pelkor {

namespace {

// The context that the functions below work on, installed by SetCurrentIoContext. The public entry
// points test it for null before use, but the helpers in this namespace don't, so they may run
// only while a context is installed.
IoContext* g_io = nullptr;

// The largest signed 32-bit value: the idle total is printed through int with %d, so a larger
// count would show as negative.
constexpr uint32_t IDLE_MS_CAP = 2147483647u;
// 24 hours; SleepMs shortens a longer request to this.
constexpr double MAX_SLEEP_MS = 86400000.0;
constexpr uint64_t FIRST_BUFFER = 256;

// Slot i is bit i % 64 of word i / 64, so slot 130 is bit 2 of word 2.
inline bool TestBit(const uint64_t* bits, int i) { return (bits[i >> 6] >> (i & 63)) & 1; }
inline void SetBit(uint64_t* bits, int i) { bits[i >> 6] |= uint64_t(1) << (i & 63); }
inline void ClearBit(uint64_t* bits, int i) { bits[i >> 6] &= ~(uint64_t(1) << (i & 63)); }

// op must point into the current context's slot array; the subtraction is meaningless for another
// pointer.
int SlotIndex(const IoOperation* op) { return int(op - g_io->operations); }

// Adds in 64 bits, so the sum can't wrap before it is cut to the cap; once there, the total stays
// there.
void AddIdle(uint64_t ms) {
    const uint64_t sum = uint64_t(g_io->idleMs) + ms;
    g_io->idleMs = uint32_t(sum > IDLE_MS_CAP ? IDLE_MS_CAP : sum);
}

uint64_t NowWholeMs() { return uint64_t(GetMonotonicMs()); }

// Grows the read buffer to hold at least need bytes: 256 at first, doubling.
bool GrowBuffer(IoOperation* op, uint64_t need) {
    // With no buffer yet, a need of 600 tries 256, 512 and settles on 1024. A buffer that
    // StartReadOperation sized exactly doubles from that size instead.
    if (need <= op->capacity) return true;
    uint64_t size = op->capacity ? op->capacity : FIRST_BUFFER;
    while (size < need) size *= 2;
    // The limit is compared with the doubled size, not with need.
    if (size > IO_BUFFER_MAX) return false;
    void* grown = std::realloc(op->buffer, size_t(size));
    // A failed realloc leaves the old buffer in place, still owned by the slot, and
    // FreeIoOperation frees it.
    if (!grown) return false;
    op->buffer = static_cast<uint8_t*>(grown);
    op->capacity = size;
    return true;
}

// Copies the bytes, because the slot's buffer is freed when the operation completes. With n 0 the
// result is an empty block and bytes may be null.
Value BlockOf(const uint8_t* bytes, uint64_t n) {
    Value b = NewBlock(uint32_t(n), 1);
    if (n > 0 && IsBlock(b)) std::memcpy(AsCell(b)->payloadA.p, bytes, size_t(n));
    return b;
}

// Gives the byte count, 0 at the end of the stream and a negative number when nothing was read.
// The read loops treat -2 from the TLS hook as "nothing yet, stay armed".
int64_t ReadSome(IoOperation* op, void* into, uint64_t n) {
    if (op->tls) return g_tlsHooks.readTls ? g_tlsHooks.readTls(op->tls, into, n) : -1;
    return int64_t(read(op->fd, into, size_t(n)));
}

int64_t WriteSome(IoOperation* op, const void* data, uint64_t n) {
    if (op->tls) return g_tlsHooks.writeTls ? g_tlsHooks.writeTls(op->tls, data, n) : -1;
    return int64_t(write(op->fd, data, size_t(n)));
}

// The status of a failed read or write, or IO_OK when the slot stays armed.
uint8_t StatusOfErrno(int e, bool tls) {
    // On a plain descriptor these codes only mean that no byte moved this time, so the slot stays
    // armed and a later pass tries again.
    if (!tls && (e == EINTR || e == EAGAIN || e == EWOULDBLOCK)) return IO_OK;
    if (e == EBADF || e == ENOTCONN) return IO_BAD_DESCRIPTOR;
    if (e == EPIPE || e == ECONNRESET) return IO_CLOSED;
    return IO_FAILED;
}

// The status goes into the slot first, because CompleteIoOperation reads it there before it frees
// the slot. After this call op is wiped, so callers return or move on without touching it.
void Fail(IoOperation* op, uint8_t status) {
    op->status = status;
    CompleteIoOperation(op, VALUE_NONE);
}

// Shared by the four Start operations: steps 1 to 4 of arming.
bool BeginArming(IoOperation* op, int* fd, uint32_t streamKind) {
    // fd is both input and output: for a TLS stream the caller passes a handle and gets back the
    // socket to wait on. A null slot or an unknown handle gives false without raising.
    if (!op) return false;
    op->tls = nullptr;
    if (streamKind == STREAM_KIND_TLS) {
        TlsConnection* tls = g_tlsHooks.lookupTlsHandle ? g_tlsHooks.lookupTlsHandle(*fd) : nullptr;
        if (!tls) return false;
        *fd = g_tlsHooks.getTlsSocket ? g_tlsHooks.getTlsSocket(tls) : -1;
        op->tls = tls;
    }
    // -1 marks a slot that was allocated but not armed; arming a slot a second time is an error.
    if (op->fd != -1) {
        RaiseError(ERR_RUNTIME);
        return false;
    }
    return true;
}

void StoreArming(IoOperation* op, int fd, uint32_t streamKind, uint32_t kind, int32_t timeout) {
    op->fd = fd;
    // select's sets hold descriptors 0 to 1023. While this count is above zero PumpIo uses poll,
    // so FreeIoOperation has to take back what is added here.
    if (fd > 1023) g_io->highDescriptors++;
    op->streamKind = streamKind;
    op->kind = kind;
    op->timeout = timeout;
    // Only a positive timeout is ever measured; zero or less means the operation waits without
    // limit.
    op->start = timeout > 0 ? NowWholeMs() : 0;
}

int FinishArming(IoOperation* op) {
    // The service loops read and write until the descriptor has no more to give or take, so a
    // blocking one would stop the VM thread. The last test of the condition comes after the call
    // that sets the flag: sockets are switched too, but only other streams remember their old
    // flags and get them back in FreeIoOperation. A descriptor that was non-blocking already needs
    // no restoring.
    const int flags = fcntl(op->fd, F_GETFL);
    if (flags >= 0 && !(flags & O_NONBLOCK) && fcntl(op->fd, F_SETFL, flags | O_NONBLOCK) == 0 &&
        op->streamKind != STREAM_KIND_SOCKET) {
        op->savedFlags = uint32_t(flags);
        op->restore = 1;
    }
    const int i = SlotIndex(op);
    // Set last, when the slot's fields are complete, since the armed bit is what makes
    // CollectArmed look at the slot.
    SetBit(g_io->armedBits, i);
    if (op->timeout > 0) SetBit(g_io->timeoutBits, i);
    return 1;
}

// The timeout of an armed slot: true when it completed.
bool TimedOut(IoOperation* op, uint64_t now, int64_t* least) {
    // The difference is unsigned and would wrap to a huge number if now were before start, hence
    // the separate test of now >= start.
    const uint64_t spent = now - op->start;
    if (now >= op->start && spent >= uint64_t(op->timeout)) {
        op->status = IO_TIMED_OUT;
        Value partial = VALUE_NONE;
        // A block read that runs out of time hands over the bytes it has so far; other kinds
        // deliver nil. The block must be made before completion frees the buffer.
        if (op->kind == IO_READ && op->filled > 0) partial = BlockOf(op->buffer, op->filled);
        CompleteIoOperation(op, partial);
        return true;
    }
    // With a timeout of 500 and 120 ms spent, 380 are left, and least drops to 380 if it was
    // higher. PumpIo then waits no longer than that.
    const int64_t left = int64_t(op->timeout) - int64_t(spent);
    if (left < *least) *least = left < 0 ? 0 : left;
    return false;
}

// One write service: chunks of 8192 bytes, up to 256 KiB.
void ServiceWrite(IoOperation* op) {
    // When a value is kept, its address and length are fetched anew at each service instead of
    // trusting those stored at arming.
    const uint8_t* data = op->writeData;
    uint64_t length = op->writeLength;
    if (op->keptValue != VALUE_NONE) {
        const Cell* c = IsCellValue(op->keptValue) ? AsCell(op->keptValue) : nullptr;
        uint64_t have = 0;
        if (c && (c->type & TYPE_STRING)) {
            data = reinterpret_cast<const uint8_t*>(StringBytes(c));
            have = StringLength(c);
        } else if (c && (c->type & TYPE_BLOCK)) {
            data = static_cast<const uint8_t*>(c->payloadA.p);
            have = BlockByteSize(c);
        } else {
            return Fail(op, IO_FAILED);
        }
        // A value that is now shorter than the requested length ends the write early: with 5000
        // bytes asked for and 3000 left in the block, the operation completes at 3000. A longer
        // value doesn't extend it.
        if (have < length) length = have;
    }
    if (!data && length > 0) return Fail(op, IO_FAILED);
    uint64_t moved = 0;
    for (;;) {
        // Tested before writing, so a length of zero completes without a system call. The result
        // is the number of bytes written.
        if (op->written >= length) {
            CompleteIoOperation(op, MakeInt(int64_t(op->written)));
            return;
        }
        const uint64_t chunk = std::min<uint64_t>(length - op->written, IO_READ_CHUNK);
        const int64_t n = WriteSome(op, data + op->written, chunk);
        if (n > 0) {
            op->written += uint64_t(n);
            moved += uint64_t(n);
            g_io->bytesWritten += uint64_t(n);
            // Goes round once more only to reach the completion at the top of the loop.
            if (op->written >= length) continue;
            // A full chunk suggests that the descriptor will take more; a short one means it is
            // full for now. The budget ends the turn even on a fast descriptor, after 32 full
            // chunks, so that the other slots get theirs. op->written carries the position to the
            // next pass.
            if (uint64_t(n) == chunk && moved < IO_SERVICE_BUDGET) continue;
            return;
        }
        if (n == 0) return;
        const uint8_t status = StatusOfErrno(errno, op->tls != nullptr);
        if (status == IO_OK) return;
        return Fail(op, status);
    }
}

// Takes a single byte per read, so nothing after the newline is consumed and the next operation on
// the descriptor starts exactly at the next line.
void ServiceReadLine(IoOperation* op) {
    for (;;) {
        // Room is made before the read, so a byte taken from the descriptor can always be stored.
        // It also ensures that the buffer isn't null when the first byte is already the newline.
        if (!GrowBuffer(op, op->filled + 1)) return Fail(op, IO_TOO_LARGE);
        uint8_t byte = 0;
        const int64_t n = ReadSome(op, &byte, 1);
        if (n == 1) {
            g_io->bytesRead++;
            if (byte == '\n') {
                uint64_t len = op->filled;
                // Drops one carriage return before the newline: "abc\r\n" gives "abc", and a bare
                // "\n" gives an empty string.
                if (len > 0 && op->buffer[len - 1] == '\r') len--;
                const char* text = reinterpret_cast<const char*>(op->buffer);
                CompleteIoOperation(op,
                                    NewStringWithHash(text, uint32_t(len), Xxh64(text, len, 0)));
                return;
            }
            op->buffer[op->filled++] = byte;
            continue;
        }
        if (n == 0) {
            // The end of the stream with no bytes gives nil, which a caller can tell from an empty
            // line. A last line without a newline is delivered as it is, a trailing carriage
            // return included.
            if (op->filled == 0) return CompleteIoOperation(op, VALUE_NONE);
            const char* text = reinterpret_cast<const char*>(op->buffer);
            const uint64_t len = op->filled;
            CompleteIoOperation(op, NewStringWithHash(text, uint32_t(len), Xxh64(text, len, 0)));
            return;
        }
        // Must come before the errno test: -2 is the hook's own answer and says nothing about
        // errno.
        if (op->tls && n == -2) return;
        const uint8_t status = StatusOfErrno(errno, op->tls != nullptr);
        if (status == IO_OK) return;
        return Fail(op, status);
    }
}

// With wanted above zero the read completes once that many bytes are in, or with fewer at the end
// of the stream. With wanted zero it collects until the stream ends. A pass that does neither
// leaves the slot armed and the bytes in its buffer.
void ServiceRead(IoOperation* op) {
    uint64_t moved = 0;
    for (;;) {
        uint64_t chunk = IO_READ_CHUNK;
        if (op->wanted > 0) {
            if (op->filled >= op->wanted) {
                CompleteIoOperation(op, BlockOf(op->buffer, op->wanted));
                return;
            }
            // Never asks for more than is missing: for wanted 10000 the chunks are 8192 and then
            // 1808.
            chunk = std::min<uint64_t>(op->wanted - op->filled, IO_READ_CHUNK);
        }
        // Changes nothing for a counted read, whose buffer was allocated whole at the start.
        if (!GrowBuffer(op, op->filled + chunk)) return Fail(op, IO_TOO_LARGE);
        const int64_t n = ReadSome(op, op->buffer + op->filled, chunk);
        if (n > 0) {
            op->filled += uint64_t(n);
            moved += uint64_t(n);
            g_io->bytesRead += uint64_t(n);
            if (op->wanted > 0 && op->filled >= op->wanted) continue;
            // The same rule as in ServiceWrite: go on after a full chunk within the budget, else
            // wait for the next pass.
            if (uint64_t(n) == chunk && moved < IO_SERVICE_BUDGET) continue;
            return;
        }
        if (n == 0) {
            // The end of the stream gives a block even when nothing was read, unlike
            // ServiceReadLine, which gives nil then.
            CompleteIoOperation(op, BlockOf(op->buffer, op->filled));
            return;
        }
        if (op->tls && n == -2) return;
        const uint8_t status = StatusOfErrno(errno, op->tls != nullptr);
        if (status == IO_OK) return;
        return Fail(op, status);
    }
}

bool IsReadKind(uint32_t kind) {
    return kind == IO_READ || kind == IO_READ_LINE || kind == IO_WAIT_READY;
}

// One descriptor noted for the wait, with the slot it belongs to.
struct Noted {
    // -1 for the wake pipe, which belongs to no slot.
    int slot;
    // The slot's generation when it was noted; a different one later means the operation has ended
    // and the slot may serve another.
    uint32_t generation;
    int fd;
    bool write;
};

// Completes every armed slot whose descriptor went bad behind the reactor's back.
void FailClosedDescriptors() {
    // Works on a copy, since completing an operation clears bits and may run a callable that arms
    // new slots.
    uint64_t armed[8];
    std::memcpy(armed, g_io->armedBits, sizeof armed);
    for (int i = 0; i < IO_OPERATION_SLOTS; i++) {
        if (!TestBit(armed, i)) continue;
        IoOperation* op = &g_io->operations[i];
        // One closed descriptor makes select fail for the whole set without saying which it was,
        // so the armed ones are probed singly. If the wait failed for another reason, such as a
        // signal, the probes succeed and nothing is completed.
        if (op->inUse && op->fd >= 0 && fcntl(op->fd, F_GETFD) < 0) Fail(op, IO_BAD_DESCRIPTOR);
    }
}

// For the paths of PumpIo that return before the wake pipe is tested, so that finished pool jobs
// needn't wait for another pass.
void DrainIfJobs() {
    if (GetOutstandingJobCount() > 0) DrainIoCompletions();
}

// Runs a completion callable on the fiber that armed the operation, so that
// it keeps that fiber's policy; without a live fiber it is not called.
void CallCompletion(Value callable, Value result, int32_t fiberId) {
    Value fv = fiberId >= 0 ? GetFiberById(uint32_t(fiberId)) : VALUE_NONE;
    Fiber* owner = FiberOf(fv);
    if (owner && owner->standsForIo) {
        // Such a fiber has no frames of its own: the fiber that started the
        // operation runs the callable.
        const uint32_t requester = owner->requesterId;
        ReleaseValue(fv);
        fv = GetFiberById(requester);
        owner = FiberOf(fv);
    }
    Fiber* running = g_rt.currentFiber;
    Vm* vm = g_rt.currentVm;
    // A pump called from inside a running fiber leaves that fiber installed, and the callable runs
    // on it instead of on the owner.
    const bool install = owner && !running && vm;
    // The stack mirror and the scope describe whatever was current before; both are put back at
    // the end when the owner is installed here.
    OperandStackMirror savedStack = g_rt.stack;
    Scope* savedScope = g_rt.currentScope;
    // The await that parked the owner left its yield flag set, which would stop
    // the callable's frames before their first instruction.
    const uint8_t yielding = install ? uint8_t(owner->flags & FIBER_YIELD) : 0;
    if (install) {
        g_rt.currentFiber = owner;
        vm->runningFiberValue = fv;
        InstallOperandStack(owner);
        if (CallFrame* top = TopFrame(owner); top && top->globals) g_rt.currentScope = top->globals;
        // Atomic: a host thread may be setting the interrupt bit meanwhile.
        __atomic_fetch_and(&owner->flags, uint8_t(~FIBER_YIELD), __ATOMIC_ACQ_REL);
    }
    FunctionRecord* record = IsFunction(callable) ? GetFunctionRecord(callable) : nullptr;
    const uint32_t flags = record ? record->flags : 0;
    // The callable runs with its async flag off, so that this call isn't treated as an async one;
    // the saved flags return right after it.
    if (record) record->flags &= ~uint32_t(FN_ASYNC);
    Value arg = result;
    // The callable's own result is dropped. The argument stays owned by the caller,
    // CompleteIoOperation.
    if (g_rt.currentFiber) ReleaseValue(CallValueSwallowing(callable, &arg, 1, "I/O completion"));
    if (record) record->flags = flags;
    if (install) {
        // Sets the yield bit again only if it was set before, so an owner parked in an await stays
        // parked.
        __atomic_fetch_or(&owner->flags, yielding, __ATOMIC_ACQ_REL);
        // The top lives in the mirror while the fiber is installed and must be written back before
        // the mirror is replaced.
        owner->stackTop = g_rt.stack.top;
        g_rt.currentFiber = nullptr;
        vm->runningFiberValue = VALUE_NONE;
        g_rt.stack = savedStack;
        g_rt.currentScope = savedScope;
    }
    if (fv != VALUE_NONE) ReleaseValue(fv);
}

// The descriptors of one wait: select sets while every descriptor is below
// 1024, else a poll list; the TLS slots that have bytes ready without waiting.
struct PollSet {
    bool usePoll = false;
    // In poll mode noted[k] describes fds[k], so both must be filled at the same index.
    Noted noted[IO_POLL_ENTRIES];
    pollfd fds[IO_POLL_ENTRIES];
    int count = 0;
    fd_set readSet, writeSet;
    int maxFd = -1;
    int tlsReady[IO_OPERATION_SLOTS];
    uint32_t tlsGeneration[IO_OPERATION_SLOTS];
    int tlsCount = 0;
    bool haveTimeouts = false;
    int64_t least = INT32_MAX;  // ms to the nearest timeout

    void Note(int slot, uint32_t generation, int fd, bool write) {
        // An entry that doesn't fit is left out of this wait. For select the test is essential:
        // FD_SET with a descriptor above 1023 writes outside the set.
        if (usePoll ? count >= IO_POLL_ENTRIES : fd > 1023) return;
        if (usePoll) {
            fds[count] = {fd, short(write ? POLLOUT : POLLIN), 0};
        } else {
            FD_SET(fd, write ? &writeSet : &readSet);
            if (fd > maxFd) maxFd = fd;
        }
        noted[count++] = {slot, generation, fd, write};
    }
    // Waits at most ms; the milliseconds waited count as idle time.
    int Wait(int ms) {
        // select overwrites its sets with the ready descriptors, and IsReady reads that result, so
        // a PollSet is good for one wait.
        const double before = GetMonotonicMs();
        int ready;
        if (usePoll) {
            ready = poll(fds, nfds_t(count), ms);
        } else {
            // Milliseconds split into seconds and microseconds: 1500 becomes 1 and 500000.
            timeval tv = {ms / 1000, (ms % 1000) * 1000};
            ready = select(maxFd + 1, &readSet, &writeSet, nullptr, &tv);
        }
        // A wait of zero is only a look at the descriptors and doesn't count as idle.
        if (ms > 0) AddIdle(uint64_t(GetMonotonicMs() - before));
        return ready;
    }
    bool IsReady(int k) const {
        const Noted& n = noted[k];
        if (usePoll) {
            // Errors and hang-ups count as ready, so that the following read or write meets the
            // condition and completes the operation instead of leaving it to wait.
            const short mask = short((n.write ? POLLOUT : POLLIN) | POLLERR | POLLHUP | POLLNVAL);
            return (fds[k].revents & mask) != 0;
        }
        return FD_ISSET(n.fd, n.write ? &writeSet : &readSet) != 0;
    }
};

// Walks the armed slots in index order: times out the expired ones, completes
// finished writes and notes the rest for the wait.
void CollectArmed(PollSet* set) {
    // One clock reading serves the whole walk.
    const uint64_t now = NowWholeMs();
    uint64_t armed[8];
    // Completions in this loop may run callables that arm or free slots. The copy fixes which
    // slots are visited, and the test of inUse and fd below skips those freed meanwhile.
    std::memcpy(armed, g_io->armedBits, sizeof armed);
    for (int i = 0; i < IO_OPERATION_SLOTS; i++) {
        if (!TestBit(armed, i)) continue;
        IoOperation* op = &g_io->operations[i];
        if (!op->inUse || op->fd < 0) continue;
        if (TestBit(g_io->timeoutBits, i)) {
            set->haveTimeouts = true;
            if (TimedOut(op, now, &set->least)) continue;
        }
        if (op->kind == IO_WRITE) {
            // A write with nothing left, such as one of length zero, completes here without
            // waiting for the descriptor.
            if (op->written < op->writeLength) {
                set->Note(i, op->generation, op->fd, true);
            } else {
                CompleteIoOperation(op, MakeInt(int64_t(op->written)));
            }
            continue;
        }
        // Bytes that the TLS layer has already taken from the socket don't make the descriptor
        // readable again. Such slots are listed apart, and PumpIo then doesn't sleep.
        if (op->tls && g_tlsHooks.getTlsPendingBytes &&
            g_tlsHooks.getTlsPendingBytes(op->tls) > 0) {
            set->tlsGeneration[set->tlsCount] = op->generation;
            set->tlsReady[set->tlsCount++] = i;
            continue;
        }
        set->Note(i, op->generation, op->fd, false);
    }
}

// Serves the noted read (or write) entries that are ready and still belong to
// the operation they were noted for.
void ServiceNoted(const PollSet& set, int entries, bool writes) {
    for (int k = 0; k < entries; k++) {
        const Noted& n = set.noted[k];
        if (n.write != writes) continue;
        IoOperation* op = &g_io->operations[n.slot];
        // An earlier completion in this pass may have freed the slot and given it to a new
        // operation. If slot 3 was noted with generation 7, freeing it makes that 8 and the entry
        // is skipped.
        if (!op->inUse || op->generation != n.generation) continue;
        if (writes ? op->kind != IO_WRITE : !IsReadKind(op->kind)) continue;
        if (!set.IsReady(k)) continue;
        if (writes) {
            ServiceWrite(op);
        } else {
            ServiceReadyIo(op);
        }
    }
}

}  // namespace

IoContext* NewIoContext() {
    auto* io = static_cast<IoContext*>(std::calloc(1, sizeof(IoContext)));
    if (!io) return nullptr;
    // The zeroes from calloc won't do here: 0 is a valid descriptor, and -1 is the mark for an
    // unarmed slot or one without a fiber.
    for (IoOperation& op : io->operations) op.fd = -1, op.fiberId = -1;
    return io;
}

// Frees the context's memory alone. Buffers, kept values and callables still in slots are released
// by ShutdownIoContext, which works on the current context and so has to run first.
void FreeIoContext(IoContext* io) {
    if (g_io == io) g_io = nullptr;
    std::free(io);
}

void SetCurrentIoContext(IoContext* io) { g_io = io; }
IoContext* CurrentIoContext() { return g_io; }
// Points into the context, so the pointer is good only as long as the context is.
uint32_t* GetPendingIoCount() { return g_io ? &g_io->pendingCount : nullptr; }
uint32_t PendingIoCount() { return g_io ? g_io->pendingCount : 0; }

// Only overwrites the slots: unlike ShutdownIoContext it frees no buffer, releases no value and
// leaves descriptor flags as they are. The idle total is kept as well.
void ResetIoContext() {
    if (!g_io) return;
    for (IoOperation& op : g_io->operations) {
        const uint32_t generation = op.generation;
        op = IoOperation{};
        op.generation = generation;
        op.fd = -1;
        op.fiberId = -1;
    }
    g_io->pendingCount = 0;
    std::memset(g_io->allocatedBits, 0, sizeof g_io->allocatedBits);
    std::memset(g_io->armedBits, 0, sizeof g_io->armedBits);
    std::memset(g_io->timeoutBits, 0, sizeof g_io->timeoutBits);
    g_io->reads = g_io->writes = g_io->bytesRead = g_io->bytesWritten = 0;
}

void ShutdownIoContext() {
    if (!g_io) return;
    if (g_io->pendingCount != 0)
        LogWarning("There are %u pending IO-operations upon exit\n", g_io->pendingCount);
    // Operations still open are dropped, not completed: no callable runs and no fiber is resumed.
    // The context itself stays allocated and can be used again.
    for (IoOperation& op : g_io->operations) {
        if (op.inUse) {
            if (op.restore && op.fd >= 0) fcntl(op.fd, F_SETFL, int(op.savedFlags));
            std::free(op.buffer);
            ReleaseValue(op.keptValue);
            ReleaseValue(op.completionCallable);
            const uint32_t generation = op.generation;
            op = IoOperation{};
            op.generation = generation + 1;
        }
        op.fd = -1;
        op.fiberId = -1;
    }
    g_io->pendingCount = 0;
    g_io->highDescriptors = 0;
    std::memset(g_io->allocatedBits, 0, sizeof g_io->allocatedBits);
    std::memset(g_io->armedBits, 0, sizeof g_io->armedBits);
    std::memset(g_io->timeoutBits, 0, sizeof g_io->timeoutBits);
    LogDebug("Total VM idle time (ms): %d\n", int(g_io->idleMs));
    if (CurrentOptions() & OPT_STATS) {
        std::printf("\n=== I/O Statistics ===\n");
        std::printf("Total VM idle time (ms): %d\n", int(g_io->idleMs));
        std::printf("Total I/O reads:         %llu  (%llu bytes)\n",
                    (unsigned long long)g_io->reads, (unsigned long long)g_io->bytesRead);
        std::printf("Total I/O writes:        %llu  (%llu bytes)\n",
                    (unsigned long long)g_io->writes, (unsigned long long)g_io->bytesWritten);
        std::printf("I/O pool workers:        %d\n", GetIoWorkerCount());
        std::printf("Pool jobs run inline:    %llu  (queue was full - raise --io-threads)\n",
                    (unsigned long long)GetInlineJobCount());
    }
}

void SleepMs(double ms) {
    // Written this way round so that NaN returns too.
    if (!(ms > 0)) return;
    if (ms > MAX_SLEEP_MS) ms = MAX_SLEEP_MS;
    // Counts the requested time in advance, after the cut to the maximum.
    if (g_io) AddIdle(uint64_t(std::llround(ms)));
    timespec left;
    left.tv_sec = time_t(ms / 1000.0);
    // The rest after the whole seconds, in nanoseconds: 1500.25 ms gives 1 second and 500250000.
    left.tv_nsec = long(std::llround((ms - double(left.tv_sec) * 1000.0) * 1e6));
    // Rounding can reach a full second, as with 1999.9999999 ms, and nanosleep rejects a
    // nanosecond field of 1000000000.
    if (left.tv_nsec >= 1000000000L) left.tv_sec++, left.tv_nsec -= 1000000000L;
    // An interrupted nanosleep stores the time still to go in left, so the loop sleeps only the
    // remainder.
    while (nanosleep(&left, &left) != 0 && errno == EINTR) {
    }
}

IoOperation* AllocIoOperation(Fiber* f) {
    if (!g_io) return nullptr;
    for (int w = 0; w < 8; w++) {
        // A full word must be skipped, because __builtin_ctzll is undefined for zero.
        if (g_io->allocatedBits[w] == ~uint64_t(0)) continue;
        // The lowest clear bit is the lowest free slot: with bits 0, 1 and 3 taken, this gives
        // slot 2.
        const int i = w * 64 + __builtin_ctzll(~g_io->allocatedBits[w]);
        IoOperation* op = &g_io->operations[i];
        const uint32_t generation = op->generation;
        *op = IoOperation{};
        // The generation outlives the wipe; starting again at zero could make an old Noted entry
        // match a new operation.
        op->generation = generation;
        op->inUse = 1;
        op->fd = -1;
        op->fiberId = f ? int32_t(f->id) : -1;
        SetBit(g_io->allocatedBits, i);
        // A slot counts as pending from its allocation on, even before a Start function arms it.
        g_io->pendingCount++;
        return op;
    }
    RaiseError(ERR_OUT_OF_MEMORY);
    return nullptr;
}

void FreeIoOperation(IoOperation* op) {
    if (!op || !g_io) return;
    const int i = SlotIndex(op);
    std::free(op->buffer);
    // Held in locals until the slot is wiped and free, so that whatever a release sets off finds
    // the slot in a consistent state.
    Value kept = op->keptValue, callable = op->completionCallable;
    if (op->fd > 1023 && g_io->highDescriptors > 0) g_io->highDescriptors--;
    ClearBit(g_io->armedBits, i);
    ClearBit(g_io->timeoutBits, i);
    // Needs the slot's descriptor and saved flags, so it must come before the wipe.
    if (op->restore && op->fd >= 0) fcntl(op->fd, F_SETFL, int(op->savedFlags));
    // The new generation is what invalidates entries noted for the ended operation.
    const uint32_t generation = op->generation + 1;
    *op = IoOperation{};
    op->generation = generation;
    op->fd = -1;
    op->fiberId = -1;
    ClearBit(g_io->allocatedBits, i);
    if (g_io->pendingCount > 0) g_io->pendingCount--;
    ReleaseValue(kept);
    ReleaseValue(callable);
}

int StartReadOperation(IoOperation* op, int fd, uint32_t streamKind, int64_t wanted,
                       int32_t timeoutMs, Value completion) {
    if (!BeginArming(op, &fd, streamKind)) return 0;
    // A refused count or allocation frees the slot as well, so the caller must not use op after
    // such a 0.
    if (wanted < 0) {
        FreeIoOperation(op);
        RaiseError(ERR_INVALID_ARGUMENTS);
        return 0;
    }
    StoreArming(op, fd, streamKind, IO_READ, timeoutMs);
    op->wanted = uint32_t(wanted);
    if (wanted > 0) {
        // The whole count at once, so the reads never grow it.
        // More than a read buffer may hold is refused like a failed allocation.
        if (uint64_t(wanted) <= IO_BUFFER_MAX)
            op->buffer = static_cast<uint8_t*>(std::malloc(size_t(wanted)));
        // Null both when malloc failed and when the count was over the limit, since a fresh slot
        // has no buffer.
        if (!op->buffer) {
            FreeIoOperation(op);
            RaiseError(ERR_OUT_OF_MEMORY);
            return 0;
        }
        op->capacity = uint64_t(wanted);
    }
    op->filled = 0;
    // The slot holds its own reference to the callable, which FreeIoOperation gives back.
    if (completion != VALUE_NONE) RetainValue(completion), op->completionCallable = completion;
    return FinishArming(op);
}

int StartReadLineOperation(IoOperation* op, int fd, uint32_t streamKind, int32_t timeoutMs,
                           Value completion) {
    if (!BeginArming(op, &fd, streamKind)) return 0;
    StoreArming(op, fd, streamKind, IO_READ_LINE, timeoutMs);
    if (completion != VALUE_NONE) RetainValue(completion), op->completionCallable = completion;
    return FinishArming(op);
}

// Waits for readability alone: ServiceReadyIo completes it with true and reads no byte.
int StartWaitReadyOperation(IoOperation* op, int fd, uint32_t streamKind, int32_t timeoutMs,
                            Value completion) {
    if (!BeginArming(op, &fd, streamKind)) return 0;
    StoreArming(op, fd, streamKind, IO_WAIT_READY, timeoutMs);
    if (completion != VALUE_NONE) RetainValue(completion), op->completionCallable = completion;
    return FinishArming(op);
}

// With kept given, the slot's reference keeps that value alive and ServiceWrite takes the bytes
// from it. Without it, data is used directly and must stay valid until the operation ends.
int StartWriteOperation(IoOperation* op, int fd, uint32_t streamKind, const void* data,
                        uint64_t length, int32_t timeoutMs, Value kept) {
    if (!BeginArming(op, &fd, streamKind)) return 0;
    StoreArming(op, fd, streamKind, IO_WRITE, timeoutMs);
    op->writeData = static_cast<const uint8_t*>(data);
    op->writeLength = length;
    op->written = 0;
    if (kept != VALUE_NONE) RetainValue(kept), op->keptValue = kept;
    return FinishArming(op);
}

// A zero timeout only looks, a negative one waits up to IO_POLL_CAP_MS, and a positive one is the
// most it waits. Expired slots are completed first, then come the wait, TLS slots with buffered
// bytes, ready reads, ready writes and finished pool jobs.
void PumpIo(int timeout) {
    if (!g_io || g_io->pendingCount == 0) return;
    const int wakeFd = GetWakePipeFd();
    // On the stack: a completion callable may run code that pumps again.
    PollSet set;
    // Chosen before any entry is noted, because Note stores differently in the two modes.
    set.usePoll = wakeFd >= 1024 || g_io->highDescriptors > 0;
    FD_ZERO(&set.readSet);
    FD_ZERO(&set.writeSet);
    CollectArmed(&set);
    // Entries below this index belong to slots; the wake pipe, if it is noted, sits exactly at it.
    const int ioEntries = set.count;
    if (wakeFd >= 0) set.Note(-1, 0, wakeFd, false);
    if (set.count == 0 && set.tlsCount == 0) {
        // Nothing to wait on, not even the wake pipe.
        if (GetOutstandingJobCount() > 0) {
            DrainIoCompletions();
        } else if (timeout != 0) {
            SleepMs(IO_POLL_CAP_MS);
        }
        return;
    }
    int waitMs = 0;
    // With TLS bytes already at hand the wait is zero, and the descriptors are merely looked at.
    if (set.tlsCount == 0) {
        waitMs = timeout < 0 ? IO_POLL_CAP_MS : timeout;
        // With a timeout of 1000 and the nearest slot expiring in 380 ms, the wait is 380. The
        // slot itself is completed by the next pass.
        if (set.haveTimeouts && set.least < waitMs) waitMs = int(set.least);
    }
    const int ready = set.Wait(waitMs);
    if (ready < 0) {
        FailClosedDescriptors();
        DrainIfJobs();
        return;
    }
    for (int t = 0; t < set.tlsCount; t++) {
        IoOperation* op = &g_io->operations[set.tlsReady[t]];
        // Served even when no descriptor is ready, hence before the test for zero below. The
        // generation is compared because an earlier callable may have ended the operation.
        if (op->inUse && op->generation == set.tlsGeneration[t] && IsReadKind(op->kind))
            ServiceReadyIo(op);
    }
    if (ready == 0) {
        DrainIfJobs();
        return;
    }
    ServiceNoted(set, ioEntries, false);
    ServiceNoted(set, ioEntries, true);
    // The count shows whether the pipe was really noted, since Note may have left it out.
    if (wakeFd >= 0 && set.count > ioEntries && set.IsReady(ioEntries)) DrainIoCompletions();
}

void ServiceReadyIo(IoOperation* op) {
    if (!op || !op->inUse) return;
    if (op->kind == IO_WAIT_READY) return CompleteIoOperation(op, MakeBool(1));
    if (op->kind == IO_READ_LINE) return ServiceReadLine(op);
    ServiceRead(op);
}

// Takes over result and ends the operation. Its slot is free again before any callable or fiber
// sees the outcome.
void CompleteIoOperation(IoOperation* op, Value result) {
    if (!op || !g_io) {
        ReleaseValue(result);
        return;
    }
    // These are copied out because FreeIoOperation wipes the slot.
    const int32_t fiberId = op->fiberId;
    const uint8_t status = op->status;
    const uint32_t kind = op->kind;
    Value callable = op->completionCallable;
    Value delivered;
    if (IsCallable(callable)) {
        // Freeing the slot releases its reference to the callable, so the call needs one of its
        // own.
        RetainValue(callable);
        Value arg = result != VALUE_NONE ? result : NilValue();
        // Freed before the call, so the callable may start a new operation, even in this same
        // slot, and a nested pump can't complete this one twice.
        FreeIoOperation(op);
        CallCompletion(callable, arg, fiberId);
        ReleaseValue(arg);
        ReleaseValue(callable);
        // The callable has received the result, so the fiber is resumed with nil.
        delivered = NilValue();
    } else {
        FreeIoOperation(op);
        delivered = result != VALUE_NONE ? result : NilValue();
    }
    ResumeFiberWithValue(fiberId, delivered, status);
    if (kind == IO_READ) g_io->reads++;
    if (kind == IO_WRITE) g_io->writes++;
}

// Takes over value on every path: it is stored in a fiber or released. A fiber parked in a wait
// has an extra reference held for that wait, which is given back here besides the one from
// GetFiberById.
void ResumeFiberWithValue(int32_t id, Value value, uint8_t status) {
    Value fv = id >= 0 ? GetFiberById(uint32_t(id)) : VALUE_NONE;
    Fiber* f = FiberOf(fv);
    if (f && f->standsForIo && f->status == FIBER_STATUS_WAIT_IO) {
        // The operation's own fiber finishes with the value: a waiter gets it
        // at once (as from a return), else an await takes it later.
        f->status = FIBER_STATUS_FINISHED;
        f->ioStatus = status;
        Value old;
        if (Fiber* waiter = f->awaitingFiber) {
            waiter->ioStatus = status;
            old = waiter->resumeValue;
            waiter->resumeValue = value;
        } else {
            old = f->resumeValue;
            f->resumeValue = value;
        }
        ReleaseValue(old);
        ReleaseValue(fv);  // the wait's
        // The second release returns the reference from GetFiberById.
        ReleaseValue(fv);
        return;
    }
    if (!f && id >= 0) {
        // An operation fiber cancelled while its pool job ran still holds the
        // wait's reference, which this completion gives back.
        Value ended = GetHashMapValue(GetFiberTable(), uint32_t(id));
        Fiber* e = FiberOf(ended);
        if (e && e->standsForIo && e->status == FIBER_STATUS_FINISHED) {
            ReleaseValue(value);
            ReleaseValue(ended);
            return;
        }
    }
    if (f && f == g_rt.currentFiber) {
        // Completed while its own slice still runs (an inline job): the slice's
        // reference stays with the slice, and the value waits for its AWAIT.
        f->ioStatus = status;
        // The new value is stored before the old one is released, so the fiber never points at a
        // released value.
        Value old = f->resumeValue;
        f->resumeValue = value;
        ReleaseValue(old);
        if (f->status == FIBER_STATUS_WAIT_IO) f->status = FIBER_STATUS_RUNNING;
    } else if (f && f->status == FIBER_STATUS_WAIT_IO && !(f->flags & FIBER_QUEUED) &&
               f->resumeValue == VALUE_NONE) {
        // Its slice ended in the wait and kept a reference for it.
        f->ioStatus = status;
        f->resumeValue = value;
        EnqueueFiber(fv);
        // Gives back the wait's reference; the one from GetFiberById goes at the end of the
        // function.
        ReleaseValue(fv);
    } else {
        // Nobody waits for it any more (finished, cancelled, or already given a value).
        ReleaseValue(value);
    }
    if (fv != VALUE_NONE) ReleaseValue(fv);
}

// Completes the fiber's operations as cancelled, so callables run and the fiber is resumed. -1 is
// refused because it marks slots that belong to no fiber.
int CancelFiberIo(int32_t id) {
    if (id == -1 || !g_io) return 0;
    uint64_t allocated[8];
    // The copy keeps operations that a callable starts in formerly free slots from being cancelled
    // by the same call.
    std::memcpy(allocated, g_io->allocatedBits, sizeof allocated);
    int n = 0;
    for (int i = 0; i < IO_OPERATION_SLOTS; i++) {
        IoOperation* op = &g_io->operations[i];
        if (!TestBit(allocated, i) || !op->inUse || op->fiberId != id) continue;
        op->status = IO_CANCELLED;
        CompleteIoOperation(op, VALUE_NONE);
        n++;
    }
    return n;
}

// Drops the fiber's operations without completing them: no callable runs and nothing is resumed.
// Outstanding pool jobs are added to the result but not stopped, so a non-zero answer can include
// work still under way.
int FreeFiberIo(int32_t id) {
    if (id == -1 || !g_io) return 0;
    int n = 0;
    for (int i = 0; i < IO_OPERATION_SLOTS; i++) {
        IoOperation* op = &g_io->operations[i];
        if (!TestBit(g_io->allocatedBits, i) || !op->inUse || op->fiberId != id) continue;
        FreeIoOperation(op);
        n++;
    }
    return n + int(GetOutstandingJobsOf(id));
}

}  // namespace pelkor
