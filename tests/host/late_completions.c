/* I/O that a host call left behind when it returned, completing later: an
 * operation armed for the call's own wait.  It may not reach a later call,
 * which runs on the same host fiber: the later call sees no stray I/O
 * status, and nothing of the earlier call stays pending. */
#include <stdio.h>
#include <unistd.h>

#include "host_check.h"
#include "pelkor.h"

static PelkorContext* ctx = NULL;

/* Lets the scheduler and the I/O poll run while a call is in progress. */
static PelkorValue Pump(PelkorValue* args, int count) {
    (void)args;
    (void)count;
    return PelkorInt(PelkorPump(ctx, 10));
}

static const HostFunctionEntry kHost[] = {{"Pump", Pump, 0, {0}, 0, 0, 0}};

static const char* kSource =
    "global s = nil;\n"
    "fn Open(path) { s = Stream.Open(path, \"r\"); return s != nil; }\n"
    "fn WaitBriefly() { return Stream.WaitReadable(s, 20); }\n"
    "fn WaitLong() { return Stream.WaitReadable(s); }\n"
    "fn Later() { Host.Pump(); Host.Pump(); return Stream.LastError(); }\n";

static long long CallInt(const char* name, int want) {
    char error[160];
    PelkorValue result = 0;
    const int rc = PelkorCall(ctx, name, NULL, 0, &result, error, sizeof error);
    if (rc != want) fprintf(stderr, "%s: %d (%s), expected %d\n", name, rc, error, want);
    CHECK(rc == want);
    const long long v = PelkorAsInt(result);
    PelkorReleaseValue(result);
    return v;
}

int main(void) {
    int fds[2];
    CHECK(pipe(fds) == 0);
    char path[64];
    snprintf(path, sizeof path, "/proc/self/fd/%d", fds[0]);
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    CHECK(PelkorRegisterModule("Host", kHost, 1) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &ctx) == PELKOR_OK);
    CHECK(PelkorLoadSourceText(ctx, kSource, "late.pk") == PELKOR_OK);
    PelkorValue arg = PelkorString(path), result = 0;
    CHECK(PelkorCall(ctx, "Open", &arg, 1, &result, NULL, 0) == PELKOR_OK);
    CHECK(PelkorAsBool(result));
    PelkorReleaseValue(result);
    PelkorReleaseValue(arg);

    /* A wait with a timeout: the call cannot wait, so it ends incomplete and
     * its wait goes with it.  Its timeout, had it stayed armed, would come
     * due inside the later call and set that call's I/O status. */
    CallInt("WaitBriefly", PELKOR_ERR_INCOMPLETE);
    CHECK(PelkorHasWork(NULL) == 0);
    usleep(60 * 1000);
    CHECK(CallInt("Later", PELKOR_OK) == 0);

    /* A wait without a timeout whose data comes after the call returned. */
    CallInt("WaitLong", PELKOR_ERR_INCOMPLETE);
    CHECK(PelkorHasWork(NULL) == 0);
    CHECK(write(fds[1], "a", 1) == 1);
    CHECK(CallInt("Later", PELKOR_OK) == 0);
    CHECK(PelkorHasWork(NULL) == 0);

    CHECK(PelkorDestroyContext(ctx) == PELKOR_OK);
    PelkorShutdownVM(0);
    close(fds[0]);
    close(fds[1]);
    return failures;
}
