/* The two-thread scaffolding (see thread_harness.h). */
#include "thread_harness.h"

#include <stdatomic.h>
#include <stdio.h>
#include <time.h>

/* One atomic flag links the two threads: a script's Probe.Started() sets it and WaitStarted polls
   it from the host. It stays set until ResetStarted, so without a reset before StartCall the wait
   returns at once on an older call's mark. */
static atomic_int started;

static PelkorValue Started(PelkorValue* args, int count) {
    (void)args;
    (void)count;
    atomic_store(&started, 1);
    return 0;
}

static const HostFunctionEntry kProbe[] = {{"Started", Started, 0, {0}, 0, 0, 0}};

int InitProbeVm(void) {
    int rc = PelkorInitVM(NULL);
    return rc != PELKOR_OK ? rc : PelkorRegisterModule("Probe", kProbe, 1);
}

PelkorContext* NewLoadedContext(const char* source, const char* name) {
    PelkorContext* ctx = NULL;
    int rc = PelkorCreateContext(NULL, &ctx);
    if (rc == PELKOR_OK) rc = PelkorLoadSourceText(ctx, source, name);
    if (rc != PELKOR_OK) {
        fprintf(stderr, "context for %s: error %d\n", name, rc);
        return NULL;
    }
    return ctx;
}

void Pause(long ms) {
    /* 1500 ms becomes 1 s and 500000000 ns, since nanosleep rejects a nanosecond part of a full
       second. */
    struct timespec t = {ms / 1000, (ms % 1000) * 1000000L};
    nanosleep(&t, NULL);
}

void ResetStarted(void) { atomic_store(&started, 0); }

int WaitStarted(void) {
    for (int i = 0; i < 5000 && !atomic_load(&started); i++) Pause(1);
    /* Read again, so a mark set during the last pause still counts. */
    return atomic_load(&started);
}

void* RunCall(void* arg) {
    struct CallJob* job = arg;
    PelkorValue r = 0;
    job->rc = PelkorCall(job->ctx, job->function, NULL, 0, &r, job->error, sizeof job->error);
    PelkorReleaseValue(r);
    return NULL;
}

/* The new thread writes into job, so it must stay alive, and rc and error unread, until JoinCall
   returns. */
int StartCall(struct CallJob* job, PelkorContext* ctx, const char* function) {
    job->ctx = ctx;
    job->function = function;
    job->rc = 0;
    job->error[0] = '\0';
    return pthread_create(&job->thread, NULL, RunCall, job);
}

void JoinCall(struct CallJob* job) { pthread_join(job->thread, NULL); }
