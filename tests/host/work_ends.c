/* PelkorHasWork of a context reaches 0 once only fibers that nothing can
 * resume are left (an async call nobody awaits that gave up the VM), so a
 * "pump while there is work" loop ends; work that can still run keeps it 1. */
#include "host_check.h"
#include "pelkor.h"

static const char* kSource =
    "global fired = 0;\n"
    "async fn Later() { return 1; }\n"
    "fn Forget() { Later(); return 0; }\n"
    "fn Timer() { Timers.SetTimeout(20, fn() { fired = 1; }); return 0; }\n"
    "fn Fired() { return fired; }\n";

/* Pumps while the context says it has work; the passes it took, or -1 when
 * it never ended. */
static int PumpWhileWork(PelkorContext* ctx) {
    for (int passes = 0; passes < 200000; passes++) {
        if (!PelkorHasWork(ctx)) return passes;
        PelkorPump(ctx, 16);
    }
    return -1;
}

int main(void) {
    PelkorContext *ctx = NULL, *other = NULL;
    PelkorValue r = 0;
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &ctx) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &other) == PELKOR_OK);
    CHECK(PelkorLoadSourceText(ctx, kSource, "work.pk") == PELKOR_OK);
    CHECK(PelkorLoadSourceText(other, kSource, "work.pk") == PELKOR_OK);

    /* An unawaited async call: the loop ends, as the VM-wide answer does. */
    CHECK(PelkorCall(ctx, "Forget", NULL, 0, &r, NULL, 0) == PELKOR_OK);
    CHECK(PumpWhileWork(ctx) >= 0);
    CHECK(PelkorHasWork(ctx) == 0);
    CHECK(PelkorHasWork(NULL) == 0);

    /* A pending timer of the context is work until it has fired. */
    CHECK(PelkorCall(ctx, "Timer", NULL, 0, &r, NULL, 0) == PELKOR_OK);
    CHECK(PelkorHasWork(ctx) == 1);
    CHECK(PumpWhileWork(ctx) > 0);
    CHECK(PelkorCall(ctx, "Fired", NULL, 0, &r, NULL, 0) == PELKOR_OK);
    CHECK(PelkorAsInt(r) == 1);
    CHECK(PelkorHasWork(ctx) == 0);

    /* Another context's live work is not this one's, nor does it keep this
     * one's dead fibers alive. */
    CHECK(PelkorCall(ctx, "Forget", NULL, 0, &r, NULL, 0) == PELKOR_OK);
    CHECK(PelkorCall(other, "Timer", NULL, 0, &r, NULL, 0) == PELKOR_OK);
    CHECK(PelkorHasWork(other) == 1);
    CHECK(PumpWhileWork(ctx) >= 0);
    CHECK(PelkorHasWork(ctx) == 0);
    CHECK(PelkorHasWork(other) == 1);
    CHECK(PumpWhileWork(other) > 0);
    CHECK(PelkorHasWork(NULL) == 0);
    PelkorShutdownVM(0);
    return failures;
}
