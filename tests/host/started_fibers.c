/* Host calls whose function starts a detached fiber with Fiber.Run: the
 * call goes on past the start and returns its function's result; the
 * started fiber runs on the next pumps, not inside the call.  A call that
 * sleeps is still one that cannot finish. */
#include "host_check.h"
#include "pelkor.h"

static const char* kSource =
    "global n = 0;\n"
    "fn Start() { let id = Fiber.Run(fn() { n = n + 10; }); return id > 0 ? 7 : 8; }\n"
    "fn Inner() { Fiber.Run(fn() { n = n + 100; }); return 2; }\n"
    "fn Outer() { let a = Inner(); Fiber.Run(fn() { n = n + 1000; }); return a + n; }\n"
    "fn Nap() { Fiber.Sleep(5); return 1; }\n"
    "fn N() { return n; }\n";

static PelkorContext* ctx = NULL;

static long long Call(const char* name, int want) {
    char error[160];
    PelkorValue result = 0;
    const int rc = PelkorCall(ctx, name, NULL, 0, &result, error, sizeof error);
    if (rc != want) fprintf(stderr, "%s: %d (%s), expected %d\n", name, rc, error, want);
    CHECK(rc == want);
    const long long v = PelkorAsInt(result);
    PelkorReleaseValue(result);
    return v;
}

static void PumpAll(void) {
    for (int i = 0; i < 100 && PelkorHasWork(ctx); i++) PelkorPump(ctx, 10);
}

int main(void) {
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &ctx) == PELKOR_OK);
    CHECK(PelkorLoadSourceText(ctx, kSource, "started.pk") == PELKOR_OK);

    CHECK(Call("Start", PELKOR_OK) == 7);
    CHECK(Call("N", PELKOR_OK) == 0); /* not run inside the call */
    CHECK(PelkorHasWork(ctx) == 1);
    PumpAll();
    CHECK(Call("N", PELKOR_OK) == 10);

    /* Started one call down, and again after it: the result is computed
     * before either fiber ran. */
    CHECK(Call("Outer", PELKOR_OK) == 2 + 10);
    PumpAll();
    CHECK(Call("N", PELKOR_OK) == 1110);

    /* Through a held function as well. */
    PelkorValue start = PelkorGetFunction(ctx, "Start"), result = 0;
    CHECK(PelkorCallValue(ctx, start, NULL, 0, &result, NULL, 0) == PELKOR_OK);
    CHECK(PelkorAsInt(result) == 7);
    PelkorReleaseValue(result);
    PelkorReleaseValue(start);
    PumpAll();
    CHECK(Call("N", PELKOR_OK) == 1120);

    /* A sleep waits for time that no pump inside the call could give it. */
    Call("Nap", PELKOR_ERR_INCOMPLETE);
    CHECK(Call("N", PELKOR_OK) == 1120);

    CHECK(PelkorDestroyContext(ctx) == PELKOR_OK);
    PelkorShutdownVM(0);
    return failures;
}
