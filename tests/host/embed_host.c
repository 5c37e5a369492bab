/* A host program in C that uses libpelkor.so through the public header only:
 * a context, source text, calls with arguments and results, an error message,
 * an interrupt from a second thread, shutdown and a second start. */
#include <pthread.h>
#include <stdio.h>
#include <string.h>
#include <time.h>
#include <unistd.h>

#include "host_check.h"
#include "pelkor.h"

/* Takes one script through a whole VM life twice in the same process, so anything a shutdown
   leaves behind can upset the second round. main first probes the API before any init; RunOnce
   then loads the functions below, calls them by name and shuts the VM down. A failed check does
   not stop the run: it adds to a shared count that decides the exit status. */
static const char* kSource =
    "fn Add(a, b) { return a + b; }\n"
    "fn Greet(name) { return \"Hello, \" + name; }\n"
    "fn Fail(code) { throw (code, \"failed on purpose\"); }\n"
    "fn Spin() { var n = 0; while (true) { n = n + 1; } return n; }\n"
    "fn Sum(items) { var s = 0; foreach (x in items) { s = s + x; } return s; }\n";

/* Runs on a second thread; the pause of 200,000,000 ns, or 0.2 s, gives the main thread time to
   enter Spin before the interrupt is sent. */
static void* InterruptLater(void* context) {
    struct timespec pause = {0, 200 * 1000 * 1000};
    nanosleep(&pause, NULL);
    PelkorInterrupt((PelkorContext*)context);
    return NULL;
}

static void RunOnce(void) {
    PelkorContext* ctx = NULL;
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &ctx) == PELKOR_OK);
    CHECK(ctx != NULL);
    CHECK(PelkorLoadSourceText(ctx, kSource, "embedded.pk") == PELKOR_OK);
    CHECK(PelkorHasFunction(ctx, "Add") == 1);
    CHECK(PelkorHasFunction(ctx, "Missing") == 0);

    PelkorValue args[2] = {PelkorInt(40), PelkorInt(2)};
    PelkorValue result = 0;
    char error[128];
    CHECK(PelkorCall(ctx, "Add", args, 2, &result, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorIsInt(result) && PelkorAsInt(result) == 42);
    PelkorReleaseValue(result);

    PelkorValue name = PelkorString("host");
    CHECK(PelkorCall(ctx, "Greet", &name, 1, &result, error, sizeof error) == PELKOR_OK);
    size_t length = 0;
    const char* text = PelkorAsString(result, &length);
    /* The length leaves out the terminating NUL: 7 for "Hello, " plus 4 for "host" makes 11. */
    CHECK(text != NULL && strcmp(text, "Hello, host") == 0 && length == 11);
    PelkorReleaseValue(result);
    PelkorReleaseValue(name);

    PelkorValue list = PelkorArrayNew(3);
    PelkorArrayAppend(list, PelkorInt(1));
    PelkorArrayAppend(list, PelkorInt(2));
    PelkorArrayAppend(list, PelkorInt(3));
    CHECK(PelkorCall(ctx, "Sum", &list, 1, &result, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorAsInt(result) == 6);
    PelkorReleaseValue(list);

    PelkorValue code = PelkorInt(3);
    CHECK(PelkorCall(ctx, "Fail", &code, 1, &result, error, sizeof error) ==
          PELKOR_ERR_SCRIPT_ERROR);
    CHECK(strcmp(error, "3: failed on purpose") == 0);
    /* result held 6 from Sum until now, so nil shows that the failed call overwrote it. */
    CHECK(PelkorIsNil(result));

    CHECK(PelkorCall(ctx, "Missing", NULL, 0, &result, error, sizeof error) ==
          PELKOR_ERR_NOT_FOUND);
    /* args has only two elements, so a count of 17 has to be refused before they are read. */
    CHECK(PelkorCall(ctx, "Add", args, 17, &result, error, sizeof error) ==
          PELKOR_ERR_INVALID_ARGUMENT);

    pthread_t watchdog;
    CHECK(pthread_create(&watchdog, NULL, InterruptLater, ctx) == 0);
    /* Spin has no exit of its own; without the interrupt this call would never return. */
    CHECK(PelkorCall(ctx, "Spin", NULL, 0, &result, error, sizeof error) == PELKOR_ERR_INTERRUPTED);
    pthread_join(watchdog, NULL);
    CHECK(strncmp(error, "27: ", 4) == 0);

    /* The context still works after the interrupt. */
    CHECK(PelkorCall(ctx, "Add", args, 2, &result, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorAsInt(result) == 42);

    PelkorShutdownVM(0);
    /* A context of a VM that was shut down is refused, not dereferenced. */
    CHECK(PelkorDestroyContext(ctx) == PELKOR_ERR_INVALID_ARGUMENT);
    CHECK(PelkorCall(ctx, "Add", args, 2, &result, error, sizeof error) ==
          PELKOR_ERR_NOT_INITIALIZED);
}

int main(void) {
    /* Starts as a non-null junk pointer, so the check for NULL passes only if the refused call
       wrote to it. */
    PelkorContext* none = (PelkorContext*)1;
    CHECK(PelkorCreateContext(NULL, &none) == PELKOR_ERR_NOT_INITIALIZED);
    CHECK(none == NULL);
    RunOnce();
    RunOnce(); /* init again after a full shutdown */
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("embedding checks passed\n");
    return 0;
}
