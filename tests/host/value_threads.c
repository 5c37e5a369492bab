/* The value functions from a second thread while a call runs on the first:
 * the ones that allocate or release cells are refused as the calls are (nil,
 * or nothing done), so the heap the running call uses is never touched, and
 * a value the second thread tried to release is still whole afterwards. */
#include <pthread.h>
#include <string.h>

#include "host_check.h"
#include "pelkor.h"
#include "thread_harness.h"

/* The call keeps making and dropping arrays and strings, so a second thread
 * that reached the allocator would race it. */
static const char* kSource =
    "fn Churn() {\n"
    "  Probe.Started();\n"
    "  var keep = [];\n"
    "  while (true) {\n"
    "    var a = [\"some text longer than seven\", [1, 2, 3]];\n"
    "    keep = a;\n"
    "  }\n"
    "  return keep;\n"
    "}\n";

static const char* kKeptText = "a string the main thread holds";

struct Side {
    PelkorValue held; /* owned by the main thread */
    int made;         /* constructors that gave something other than nil */
    int rounds;
};

static void* SideThread(void* arg) {
    struct Side* side = arg;
    for (int i = 0; i < 20000; i++) {
        PelkorValue values[] = {PelkorString("a string longer than the inline bytes"),
                                PelkorStringN("bytes", 5),
                                PelkorArrayNew(4),
                                PelkorObjectNew(),
                                PelkorFloat(1.5),
                                PelkorInt(INT64_MAX)};
        for (size_t k = 0; k < sizeof values / sizeof values[0]; k++) {
            if (!PelkorIsNil(values[k])) side->made++;
        }
        PelkorArrayAppend(values[2], PelkorString("element"));
        PelkorObjectSet(values[3], "key", PelkorInt(1));
        for (size_t k = 0; k < sizeof values / sizeof values[0]; k++) PelkorReleaseValue(values[k]);
        /* Never the owner's: refused, so the main thread's reference stays. */
        PelkorReleaseValue(side->held);
        PelkorRetain(side->held);
        side->rounds++;
    }
    return NULL;
}

int main(void) {
    PelkorContext* ctx = NULL;
    CHECK(InitProbeVm() == PELKOR_OK);
    CHECK((ctx = NewLoadedContext(kSource, "churn.pk")) != NULL);
    struct Side side = {PelkorString(kKeptText), 0, 0};

    struct CallJob call;
    pthread_t other;
    CHECK(StartCall(&call, ctx, "Churn") == 0);
    CHECK(WaitStarted());
    CHECK(pthread_create(&other, NULL, SideThread, &side) == 0);
    pthread_join(other, NULL);
    PelkorInterrupt(ctx);
    JoinCall(&call);
    CHECK(call.rc == PELKOR_ERR_INTERRUPTED);
    CHECK(side.rounds == 20000);
    CHECK(side.made == 0);

    /* Small values need no cell and are always given. */
    CHECK(PelkorAsInt(PelkorInt(7)) == 7);
    /* The held string kept its one reference: it reads whole, and survives
     * the churn of a new call that reuses freed cells. */
    size_t length = 0;
    const char* text = PelkorAsString(side.held, &length);
    CHECK(text && length == strlen(kKeptText) && strcmp(text, kKeptText) == 0);
    CHECK(PelkorLoadSourceText(ctx,
                               "fn Make(n) { var a = []; for (var i = 0; i < n; i = i + 1) { a = "
                               "[\"x\" + i]; } return a; }",
                               "make.pk") == PELKOR_OK);
    PelkorValue n = PelkorInt(10000), r = 0;
    CHECK(PelkorCall(ctx, "Make", &n, 1, &r, NULL, 0) == PELKOR_OK);
    PelkorReleaseValue(r);
    text = PelkorAsString(side.held, &length);
    CHECK(text && strcmp(text, kKeptText) == 0);
    PelkorReleaseValue(side.held);
    PelkorShutdownVM(0);
    return failures;
}
