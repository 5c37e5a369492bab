/* A context's timers end with the context, whatever their callback is: a
 * callback that belongs to another scope (here a function of another context)
 * belongs, as a timer, to the code that set it. */
#include "host_check.h"
#include "pelkor.h"

static const char* kSetter = "fn Start(f) { return Timers.SetInterval(5, f); }\n";
static const char* kOwner = "fn Tick() { return 0; }\n";

int main(void) {
    PelkorContext* setter = NULL;
    PelkorContext* owner = NULL;
    PelkorValue id = 0, tick = 0;
    char error[160];
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &setter) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &owner) == PELKOR_OK);
    CHECK(PelkorLoadSourceText(setter, kSetter, "setter.pk") == PELKOR_OK);
    CHECK(PelkorLoadSourceText(owner, kOwner, "owner.pk") == PELKOR_OK);
    tick = PelkorGetFunction(owner, "Tick");
    CHECK(PelkorIsCallable(tick));
    int rc = PelkorCall(setter, "Start", &tick, 1, &id, error, sizeof error);
    if (rc != PELKOR_OK) fprintf(stderr, "Start: %d %s\n", rc, error);
    CHECK(rc == PELKOR_OK);
    PelkorReleaseValue(id);
    CHECK(PelkorHasWork(NULL) == 1);
    CHECK(PelkorDestroyContext(setter) == PELKOR_OK);
    CHECK(PelkorHasWork(NULL) == 0);
    PelkorReleaseValue(tick);
    CHECK(PelkorDestroyContext(owner) == PELKOR_OK);
    PelkorShutdownVM(0);
    return failures;
}
