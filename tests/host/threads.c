/* The VM from more than one thread, through the public header: a second
 * thread that enters while a call runs is refused, and interrupts from a
 * watchdog thread always end the call they are meant for. */
#include <pthread.h>
#include <stdatomic.h>
#include <stdio.h>
#include <string.h>

#include "host_check.h"
#include "pelkor.h"
#include "thread_harness.h"

static const char* kSource =
    "fn Add(a, b) { return a + b; }\n"
    "fn Spin() { Probe.Started(); var n = 0; while (true) { n = n + 1; } return n; }\n"
    "fn LoopInFinally() {\n"
    "  try { Probe.Started(); while (true) { } }\n"
    "  finally { var i = 0; while (true) { i = i + 1; } }\n"
    "}\n"
    "fn RelayAndCount() { Relay.Other(); var i = 0; while (i < 100) { i = i + 1; } return i; }\n";

/* A stand-in for a hung test: interrupts again after a long wait and counts
 * how often that was needed (it must never be). */
static atomic_int rescues;
static atomic_int rescueArmed;
static void* Rescue(void* ctx) {
    for (int i = 0; i < 3000 && atomic_load(&rescueArmed); i++) Pause(1);
    if (atomic_load(&rescueArmed)) {
        atomic_fetch_add(&rescues, 1);
        PelkorInterrupt(ctx);
        Pause(100);
        PelkorInterrupt(ctx);
    }
    return NULL;
}

/* Runs function on this thread with a rescue armed; the call's result. */
static int GuardedCall(PelkorContext* ctx, const char* function) {
    pthread_t rescue;
    atomic_store(&rescueArmed, 1);
    pthread_create(&rescue, NULL, Rescue, ctx);
    struct CallJob job = {.ctx = ctx, .function = function};
    RunCall(&job);
    atomic_store(&rescueArmed, 0);
    pthread_join(rescue, NULL);
    return job.rc;
}

static void* InterruptWhenStarted(void* ctx) {
    WaitStarted();
    Pause(20);
    PelkorInterrupt(ctx);
    return NULL;
}

/* Relay.Other(): interrupts context a, then calls into context b from inside
 * a's call, keeping the inner call's result code. */
static PelkorContext* relayFrom;
static PelkorContext* relayTo;
static int relayCode = 99;
static PelkorValue RelayOther(PelkorValue* args, int count) {
    (void)args;
    (void)count;
    PelkorValue in[2] = {PelkorInt(1), PelkorInt(2)}, r = 0;
    PelkorInterrupt(relayFrom);
    relayCode = PelkorCall(relayTo, "Add", in, 2, &r, NULL, 0);
    PelkorReleaseValue(r);
    return 0;
}
static const HostFunctionEntry kRelay[] = {{"Other", RelayOther, PELKOR_TYPE_ANY, {0}, 0, 0, 0}};

/* Interrupts one context without pause until told to stop. */
static atomic_int hammering;
static void* InterruptWithoutPause(void* ctx) {
    while (atomic_load(&hammering)) PelkorInterrupt(ctx);
    return NULL;
}

int main(void) {
    PelkorContext *a = NULL, *b = NULL, *none = NULL;
    PelkorValue args[2] = {PelkorInt(40), PelkorInt(2)}, r = 0;
    char error[128];
    CHECK(InitProbeVm() == PELKOR_OK);
    CHECK(PelkorRegisterModule("Relay", kRelay, 1) == PELKOR_OK);
    CHECK((a = NewLoadedContext(kSource, "threads.pk")) != NULL);
    CHECK((b = NewLoadedContext(kSource, "threads.pk")) != NULL);

    /* While a call of context a runs on one thread, another thread is refused
     * everywhere, also for a different context. */
    ResetStarted();
    struct CallJob spin;
    CHECK(StartCall(&spin, a, "Spin") == 0);
    CHECK(WaitStarted());
    CHECK(PelkorCall(b, "Add", args, 2, &r, error, sizeof error) == PELKOR_ERR_CONTEXT_BUSY);
    CHECK(PelkorIsNil(r));
    CHECK(PelkorCall(a, "Add", args, 2, &r, error, sizeof error) == PELKOR_ERR_CONTEXT_BUSY);
    CHECK(PelkorLoadSourceText(b, "fn More() { }", "more.pk") == PELKOR_ERR_CONTEXT_BUSY);
    CHECK(PelkorCreateContext(NULL, &none) == PELKOR_ERR_CONTEXT_BUSY && none == NULL);
    CHECK(PelkorDestroyContext(b) == PELKOR_ERR_CONTEXT_BUSY);
    CHECK(PelkorRunFile("missing.pk") == PELKOR_ERR_CONTEXT_BUSY);
    CHECK(PelkorPump(NULL, 1) == 0);
    CHECK(PelkorHasFunction(b, "Add") == 0);
    CHECK(PelkorInitVM(NULL) == PELKOR_ERR_CONTEXT_BUSY);
    PelkorShutdownVM(0); /* refused: does nothing */
    /* Only the interrupt may run beside the call, and it ends it. */
    PelkorInterrupt(a);
    JoinCall(&spin);
    CHECK(spin.rc == PELKOR_ERR_INTERRUPTED);
    CHECK(strncmp(spin.error, "27: ", 4) == 0);
    /* Once the call is over, any thread may enter again. */
    CHECK(PelkorCall(b, "Add", args, 2, &r, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorAsInt(r) == 42);
    CHECK(PelkorHasFunction(b, "Add") == 1);

    /* An interrupt that arrives before a call starts is not lost: it stops
     * the next call, and only that one. */
    atomic_store(&rescues, 0);
    PelkorInterrupt(a);
    CHECK(GuardedCall(a, "Spin") == PELKOR_ERR_INTERRUPTED);
    CHECK(PelkorCall(a, "Add", args, 2, &r, error, sizeof error) == PELKOR_OK);
    /* Nor is one that arrives after the call's last safe point. */
    PelkorInterrupt(a);
    CHECK(PelkorCall(a, "Add", args, 2, &r, error, sizeof error) == PELKOR_ERR_INTERRUPTED);
    CHECK(PelkorCall(a, "Add", args, 2, &r, error, sizeof error) == PELKOR_OK);

    /* One interrupt ends a loop inside a finally body. */
    ResetStarted();
    pthread_t watchdog;
    CHECK(pthread_create(&watchdog, NULL, InterruptWhenStarted, a) == 0);
    CHECK(GuardedCall(a, "LoopInFinally") == PELKOR_ERR_INTERRUPTED);
    pthread_join(watchdog, NULL);
    CHECK(atomic_load(&rescues) == 0);
    CHECK(PelkorCall(a, "Add", args, 2, &r, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorAsInt(r) == 42);

    /* Interrupted from inside its own call, context a's call stops, but the
     * call into b made there runs to its end first. */
    relayFrom = a;
    relayTo = b;
    CHECK(PelkorCall(a, "RelayAndCount", NULL, 0, &r, error, sizeof error) ==
          PELKOR_ERR_INTERRUPTED);
    CHECK(relayCode == PELKOR_OK);
    CHECK(PelkorCall(a, "Add", args, 2, &r, error, sizeof error) == PELKOR_OK);

    /* An interrupt of one context never stops a call of another, however
     * close it comes to the host fiber's switch from the one to the other.
     * The calls of the interrupted context end by it (nearly all do, as it
     * is renewed at once); those of the other never do. */
    int strays = 0, stopped = 0, other = 0;
    pthread_t hammer;
    atomic_store(&hammering, 1);
    CHECK(pthread_create(&hammer, NULL, InterruptWithoutPause, a) == 0);
    for (int i = 0; i < 100000; i++) {
        int rc = PelkorCall(a, "Add", args, 2, &r, error, sizeof error);
        if (rc == PELKOR_ERR_INTERRUPTED) {
            stopped++;
        } else if (rc != PELKOR_OK) {
            other++;
        }
        if (PelkorCall(b, "Add", args, 2, &r, error, sizeof error) != PELKOR_OK) strays++;
    }
    atomic_store(&hammering, 0);
    pthread_join(hammer, NULL);
    CHECK(strays == 0);
    CHECK(other == 0);
    CHECK(stopped > 0);
    /* The last interrupt stops at most the next call of its context. */
    int rc = PelkorCall(a, "Add", args, 2, &r, error, sizeof error);
    CHECK(rc == PELKOR_OK || rc == PELKOR_ERR_INTERRUPTED);
    CHECK(PelkorCall(a, "Add", args, 2, &r, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorAsInt(r) == 42);
    if (strays) fprintf(stderr, "%d call(s) of the other context stopped\n", strays);

    PelkorShutdownVM(0);
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("thread checks passed\n");
    return 0;
}
