/* What the hosts that drive the VM from two threads share: a Probe module
 * whose Started() tells the host that a script call is under way, the VM set
 * up with it, and a script call run on a thread of its own. */
#ifndef PELKOR_TESTS_THREAD_HARNESS_H
#define PELKOR_TESTS_THREAD_HARNESS_H

#include <pthread.h>

#include "pelkor.h"

/* Initialises the VM and registers Probe; PELKOR_OK or the failing code. */
int InitProbeVm(void);
/* A new context with source loaded under name; NULL (and a message) on failure. */
PelkorContext* NewLoadedContext(const char* source, const char* name);

void Pause(long ms);
/* Forgets an earlier Probe.Started(). */
void ResetStarted(void);
/* Waits at most five seconds for Probe.Started(); whether it was called. */
int WaitStarted(void);

/* One call of a script function without arguments. */
struct CallJob {
    PelkorContext* ctx;
    const char* function;
    int rc;
    char error[128];
    pthread_t thread;
};
/* Makes the call on the calling thread (job is a struct CallJob). */
void* RunCall(void* job);
/* Makes the call on a new thread; 0 when the thread started. */
int StartCall(struct CallJob* job, PelkorContext* ctx, const char* function);
void JoinCall(struct CallJob* job);

#endif
