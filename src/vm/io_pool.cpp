// The I/O worker pool: the workers and their job ring, the VM side's
// completion ring and wake pipe, the inline fallback, and the stop that joins
// the workers and finishes what they left behind.
#include "vm/io_pool.h"

#include <fcntl.h>
#include <pthread.h>
#include <unistd.h>

#include <atomic>

#include "core/log.h"
#include "vm/reactor.h"
#include "vm/signals.h"

namespace pelkor {

namespace {

// Carries blocking work from the VM thread to worker threads and brings the results back.
// SubmitIoJob queues a job; IoWorkerMain takes it, runs its work function with no lock held,
// stores the result in the completion ring and writes a byte to the wake pipe. DrainIoCompletions
// later runs the finish function on the VM thread and resumes the fiber. With no worker running or
// the job ring full, SubmitIoJob does all of this inline. The job counts and the finish status
// belong to the VM thread and have no lock.
struct IoPoolVm;

struct IoJob {
    IoWorkFn work;
    IoFinishFn finish;
    void* arg;
    int32_t fiberId;
    IoPoolVm* poolSide;
};

struct IoCompletion {
    IoFinishFn finish;
    void* result;
    int32_t fiberId;
};

struct IoPoolVm {
    IoCompletion ring[IO_JOB_RING];
    uint32_t head;
    uint32_t tail;
    // Changed under completionLock while workers run, but atomic so that DrainIoCompletions can
    // look for work without taking the lock.
    std::atomic<uint32_t> count;
    // Jobs queued, running or waiting for delivery. Inline jobs are not counted here.
    uint32_t outstandingJobs;
    uint64_t inlineJobs;
    int wakeReadFd;
    int wakeWriteFd;
};

struct IoPool {
    pthread_t threads[IO_POOL_MAX_THREADS];
    IoJob jobs[IO_JOB_RING];
    uint32_t head, tail, queued;
    pthread_mutex_t jobLock;
    pthread_cond_t jobCond;
    pthread_mutex_t completionLock;
    pthread_cond_t completionCond;
    std::atomic<int> stop;
    int running;
    // Keeps its value after StopIoPool, unlike running, so GetIoWorkerCount still reports the last
    // start.
    int started;
};

IoPool g_pool = {};
// The descriptors start at -1 because 0 would pass for an open one.
IoPoolVm g_side = {{}, 0, 0, {0}, 0, 0, -1, -1};
// Outstanding jobs by fiber id (VM thread only), so that a fiber's end can
// tell whether a completion may still come for it.  At most 256 queued, 16
// running and 256 waiting completions exist at once.
struct JobsOfFiber {
    int32_t fiberId;
    uint32_t count;  // 0: free entry
};
// 256 + 256 + 16 = 528 entries: enough even when each of those jobs belongs to a different fiber.
constexpr int JOB_OWNER_ENTRIES = 2 * IO_JOB_RING + IO_POOL_MAX_THREADS;
JobsOfFiber g_jobsByFiber[JOB_OWNER_ENTRIES];

JobsOfFiber* FindJobsOf(int32_t fiberId) {
    // A freed entry keeps its old fiber id, so the count has to be tested along with the id.
    for (JobsOfFiber& e : g_jobsByFiber)
        if (e.count > 0 && e.fiberId == fiberId) return &e;
    return nullptr;
}

void CountJobOf(int32_t fiberId) {
    if (JobsOfFiber* e = FindJobsOf(fiberId)) {
        e->count++;
        return;
    }
    for (JobsOfFiber& e : g_jobsByFiber) {
        if (e.count == 0) {
            e = {fiberId, 1};
            return;
        }
    }
}

void ClearJobOwners() {
    for (JobsOfFiber& e : g_jobsByFiber) e = {};
}

void OpenWakePipe(IoPoolVm* side) {
    int fds[2];
    if (pipe(fds) != 0) {
        // Without a pipe the pool still works: the -1 makes workers skip the write and the drain
        // skip the read.
        side->wakeReadFd = side->wakeWriteFd = -1;
        return;
    }
    for (int fd : fds) {
        // Non-blocking on both ends: the drain reads until the pipe is empty and would otherwise
        // hang there, and a worker facing a full pipe drops its byte, which is harmless because
        // unread bytes already make the pipe readable.
        fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
        fcntl(fd, F_SETFD, FD_CLOEXEC);
    }
    side->wakeReadFd = fds[0];
    side->wakeWriteFd = fds[1];
}

thread_local bool t_ioWorker = false;
// What the finish function running now set with SetJobFinishStatus.
uint8_t g_finishStatus = IO_OK;

// Runs a finish function; its value and the status it set.
Value RunFinish(IoFinishFn finish, void* result, uint8_t* status) {
    // Reset before and after the call, so one job's status cannot carry over to the next.
    g_finishStatus = IO_OK;
    Value v = finish ? finish(result) : VALUE_NONE;
    *status = g_finishStatus;
    g_finishStatus = IO_OK;
    return v;
}

void CloseWakePipe(IoPoolVm* side) {
    if (side->wakeReadFd >= 0) close(side->wakeReadFd);
    if (side->wakeWriteFd >= 0) close(side->wakeWriteFd);
    side->wakeReadFd = side->wakeWriteFd = -1;
}

void* IoWorkerMain(void*) {
    t_ioWorker = true;
    // The handled signals go to the VM thread only, so that an arrival can
    // never interleave with the VM thread's read and clear of the pending mask.
    BlockHandledSignals(nullptr);
    for (;;) {
        pthread_mutex_lock(&g_pool.jobLock);
        // A worker leaves only when stop is set and the ring is empty, so jobs queued before the
        // stop still run.
        while (g_pool.queued == 0 && !g_pool.stop.load())
            pthread_cond_wait(&g_pool.jobCond, &g_pool.jobLock);
        if (g_pool.queued == 0) {
            pthread_mutex_unlock(&g_pool.jobLock);
            return nullptr;
        }
        // Copied out under the lock, since a submission may reuse the slot once the lock is
        // released.
        IoJob job = g_pool.jobs[g_pool.head];
        g_pool.head = (g_pool.head + 1) % IO_JOB_RING;
        g_pool.queued--;
        pthread_mutex_unlock(&g_pool.jobLock);

        void* result = nullptr;
        if (job.work) job.work(job.arg, &result);

        IoPoolVm* side = job.poolSide;
        pthread_mutex_lock(&g_pool.completionLock);
        // With 256 completions waiting, the worker holds its result back until TakeCompletion
        // frees a slot or the pool stops.
        while (side->count.load() >= uint32_t(IO_JOB_RING) && !g_pool.stop.load())
            pthread_cond_wait(&g_pool.completionCond, &g_pool.completionLock);
        const bool stored = side->count.load() < uint32_t(IO_JOB_RING);
        if (stored) {
            side->ring[side->tail] = {job.finish, result, job.fiberId};
            side->tail = (side->tail + 1) % IO_JOB_RING;
            side->count.fetch_add(1);
        }
        pthread_mutex_unlock(&g_pool.completionLock);
        // Written after the completion is stored, so whoever the byte wakes finds the completion
        // in the ring.
        if (stored && side->wakeWriteFd >= 0) {
            const char one = 1;
            ssize_t ignored = write(side->wakeWriteFd, &one, 1);
            (void)ignored;
        }
    }
}

void ForgetJobOf(int32_t fiberId) {
    if (JobsOfFiber* e = FindJobsOf(fiberId)) e->count--;
}

// One completion taken off the ring, finished on the VM thread.
void DeliverCompletion(const IoCompletion& c) {
    uint8_t status;
    Value v = RunFinish(c.finish, c.result, &status);
    // The fiber needs a real value to resume with, so VALUE_NONE becomes nil.
    ResumeFiberWithValue(c.fiberId, v != VALUE_NONE ? v : NilValue(), status);
    // The count is unsigned; the test for zero keeps it from wrapping around.
    if (uint32_t* pending = GetPendingIoCount(); pending && *pending > 0) (*pending)--;
    if (g_side.outstandingJobs > 0) g_side.outstandingJobs--;
    ForgetJobOf(c.fiberId);
}

// Takes a single completion per locking, so the finish function runs with the lock released and
// workers can go on storing. The signal lets one worker waiting on a full ring continue.
bool TakeCompletion(IoCompletion* out) {
    pthread_mutex_lock(&g_pool.completionLock);
    if (g_side.count.load() == 0) {
        pthread_mutex_unlock(&g_pool.completionLock);
        return false;
    }
    *out = g_side.ring[g_side.head];
    g_side.head = (g_side.head + 1) % IO_JOB_RING;
    g_side.count.fetch_sub(1);
    pthread_cond_signal(&g_pool.completionCond);
    pthread_mutex_unlock(&g_pool.completionLock);
    return true;
}

int DefaultWorkers() {
    long c = sysconf(_SC_NPROCESSORS_ONLN);
    if (c > 1024) c = 1024;
    // Also covers a failed sysconf, which returns -1. For example, 6 processors give 3, raised to
    // 4; 64 give 32, which StartIoPool then cuts to 16.
    if (c < 2) c = 1;
    return int(c / 2 > 4 ? c / 2 : 4);
}

}  // namespace

void StartIoPool(uint32_t n) {
    if (g_pool.running > 0) return;
    int want = n == 0 ? DefaultWorkers() : int(n);
    if (want > IO_POOL_MAX_THREADS) want = IO_POOL_MAX_THREADS;
    pthread_mutex_init(&g_pool.jobLock, nullptr);
    pthread_cond_init(&g_pool.jobCond, nullptr);
    pthread_mutex_init(&g_pool.completionLock, nullptr);
    pthread_cond_init(&g_pool.completionCond, nullptr);
    // Opened before any thread is created, because the workers read the write descriptor without a
    // lock.
    OpenWakePipe(&g_side);
    g_pool.stop.store(0);
    g_pool.head = g_pool.tail = g_pool.queued = 0;
    g_side.head = g_side.tail = 0;
    g_side.count.store(0);
    g_side.outstandingJobs = 0;
    ClearJobOwners();
    g_pool.running = 0;
    for (int i = 0; i < want; i++) {
        // A failed creation ends the loop, and the pool runs with the workers it already has.
        if (pthread_create(&g_pool.threads[i], nullptr, IoWorkerMain, nullptr) != 0) break;
        g_pool.running++;
    }
    g_pool.started = g_pool.running;
    // No worker started: everything is undone here because StopIoPool returns at once when running
    // is 0. Jobs then run inline.
    if (g_pool.running == 0) {
        pthread_mutex_destroy(&g_pool.jobLock);
        pthread_cond_destroy(&g_pool.jobCond);
        pthread_mutex_destroy(&g_pool.completionLock);
        pthread_cond_destroy(&g_pool.completionCond);
        CloseWakePipe(&g_side);
    }
}

void StopIoPool() {
    if (g_pool.running == 0) return;
    pthread_mutex_lock(&g_pool.jobLock);
    // Set under jobLock, so that a worker between its test of stop and its wait cannot miss the
    // broadcast.
    g_pool.stop.store(1);
    pthread_cond_broadcast(&g_pool.jobCond);
    pthread_mutex_unlock(&g_pool.jobLock);
    // Taken for the same reason: a worker that saw stop unset holds this lock until it waits, so
    // the broadcast comes after and reaches it.
    pthread_mutex_lock(&g_pool.completionLock);
    pthread_cond_broadcast(&g_pool.completionCond);
    pthread_mutex_unlock(&g_pool.completionLock);
    // The locks and the pipe may go only after the joins, as a worker uses them until it returns.
    for (int i = 0; i < g_pool.running; i++) pthread_join(g_pool.threads[i], nullptr);
    // What the workers left in the ring still owns its job records: finish
    // them here (their fibers, if any still wait, get their values).
    IoCompletion c;
    while (TakeCompletion(&c)) DeliverCompletion(c);
    pthread_mutex_destroy(&g_pool.jobLock);
    pthread_cond_destroy(&g_pool.jobCond);
    pthread_mutex_destroy(&g_pool.completionLock);
    pthread_cond_destroy(&g_pool.completionCond);
    CloseWakePipe(&g_side);
    g_pool.running = 0;
    g_side.outstandingJobs = 0;
    ClearJobOwners();
}

void SubmitIoJob(IoWorkFn work, IoFinishFn finish, void* arg, int32_t fiberId) {
    if (g_pool.running > 0) {
        pthread_mutex_lock(&g_pool.jobLock);
        if (g_pool.queued < uint32_t(IO_JOB_RING)) {
            g_pool.jobs[g_pool.tail] = {work, finish, arg, fiberId, &g_side};
            g_pool.tail = (g_pool.tail + 1) % IO_JOB_RING;
            g_pool.queued++;
            // Both counts are raised only for a queued job and lowered in DeliverCompletion; the
            // inline path below touches neither.
            g_side.outstandingJobs++;
            CountJobOf(fiberId);
            pthread_cond_signal(&g_pool.jobCond);
            pthread_mutex_unlock(&g_pool.jobLock);
            return;
        }
        pthread_mutex_unlock(&g_pool.jobLock);
    }
    // Counts every inline job, but only the first one logs. StartIoPool does not reset the count,
    // so a restart does not bring the warning back.
    if (g_side.inlineJobs++ == 0)
        LogWarning(
            "I/O pool saturated (%d queued): running work on the VM thread. Raise --io-threads "
            "or reduce concurrent async operations.\n",
            IO_JOB_RING);
    void* result = nullptr;
    if (work) work(arg, &result);
    uint8_t status;
    Value v = RunFinish(finish, result, &status);
    ResumeFiberWithValue(fiberId, v != VALUE_NONE ? v : NilValue(), status);
    // The caller raised the pending count before submitting, so the inline path must lower it just
    // as a delivery does.
    if (uint32_t* pending = GetPendingIoCount(); pending && *pending > 0) (*pending)--;
}

int DrainIoCompletions() {
    if (g_pool.running == 0 || g_side.count.load() == 0) return 0;
    // The pipe is emptied before the ring. In the other order, the byte of a completion stored
    // after the last take could be swallowed, leaving that completion with nothing to wake the
    // poll.
    if (g_side.wakeReadFd >= 0) {
        char bytes[64];
        while (read(g_side.wakeReadFd, bytes, sizeof bytes) > 0) {
        }
    }
    int n = 0;
    IoCompletion c;
    while (TakeCompletion(&c)) {
        DeliverCompletion(c);
        n++;
    }
    return n;
}

void SetJobFinishStatus(uint8_t status) { g_finishStatus = status; }

int GetWakePipeFd() { return g_side.wakeReadFd; }
uint32_t GetOutstandingJobCount() { return g_side.outstandingJobs; }
uint32_t GetOutstandingJobsOf(int32_t fiberId) {
    const JobsOfFiber* e = FindJobsOf(fiberId);
    return e ? e->count : 0;
}
uint64_t GetInlineJobCount() { return g_side.inlineJobs; }
int GetIoWorkerCount() { return g_pool.started; }

bool OnIoWorkerThread() { return t_ioWorker; }

}  // namespace pelkor
