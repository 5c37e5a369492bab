// Whole-file reads into fresh storage.  For a large file the cost is in the
// kernel: faulting in and clearing fresh pages, one 4 KiB page at a time,
// and copying from the page cache.  So the storage is offered to the kernel
// for huge pages (one fault per 2 MiB), and a file of many megabytes is read
// in a few slices at once, each thread faulting and copying its own slice, so
// that the clearing and copying run on several cores.  The file is never
// mapped into the storage: a mapped page would show later writes to the file
// and fault once the file is truncated, and a Block must keep the bytes it
// was given.
#include "stdlib/system/file_bulk_read.h"

#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>

namespace pelkor {

namespace {

constexpr uint64_t HUGE_PAGE_BYTES = uint64_t(2) << 20;
// Below this the storage is left as malloc gave it: a few small faults cost
// less than the advice.
constexpr uint64_t HUGE_HINT_MIN_BYTES = uint64_t(4) << 20;
// Each extra reader gets at least this many bytes, so that a thread is only
// started where it saves far more than it costs (tens of microseconds).
constexpr uint64_t SLICE_MIN_BYTES = uint64_t(16) << 20;
constexpr int MAX_READERS = 8;

struct Slice {
    int fd;
    uint8_t* storage;
    uint64_t begin;
    uint64_t end;
    bool ok;  // every byte of [begin, end) was read
};

void ReadSlice(Slice* s) {
    uint64_t at = s->begin;
    while (at < s->end) {
        const uint64_t want = s->end - at;
        // pread takes at most SSIZE_MAX; Linux moves at most about 2 GiB a call.
        const ssize_t n = pread(s->fd, s->storage + at, size_t(want), off_t(at));
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;  // an error, or the file is shorter than it was
        at += uint64_t(n);
    }
    s->ok = at == s->end;
}

void* ReaderMain(void* arg) {
    ReadSlice(static_cast<Slice*>(arg));
    return nullptr;
}

// Asks for huge pages over the 2 MiB-aligned part of the storage; the
// advice is only a hint, and its failure changes nothing.
void AdviseHugePages(uint8_t* storage, uint64_t size) {
#ifdef MADV_HUGEPAGE
    if (size < HUGE_HINT_MIN_BYTES) return;
    const uintptr_t start = uintptr_t(storage);
    const uintptr_t first = (start + HUGE_PAGE_BYTES - 1) & ~uintptr_t(HUGE_PAGE_BYTES - 1);
    const uintptr_t last = (start + size) & ~uintptr_t(HUGE_PAGE_BYTES - 1);
    if (last > first) madvise(reinterpret_cast<void*>(first), last - first, MADV_HUGEPAGE);
#else
    (void)storage;
    (void)size;
#endif
}

// One reader per SLICE_MIN_BYTES, at most MAX_READERS, and at most half the
// processors this thread may run on, so that a read leaves the others room.
int ReaderCount(uint64_t size) {
    uint64_t readers = size / SLICE_MIN_BYTES;
    if (readers > uint64_t(MAX_READERS)) readers = MAX_READERS;
    cpu_set_t usable;
    const int cpus = sched_getaffinity(0, sizeof usable, &usable) == 0 ? CPU_COUNT(&usable) : 1;
    if (readers > uint64_t(cpus / 2)) readers = uint64_t(cpus / 2);
    return readers < 1 ? 1 : int(readers);
}

}  // namespace

bool ReadRegularFileInto(int fd, uint8_t* storage, uint64_t size) {
    AdviseHugePages(storage, size);
    const int readers = ReaderCount(size);
    Slice slices[MAX_READERS];
    pthread_t threads[MAX_READERS];
    bool started[MAX_READERS] = {};
    // Slices meet on huge-page boundaries of the storage, so that no two
    // threads fault in the same page.
    const uintptr_t start = uintptr_t(storage);
    const uint64_t piece = size / uint64_t(readers);
    uint64_t begin = 0;
    for (int i = 0; i < readers; i++) {
        uint64_t end = size;
        if (i < readers - 1) {
            const uintptr_t cut = (start + piece * uint64_t(i + 1) + HUGE_PAGE_BYTES - 1) &
                                  ~uintptr_t(HUGE_PAGE_BYTES - 1);
            end = cut - start < size ? cut - start : size;
        }
        slices[i] = {fd, storage, begin, end, false};
        begin = end;
    }
    // A thread that cannot be started leaves its slice to this one.  The
    // readers start with every signal blocked, as the I/O pool's threads do,
    // so that a signal for the script reaches this thread and its waits.
    if (readers > 1) {
        sigset_t all, previous;
        sigfillset(&all);
        pthread_sigmask(SIG_SETMASK, &all, &previous);
        for (int i = 1; i < readers; i++)
            started[i] = pthread_create(&threads[i], nullptr, ReaderMain, &slices[i]) == 0;
        pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    }
    ReadSlice(&slices[0]);
    bool ok = slices[0].ok;
    for (int i = 1; i < readers; i++) {
        if (started[i])
            pthread_join(threads[i], nullptr);
        else
            ReadSlice(&slices[i]);
        ok = ok && slices[i].ok;
    }
    if (!ok) return false;
    // The file must end where its size said: a file that grew is read again
    // to its end by the caller.
    uint8_t beyond;
    ssize_t n;
    do {
        n = pread(fd, &beyond, 1, off_t(size));
    } while (n < 0 && errno == EINTR);
    return n == 0;
}

}  // namespace pelkor
