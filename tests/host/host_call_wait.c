/* Host calls whose callee is left waiting for I/O, which only a scheduled
 * fiber could wait out: each call ends incomplete, the wait is dropped with
 * it, and the calls after it run as before. */
#include <stdlib.h>
#include <unistd.h>

#include "host_check.h"
#include "pelkor.h"

static const char* kSource =
    "global s = nil;\n"
    "fn Open(path) { s = Stream.Open(path, \"a\"); return s != nil; }\n"
    "fn Wait() { return Stream.WaitReadable(s); }\n"
    "fn Churn() {\n"
    "    let a = [];\n"
    "    for (var i = 0; i < 2000; i++) Array.Append(a, \"x\" + i);\n"
    "    return len(a);\n"
    "}\n";

int main(void) {
    char path[] = "/tmp/pelkor-host-wait-XXXXXX";
    const int fd = mkstemp(path);
    CHECK(fd >= 0);
    if (fd >= 0) close(fd);
    PelkorContext* ctx = NULL;
    char error[160];
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &ctx) == PELKOR_OK);
    CHECK(PelkorLoadSourceText(ctx, kSource, "wait.pk") == PELKOR_OK);
    PelkorValue arg = PelkorString(path), result = 0;
    CHECK(PelkorCall(ctx, "Open", &arg, 1, &result, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorIsBool(result) && PelkorAsBool(result));
    PelkorReleaseValue(result);
    PelkorReleaseValue(arg);
    for (int round = 0; round < 3; round++) {
        result = 0;
        CHECK(PelkorCall(ctx, "Wait", NULL, 0, &result, error, sizeof error) ==
              PELKOR_ERR_INCOMPLETE);
        PelkorReleaseValue(result);
        result = 0;
        CHECK(PelkorCall(ctx, "Churn", NULL, 0, &result, error, sizeof error) == PELKOR_OK);
        CHECK(PelkorIsInt(result) && PelkorAsInt(result) == 2000);
        PelkorReleaseValue(result);
    }
    CHECK(PelkorDestroyContext(ctx) == PELKOR_OK);
    PelkorShutdownVM(0);
    unlink(path);
    return failures;
}
