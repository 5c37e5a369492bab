// Child processes for the Os module: argument vectors, spawning with pipes,
// running a program to its end with its output collected, the table of spawned
// children with waiting and signalling, replacing the process image, and the
// raw pipe operations.
//
// Every descriptor made here is close-on-exec from the moment it exists, so a
// child started at the same time by another member (or by a worker thread)
// never inherits another child's pipe ends; a child gets its own ends on 0, 1
// and 2 through dup2, which clears the flag on the copies only.
#include "stdlib/system/os_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include "core/hash.h"
#include "core/object.h"
#include "core/print.h"
#include "core/string.h"
#include "core/sysmem.h"
#include "stdlib/system/path.h"
#include "vm/reactor.h"

namespace pelkor {

namespace {

// The ids of the children Os.Spawn started and nobody has reaped yet.
struct ChildProcessTable {
    int32_t pids[MAX_CHILD_PROCESSES];
    int32_t count;
};
ChildProcessTable g_children = {};

void RecordChild(pid_t pid) {
    if (g_children.count < MAX_CHILD_PROCESSES) g_children.pids[g_children.count++] = pid;
}

void ForgetChild(pid_t pid) {
    for (int i = 0; i < g_children.count; i++) {
        if (g_children.pids[i] != pid) continue;
        g_children.pids[i] = g_children.pids[--g_children.count];
        return;
    }
}

// A process id given by a script: a whole Int in 1..INT32_MAX.  Zero and
// negative ids name process groups (or every process) for kill and waitpid, so
// they never reach those calls from the child members.
bool ProcessIdOf(Value v, pid_t* out) {
    if (!IsInt(v)) return false;
    const int64_t n = ValueToInt(v);
    if (n < 1 || n > INT32_MAX) return false;
    *out = pid_t(n);
    return true;
}

// A signal number: 0 (the null signal) up to the last real-time signal.
bool SignalOf(Value v, int* out) {
    const int64_t n = ValueToInt(v);
    if (!IsInt(v) || n < 0 || n > SIGRTMAX) return false;
    *out = int(n);
    return true;
}

// The pipe ends Spawn handed out.  The pipe members act on these only: any
// other number may be the engine's own descriptor or a Stream's, and closing it
// would send later output into whatever file reuses the number.
constexpr int MAX_PIPE_ENDS = 3 * MAX_CHILD_PROCESSES;
int g_pipeEnds[MAX_PIPE_ENDS];
int g_pipeEndCount = 0;

void RecordPipeEnd(int fd) {
    if (fd >= 0 && g_pipeEndCount < MAX_PIPE_ENDS) g_pipeEnds[g_pipeEndCount++] = fd;
}

int FindPipeEnd(int fd) {
    for (int i = 0; i < g_pipeEndCount; i++)
        if (g_pipeEnds[i] == fd) return i;
    return -1;
}

// The slot of a pipe end given by a script (a whole Int naming one of them),
// or -1.
int PipeEndSlotOf(Value v) {
    if (!IsInt(v)) return -1;
    const int64_t n = ValueToInt(v);
    if (n < 0 || n > INT32_MAX) return -1;
    return FindPipeEnd(int(n));
}

void FreeArgv(char** argv) {
    if (!argv) return;
    for (char** p = argv; *p; p++) std::free(*p);
    std::free(argv);
}

// Entry 0 is the program, then the text of each element of a generic array
// (a raw Int or Float array, or no array, gives no arguments), then NULL.
// NULL after the allocator's error when memory runs out, and NULL without one
// when an argument holds a NUL byte.
char** BuildArgv(const char* program, Value list) {
    uint32_t n = 0;
    if (IsArray(list) && !IsTypedArray(AsCell(list))) n = AsCell(list)->aux;
    // An argument holding a NUL would reach the program cut short.
    for (uint32_t i = 0; i < n; i++)
        if (HoldsNul(static_cast<const Value*>(AsCell(list)->payloadB.p)[i])) return nullptr;
    auto** argv = static_cast<char**>(AllocMemoryArray(sizeof(char*), size_t(n) + 2));
    if (!argv) return nullptr;
    argv[0] = DupCString(program);
    if (!argv[0]) {
        std::free(argv);
        return nullptr;
    }
    const Value* items = n ? static_cast<const Value*>(AsCell(list)->payloadB.p) : nullptr;
    for (uint32_t i = 0; i < n; i++) {
        const Value item = items[i];
        argv[i + 1] = DupCString(item ? ValueToCString(item) : "null");
        if (!argv[i + 1]) {
            FreeArgv(argv);
            return nullptr;
        }
    }
    argv[n + 1] = nullptr;
    return argv;
}

bool OpenPipe(int fds[2]) {
    if (pipe2(fds, O_CLOEXEC) == 0) return true;
    fds[0] = fds[1] = -1;
    return false;
}

void CloseIfOpen(int* fd) {
    if (*fd >= 0) close(*fd);
    *fd = -1;
}

void ClosePipePair(int fds[2]) {
    CloseIfOpen(&fds[0]);
    CloseIfOpen(&fds[1]);
}

void SetNonBlocking(int fd) {
    const int flags = fcntl(fd, F_GETFL);
    if (flags != -1) fcntl(fd, F_SETFL, flags | O_NONBLOCK);
}

// In the child after fork: only async-signal-safe calls.  Puts targets[i] on
// descriptor i (for each i with a target >= 0), gives every signal the
// runtime handles (and SIGPIPE, which it ignores and exec would keep
// ignored) its default action, unblocks the signals again and executes the
// program; 127 when that fails, after writing the errno value to reasonFd
// (when >= 0: close-on-exec, so a successful exec closes it unwritten).
[[noreturn]] void ExecInChild(char** argv, int targets[3], int reasonFd, const sigset_t* mask) {
    // Move every target off 0..2 first, so that no dup2 below overwrites a
    // target that is still to be placed.
    for (int i = 0; i < 3; i++)
        if (targets[i] >= 0 && targets[i] < 3) targets[i] = fcntl(targets[i], F_DUPFD_CLOEXEC, 3);
    if (reasonFd >= 0 && reasonFd < 3) reasonFd = fcntl(reasonFd, F_DUPFD_CLOEXEC, 3);
    for (int i = 0; i < 3; i++)
        if (targets[i] >= 0) dup2(targets[i], i);
    struct sigaction dfl = {};
    dfl.sa_handler = SIG_DFL;
    sigemptyset(&dfl.sa_mask);
    for (int sig = 1; sig < NSIG; sig++) {
        struct sigaction current;
        if (sig == SIGKILL || sig == SIGSTOP || sigaction(sig, nullptr, &current) != 0) continue;
        const bool handled = current.sa_handler != SIG_DFL && current.sa_handler != SIG_IGN;
        if (handled || sig == SIGPIPE) sigaction(sig, &dfl, nullptr);
    }
    sigprocmask(SIG_SETMASK, mask, nullptr);
    execvp(argv[0], argv);
    if (reasonFd >= 0) {
        const int reason = errno;
        ssize_t ignored = write(reasonFd, &reason, sizeof reason);
        (void)ignored;
    }
    _exit(127);
}

// fork with every signal blocked across it: a signal meant for the new child
// that arrives before it has dropped the runtime's handlers waits until the
// default actions are back, instead of running a handler of this process in
// the child.  The parent gets the id (or -1); the child never returns.
pid_t ForkChild(char** argv, int targets[3], int reasonFd = -1) {
    sigset_t all, previous;
    sigfillset(&all);
    pthread_sigmask(SIG_SETMASK, &all, &previous);
    const pid_t pid = fork();
    if (pid == 0) ExecInChild(argv, targets, reasonFd, &previous);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return pid;
}

void SetInt(Value object, const char* name, int64_t n) {
    SetMemberByHash(object, HashName(name), MakeInt(n));
}
void SetBool(Value object, const char* name, bool b) {
    SetMemberByHash(object, HashName(name), MakeBool(b));
}

Value WaitRecord(bool alive, int exitCode) {
    Value record = NewObject();
    SetBool(record, "Alive", alive);
    SetInt(record, "Exit", exitCode);
    return record;
}

Value TimedWaitRecord(bool alive, int exitCode, bool timedOut) {
    Value record = WaitRecord(alive, exitCode);
    SetBool(record, "TimedOut", timedOut);
    return record;
}

int64_t WholeMonotonicMs() { return int64_t(GetMonotonicMs()); }

// The errno value a child wrote to the reason pipe before ending with 127, or
// 0 when the pipe closed without one (the exec succeeded).
int ReadExecFailure(int fd) {
    int reason = 0;
    for (;;) {
        const ssize_t got = read(fd, &reason, sizeof reason);
        if (got < 0 && errno == EINTR) continue;
        return got == ssize_t(sizeof reason) ? reason : 0;
    }
}

// One stream of a running program: its read end and what was kept of it.
struct CollectedStream {
    int fd;
    StringBuilder text;
};

// One read of at most 4,096 bytes; false when the stream ended or failed (an
// interrupted read is tried again on the next pass).  Bytes beyond the limit
// are read and dropped, so the child never blocks on a full pipe.
bool ReadInto(CollectedStream* s) {
    char piece[4096];
    const ssize_t got = read(s->fd, piece, sizeof piece);
    if (got < 0 && (errno == EINTR || errno == EAGAIN)) return true;
    if (got <= 0) return false;
    const uint64_t room = MAX_CHILD_OUTPUT - s->text.length;
    const uint64_t keep = uint64_t(got) < room ? uint64_t(got) : room;
    if (keep > 0) AppendBuilderBytes(&s->text, piece, keep);
    return true;
}

// A running program as the collector sees it.
struct RunState {
    pid_t pid;
    bool timedOut;
    bool reaped;
    int status;
};

// Whether the child has been reaped (it is, without blocking, when it ended).
bool Reaped(RunState* run) {
    if (!run->reaped && waitpid(run->pid, &run->status, WNOHANG) == run->pid) run->reaped = true;
    return run->reaped;
}

// Reads both streams until they end.  With a deadline, a child still running
// at the deadline is killed (SIGKILL) once; reading then goes on until both
// streams end or, when a process the child left behind keeps a pipe open,
// until the child has been reaped and 100 ms pass without data (or one second
// passes after the kill).
void CollectOutput(CollectedStream streams[2], int64_t deadline, RunState* run) {
    constexpr int DRAIN_SLICE_MS = 100;
    constexpr int64_t DRAIN_LIMIT_MS = 1000;
    int64_t drainEnd = 0;
    while (streams[0].fd >= 0 || streams[1].fd >= 0) {
        // A descendant that keeps writing does not hold the caller past the
        // drain limit once the killed child itself is gone.
        if (run->timedOut && WholeMonotonicMs() >= drainEnd && Reaped(run)) break;
        pollfd fds[2];
        CollectedStream* owners[2];
        nfds_t n = 0;
        for (int i = 0; i < 2; i++) {
            if (streams[i].fd < 0) continue;
            fds[n] = {streams[i].fd, POLLIN, 0};
            owners[n++] = &streams[i];
        }
        int timeout = -1;
        if (run->timedOut) {
            timeout = DRAIN_SLICE_MS;
        } else if (deadline > 0) {
            const int64_t left = deadline - WholeMonotonicMs();
            timeout = left < 0 ? 0 : (left > INT_MAX ? INT_MAX : int(left));
        }
        const int ready = poll(fds, n, timeout);
        if (ready < 0) {
            if (errno == EINTR) continue;
            break;
        }
        if (ready == 0) {
            if (run->timedOut) {
                if (Reaped(run)) break;
            } else if (deadline > 0 && WholeMonotonicMs() >= deadline) {
                kill(run->pid, SIGKILL);
                run->timedOut = true;
                drainEnd = WholeMonotonicMs() + DRAIN_LIMIT_MS;
            }
            continue;
        }
        for (nfds_t i = 0; i < n; i++) {
            if (!(fds[i].revents & (POLLIN | POLLHUP | POLLERR | POLLNVAL))) continue;
            if (!ReadInto(owners[i])) CloseIfOpen(&owners[i]->fd);
        }
    }
}

// Os.RunEx and Os.RunExTimeout: the program with its output and error
// collected and standard input shared with this process; limit < 1: none.
Value RunToEnd(Value program, int64_t limitMs, Value list, bool withTimeout) {
    if (!IsString(program) || HoldsNul(program)) return NilValue();
    char** argv = BuildArgv(StringBytes(AsCell(program)), list);
    if (!argv) return NilValue();
    int out[2] = {-1, -1}, err[2] = {-1, -1}, reason[2] = {-1, -1};
    if (!OpenPipe(out) || !OpenPipe(err) || !OpenPipe(reason)) {
        ClosePipePair(out);
        ClosePipePair(err);
        ClosePipePair(reason);
        FreeArgv(argv);
        return NilValue();
    }
    int targets[3] = {-1, out[1], err[1]};
    const pid_t pid = ForkChild(argv, targets, reason[1]);
    CloseIfOpen(&out[1]);
    CloseIfOpen(&err[1]);
    CloseIfOpen(&reason[1]);
    if (pid < 0) {
        FreeArgv(argv);
        ClosePipePair(out);
        ClosePipePair(err);
        ClosePipePair(reason);
        return NilValue();
    }
    // The reason pipe ends at the exec: empty when the program started, the
    // errno value when it could not (the child then ends with 127).
    const int execError = ReadExecFailure(reason[0]);
    CloseIfOpen(&reason[0]);
    int64_t deadline = 0;
    if (limitMs >= 1) {
        const int64_t now = WholeMonotonicMs();
        deadline = limitMs > INT64_MAX - now ? INT64_MAX : now + limitMs;
    }
    CollectedStream streams[2] = {{out[0], {}}, {err[0], {}}};
    InitStringBuilder(&streams[0].text, 256);
    InitStringBuilder(&streams[1].text, 256);
    if (execError != 0) {
        // Without it a missing program, a directory and a too long argument
        // list would all look alike: exit 127 and nothing said.
        char text[512];
        const int n =
            std::snprintf(text, sizeof text, "%s: %s\n", argv[0], std::strerror(execError));
        if (n > 0)
            AppendBuilderBytes(&streams[1].text, text,
                               uint64_t(n) < sizeof text ? uint64_t(n) : sizeof text - 1);
    }
    FreeArgv(argv);
    RunState run = {pid, false, false, 0};
    CollectOutput(streams, deadline, &run);
    CloseIfOpen(&streams[0].fd);
    CloseIfOpen(&streams[1].fd);
    if (!run.reaped) {
        while (waitpid(pid, &run.status, 0) < 0) {
            if (errno != EINTR) {
                run.status = 0;
                break;
            }
        }
    }
    Value record = NewObject();
    SetInt(record, "Exit", run.timedOut ? 124 : DecodeExitStatus(run.status));
    SetMemberByHash(record, HashName("Stdout"), FinishStringBuilder(&streams[0].text));
    SetMemberByHash(record, HashName("Stderr"), FinishStringBuilder(&streams[1].text));
    if (withTimeout) SetBool(record, "TimedOut", run.timedOut);
    return record;
}

// One write that never raises SIGPIPE: the signal is blocked around it and a
// SIGPIPE it caused is taken off the pending set, so writing to a pipe whose
// reader is gone gives -1 even where the host has not ignored the signal.
ssize_t WriteWithoutSigpipe(int fd, const void* data, size_t n) {
    sigset_t pipeOnly, previous;
    sigemptyset(&pipeOnly);
    sigaddset(&pipeOnly, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &pipeOnly, &previous);
    const ssize_t written = write(fd, data, n);
    const int saved = errno;
    if (written < 0 && saved == EPIPE && !sigismember(&previous, SIGPIPE)) {
        sigset_t pending;
        sigpending(&pending);
        if (sigismember(&pending, SIGPIPE)) {
            const timespec none = {0, 0};
            sigtimedwait(&pipeOnly, nullptr, &none);
        }
    }
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    errno = saved;
    return written;
}

}  // namespace

int DecodeExitStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) {
        const int n = WTERMSIG(status);
        if (n >= 1 && n <= 126) return -n;
    }
    return 0;
}

bool IsRecordedChild(int pid) {
    for (int i = 0; i < g_children.count; i++)
        if (g_children.pids[i] == pid) return true;
    return false;
}

int RecordedChildCount() { return g_children.count; }

Value OsSpawn(Value* args, int count) {
    if (!IsString(args[0]) || HoldsNul(args[0])) return NilValue();
    char** argv = BuildArgv(StringBytes(AsCell(args[0])), count > 1 ? args[1] : VALUE_NONE);
    if (!argv) return NilValue();
    int in[2] = {-1, -1}, out[2] = {-1, -1}, err[2] = {-1, -1};
    if (!OpenPipe(in) || !OpenPipe(out) || !OpenPipe(err)) {
        ClosePipePair(in);
        ClosePipePair(out);
        ClosePipePair(err);
        FreeArgv(argv);
        return NilValue();
    }
    int targets[3] = {in[0], out[1], err[1]};
    const pid_t pid = ForkChild(argv, targets);
    CloseIfOpen(&in[0]);
    CloseIfOpen(&out[1]);
    CloseIfOpen(&err[1]);
    FreeArgv(argv);
    if (pid < 0) {
        ClosePipePair(in);
        ClosePipePair(out);
        ClosePipePair(err);
        return NilValue();
    }
    RecordChild(pid);
    RecordPipeEnd(in[1]);
    RecordPipeEnd(out[0]);
    RecordPipeEnd(err[0]);
    // The input end too: a child that does not read would otherwise hold a
    // large Os.WritePipe in write(), and with it every fiber and timer.
    SetNonBlocking(in[1]);
    SetNonBlocking(out[0]);
    SetNonBlocking(err[0]);
    Value record = NewObject();
    SetInt(record, "Pid", pid);
    SetInt(record, "Stdin", in[1]);
    SetInt(record, "Stdout", out[0]);
    SetInt(record, "Stderr", err[0]);
    return record;
}

Value OsRunEx(Value* args, int count) {
    return RunToEnd(args[0], 0, count > 1 ? args[1] : VALUE_NONE, false);
}

Value OsRunExTimeout(Value* args, int count) {
    return RunToEnd(args[0], ValueToInt(args[1]), count > 2 ? args[2] : VALUE_NONE, true);
}

Value OsWait(Value* args, int) {
    pid_t pid;
    if (!ProcessIdOf(args[0], &pid)) return NilValue();
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
        if (errno != EINTR) return NilValue();
    }
    ForgetChild(pid);
    return MakeInt(DecodeExitStatus(status));
}

Value OsTryWait(Value* args, int) {
    pid_t pid;
    if (!ProcessIdOf(args[0], &pid)) return WaitRecord(false, 0);
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0) return WaitRecord(true, 0);
    ForgetChild(pid);
    return WaitRecord(false, r > 0 ? DecodeExitStatus(status) : 0);
}

Value OsWaitTimeout(Value* args, int) {
    pid_t pid;
    if (!ProcessIdOf(args[0], &pid)) return TimedWaitRecord(false, 0, false);
    const int64_t limit = ValueToInt(args[1]);
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == 0 && limit >= 1) {
        const int64_t start = WholeMonotonicMs();
        const int64_t end = limit > INT64_MAX - start ? INT64_MAX : start + limit;
        while (r == 0 && WholeMonotonicMs() < end) {
            SleepMs(1);
            r = waitpid(pid, &status, WNOHANG);
        }
        if (r == 0) return TimedWaitRecord(true, 0, true);
    }
    if (r == 0) return TimedWaitRecord(true, 0, false);
    ForgetChild(pid);
    return TimedWaitRecord(false, r > 0 ? DecodeExitStatus(status) : 0, false);
}

Value OsKillChild(Value* args, int) {
    pid_t pid;
    int sig;
    if (!ProcessIdOf(args[0], &pid) || !SignalOf(args[1], &sig) || !IsRecordedChild(pid))
        return VALUE_FALSE;
    return MakeBool(kill(pid, sig) == 0);
}

Value OsIsAlive(Value* args, int) {
    pid_t pid;
    if (!ProcessIdOf(args[0], &pid)) return VALUE_FALSE;
    return MakeBool(kill(pid, 0) == 0);
}

Value OsExec(Value* args, int count) {
    if (!IsString(args[0]) || HoldsNul(args[0])) return NilValue();
    char** argv = BuildArgv(StringBytes(AsCell(args[0])), count > 1 ? args[1] : VALUE_NONE);
    if (!argv) return NilValue();
    // What the script printed so far belongs to this process, not the new image.
    std::fflush(nullptr);
    execvp(argv[0], argv);
    FreeArgv(argv);
    return NilValue();
}

Value OsReadPipe(Value* args, int) {
    const int slot = PipeEndSlotOf(args[0]);
    if (slot < 0) return NilValue();
    const int fd = g_pipeEnds[slot];
    char piece[4095];
    const ssize_t got = read(fd, piece, sizeof piece);
    if (got <= 0) return NilValue();
    return NewStringLazyHash(piece, uint32_t(got));
}

Value OsWritePipe(Value* args, int) {
    const int slot = PipeEndSlotOf(args[0]);
    if (slot < 0 || !IsString(args[1])) return MakeInt(-1);
    const int fd = g_pipeEnds[slot];
    const Cell* text = AsCell(args[1]);
    const ssize_t written = WriteWithoutSigpipe(fd, StringBytes(text), StringLength(text));
    // A full pipe takes nothing now: 0 bytes, to be tried again later.
    if (written < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return MakeInt(0);
    return MakeInt(written < 0 ? -1 : int64_t(written));
}

Value OsClosePipe(Value* args, int) {
    const int slot = PipeEndSlotOf(args[0]);
    if (slot < 0) return VALUE_FALSE;
    const int fd = g_pipeEnds[slot];
    g_pipeEnds[slot] = g_pipeEnds[--g_pipeEndCount];
    return MakeBool(close(fd) == 0);
}

}  // namespace pelkor
