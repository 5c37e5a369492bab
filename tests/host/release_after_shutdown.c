/* Values a host still holds when the VM is shut down: releasing or retaining
 * them afterwards does nothing, whether it happens right after the shutdown,
 * after a new VM started, or in a static holder's destructor at exit.  The
 * sanitizer build instruments the library, so a touch of the freed memory
 * fails this test there. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>

#include "host_check.h"
#include "pelkor.h"

enum { KEPT = 6 };

/* Values of every counted kind, one of them from a call. */
static void MakeValues(PelkorValue* kept) {
    PelkorContext* ctx = NULL;
    CHECK(PelkorCreateContext(NULL, &ctx) == PELKOR_OK);
    CHECK(PelkorLoadSourceText(ctx, "fn Make() { return [1, \"two\", {a: 3}]; }", "kept.pk") ==
          PELKOR_OK);
    kept[0] = PelkorString("a string longer than the inline bytes");
    kept[1] = PelkorFloat(2.5);
    kept[2] = PelkorArrayNew(4);
    PelkorArrayAppend(kept[2], PelkorString("element"));
    kept[3] = PelkorObjectNew();
    PelkorObjectSet(kept[3], "key", PelkorString("member"));
    CHECK(PelkorCall(ctx, "Make", NULL, 0, &kept[4], NULL, 0) == PELKOR_OK);
    kept[5] = PelkorGetFunction(ctx, "Make");
    CHECK(PelkorArrayLen(kept[4]) == 3);
}

static PelkorValue g_staticHolder = 0;

static void ReleaseStaticHolder(void) {
    PelkorReleaseValue(g_staticHolder);
    PelkorReleaseValue(g_staticHolder);
}

int main(void) {
    PelkorValue kept[KEPT];

    /* Released after the shutdown. */
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    MakeValues(kept);
    PelkorShutdownVM(0);
    for (int i = 0; i < KEPT; i++) {
        CHECK(PelkorRetain(kept[i]) == kept[i]);
        PelkorReleaseValue(kept[i]);
        PelkorReleaseValue(kept[i]);
    }

    /* Kept across a restart and released while the new VM works: the new
     * VM's values keep their references (a freed one would be reused by the
     * churn that follows and lose its text). */
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    MakeValues(kept);
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    enum { FRESH = 64, CHURN = 4096 };
    PelkorValue fresh[FRESH];
    char want[64];
    for (int i = 0; i < FRESH; i++) {
        snprintf(want, sizeof want, "made by the new VM, number %d", i);
        fresh[i] = PelkorString(want);
    }
    for (int i = 0; i < KEPT; i++) PelkorReleaseValue(kept[i]);
    for (int i = 0; i < CHURN; i++) PelkorReleaseValue(PelkorString("churn through the free ring"));
    int intact = 0;
    for (int i = 0; i < FRESH; i++) {
        snprintf(want, sizeof want, "made by the new VM, number %d", i);
        const char* got = PelkorAsString(fresh[i], NULL);
        if (got && strcmp(got, want) == 0) intact++;
        PelkorReleaseValue(fresh[i]);
    }
    CHECK(intact == FRESH);
    const char* text;

    /* A live value is still counted: a retain keeps it past one release. */
    PelkorValue live = PelkorString("still counted by the running VM");
    PelkorRetain(live);
    PelkorReleaseValue(live);
    text = PelkorAsString(live, NULL);
    CHECK(text && strcmp(text, "still counted by the running VM") == 0);
    PelkorReleaseValue(live);

    /* A static holder released at exit, after the last shutdown. */
    g_staticHolder = PelkorString("held until exit by a static holder");
    atexit(ReleaseStaticHolder);
    PelkorShutdownVM(0);

    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("release checks passed\n");
    return 0;
}
