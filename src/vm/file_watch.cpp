// File watches over inotify.  Each watch has a descriptor of its own, opened
// non-blocking, which the scheduler's turn polls without waiting; only the
// first event of each read is reported.  A callback runs on the running fiber
// or, between slices, on the host fiber with the policy of its opener, and an
// exception it raises is reported and dropped.
#include "vm/file_watch.h"

#include <poll.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "core/object.h"
#include "core/scope.h"
#include "core/string.h"
#include "vm/fiber.h"
#include "vm/program.h"
#include "vm/reactor.h"
#include "vm/scheduler.h"

namespace pelkor {

namespace {

FileWatchTable g_watches = [] {
    FileWatchTable t{};
    for (FileWatchSlot& s : t.slots) s.fd = s.spareFd = -1;
    return t;
}();

constexpr size_t EVENT_READ_BYTES = 4096;

inline bool OwnedHere(const FileWatchSlot& s) { return s.active && s.owner == g_rt.currentVm; }

const char* EventName(uint32_t mask) {
    if (mask & (IN_MODIFY | IN_CLOSE_WRITE)) return "modify";
    if (mask & (IN_MOVED_TO | IN_CREATE)) return "create";
    if (mask & (IN_MOVED_FROM | IN_DELETE | IN_DELETE_SELF | IN_MOVE_SELF)) return "delete";
    if (mask & IN_ATTRIB) return "attrib";
    if (mask & IN_OPEN) return "open";
    return "unknown";
}

// One read of the watch's descriptor: the record of its first event, or nil.
Value ReadEventRecord(int fd) {
    alignas(inotify_event) char buffer[EVENT_READ_BYTES];
    ssize_t n;
    do {
        n = read(fd, buffer, sizeof buffer);
    } while (n < 0 && errno == EINTR);
    if (n < ssize_t(sizeof(inotify_event))) return NilValue();
    const auto* e = reinterpret_cast<const inotify_event*>(buffer);
    Value record = NewObject();
    if (!IsObject(record)) return NilValue();
    SetMember(record, NewString("event"), NewString(EventName(e->mask)));
    // The name is NUL-padded inside its length; a name past the read is none.
    const bool named = e->len != 0 && sizeof(inotify_event) + e->len <= size_t(n);
    SetMember(record, NewString("name"), named ? NewString(e->name) : EmptyStringValue());
    return record;
}

void CallWatchCallback(FileWatchSlot* s, Value record, int slot) {
    Value callback = s->callback;
    if (!IsCallable(callback)) return;
    // The slot may be closed by the callback itself: hold the callable.
    RetainValue(callback);
    Value args[2] = {record, MakeInt(slot)};
    if (g_rt.currentFiber) {
        ReleaseValue(CallValueSwallowing(callback, args, 2, "file_watch"));
    } else {
        HostCallSave save;
        const FiberPolicy policy = s->policy;
        if (EnterHostFiber(&save, &policy, nullptr, nullptr)) {
            ReleaseValue(CallValueSwallowing(callback, args, 2, "file_watch"));
            LeaveHostFiber(&save);
        }
    }
    ReleaseValue(callback);
}

void ReleaseSlot(FileWatchSlot* s) {
    if (s->fd >= 0) close(s->fd);
    s->fd = -1;
    if (s->spareFd >= 0) close(s->spareFd);
    s->spareFd = -1;
    Value callback = s->callback, path = s->path;
    s->callback = s->path = VALUE_NONE;
    s->active = 0;
    s->owner = nullptr;
    g_watches.activeCount--;
    ReleaseValue(callback);
    ReleaseValue(path);
}

}  // namespace

int OpenFileWatch(const char* path, uint32_t mask, Value callback) {
    int slot = -1;
    for (int i = 0; i < MAX_FILE_WATCHES; i++) {
        if (!g_watches.slots[i].active) {
            slot = i;
            break;
        }
    }
    if (slot < 0) return -1;
    FileWatchSlot* s = &g_watches.slots[slot];
    *s = FileWatchSlot{};
    s->fd = s->spareFd = -1;
    s->active = 1;
    s->owner = g_rt.currentVm;
    s->mask = mask;
    const Fiber* f = g_rt.currentFiber;
    s->policy = f ? f->policy : g_rt.defaultPolicy;
    s->context = f ? f->context : nullptr;
    g_watches.activeCount++;
    const int fd = inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    if (fd < 0 || inotify_add_watch(fd, path, mask) < 0) {
        if (fd >= 0) close(fd);
        CloseFileWatch(slot);
        return -1;
    }
    s->fd = fd;
    RetainValue(callback);
    s->callback = callback;
    s->path = NewString(path);
    return slot;
}

bool CloseFileWatch(int slot) {
    if (slot < 0 || slot >= MAX_FILE_WATCHES || !g_watches.slots[slot].active) return false;
    ReleaseSlot(&g_watches.slots[slot]);
    return true;
}

void PollFileWatches() {
    if (ActiveFileWatchCount() == 0) return;
    pollfd fds[MAX_FILE_WATCHES];
    int slotOf[MAX_FILE_WATCHES];
    int n = 0;
    for (int i = 0; i < MAX_FILE_WATCHES; i++) {
        const FileWatchSlot& s = g_watches.slots[i];
        if (!OwnedHere(s) || s.fd < 0) continue;
        fds[n] = {s.fd, POLLIN, 0};
        slotOf[n++] = i;
    }
    if (n == 0 || poll(fds, nfds_t(n), 0) <= 0) return;
    for (int k = 0; k < n; k++) {
        if (!(fds[k].revents & POLLIN)) continue;
        const int i = slotOf[k];
        FileWatchSlot* s = &g_watches.slots[i];
        // An earlier callback may have closed or replaced this watch.
        if (!OwnedHere(*s) || s->fd != fds[k].fd) continue;
        Value record = ReadEventRecord(s->fd);
        CallWatchCallback(s, record, i);
        ReleaseValue(record);
    }
}

int CloseContextWatches(PelkorContext* context, Scope* scope) {
    int closed = 0;
    for (int i = 0; i < MAX_FILE_WATCHES; i++) {
        FileWatchSlot& s = g_watches.slots[i];
        if (!OwnedHere(s)) continue;
        if (!context || s.context != context) {
            Value callback = s.callback;
            // A bound method belongs where its function does.
            if (IsBoundMethod(callback))
                callback =
                    static_cast<const BoundMethodPair*>(AsCell(callback)->payloadB.p)->callable;
            if (!IsFunctionInScope(callback, scope)) continue;
        }
        ReleaseSlot(&s);
        closed++;
    }
    return closed;
}

void CloseAllFileWatches() {
    for (FileWatchSlot& s : g_watches.slots)
        if (OwnedHere(s)) ReleaseSlot(&s);
}

int ActiveFileWatchCount() {
    if (g_watches.activeCount == 0) return 0;
    int n = 0;
    for (const FileWatchSlot& s : g_watches.slots)
        if (OwnedHere(s)) n++;
    return n;
}

const FileWatchSlot* GetFileWatchSlot(int slot) {
    return slot >= 0 && slot < MAX_FILE_WATCHES ? &g_watches.slots[slot] : nullptr;
}

uint32_t PendingIoAndWatchCount() { return PendingIoCount() + uint32_t(ActiveFileWatchCount()); }

void PumpIoAndWatches(int ms) {
    if (ActiveFileWatchCount() == 0) return PumpIo(ms);
    // Watches are polled by the next turn: a wait is cut short for them.
    if (PendingIoCount() != 0) return PumpIo(ms < 0 || ms > IO_POLL_CAP_MS ? IO_POLL_CAP_MS : ms);
    if (ms == 0) return;
    pollfd fds[MAX_FILE_WATCHES];
    int n = 0;
    for (const FileWatchSlot& s : g_watches.slots)
        if (OwnedHere(s) && s.fd >= 0) fds[n++] = {s.fd, POLLIN, 0};
    poll(fds, nfds_t(n), ms < 0 ? IO_POLL_CAP_MS : ms);
}

void ShutdownIoAndWatches() {
    CloseAllFileWatches();
    ShutdownIoContext();
}

}  // namespace pelkor
