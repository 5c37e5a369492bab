/* Host modules as a host registers them through the public header: functions
 * that give no value (0) leave nil on every script call path, and the named
 * type masks and member flags of the header are what the library checks. */
#include <stdio.h>
#include <string.h>

#include "host_check.h"
#include "pelkor.h"

static int voidCalls = 0;

static PelkorValue Void(PelkorValue* args, int count) {
    (void)args;
    (void)count;
    voidCalls++;
    return 0;
}

static PelkorValue Twice(PelkorValue* args, int count) {
    return count == 1 ? PelkorInt(2 * PelkorAsInt(args[0])) : 0;
}

static const HostFunctionEntry kHost[] = {
    {"Void", Void, PELKOR_TYPE_ANY, {0}, 0, 0, 0},
    {"VoidOne", Void, PELKOR_TYPE_ANY, {PELKOR_TYPE_ANY}, 1, 0, 0},
    {"Twice",
     Twice,
     PELKOR_TYPE_INT,
     {PELKOR_TYPE_INT | PELKOR_TYPE_FLOAT},
     1,
     0,
     PELKOR_MEMBER_PURE},
};

/* Each function answers "nil" when the call left exactly nil as its value. */
static const char* kSource =
    "fn Let() { let v = Host.Void(); return v == nil ? \"nil\" : \"other\"; }\n"
    "fn Statement() { var n = 1; Host.Void(); Host.VoidOne(n); n = n + 1; return n; }\n"
    "fn ByValue() { let f = Host.VoidOne; let v = f(3); return v == nil ? \"nil\" : \"other\"; }\n"
    "fn InExpression() { return [Host.Void(), Host.VoidOne(1), 5]; }\n"
    "fn VoidFunction() { return Host.VoidOne; }\n"
    "fn Typed() { return Host.Twice(21); }\n"
    "fn Refused() { let twice = Host.Twice; return twice(\"x\"); }\n";

static void ExpectText(PelkorContext* ctx, const char* name, const char* want) {
    PelkorValue r = 0;
    char error[160];
    int rc = PelkorCall(ctx, name, NULL, 0, &r, error, sizeof error);
    CHECK(rc == PELKOR_OK);
    const char* text = PelkorAsString(r, NULL);
    if (!text || strcmp(text, want) != 0) {
        fprintf(stderr, "%s gave %s (%d: %s)\n", name, text ? text : "no string", rc, error);
        failures++;
    }
    PelkorReleaseValue(r);
}

int main(void) {
    PelkorContext* ctx = NULL;
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    CHECK(PelkorRegisterModule("Host", kHost, 3) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &ctx) == PELKOR_OK);
    CHECK(PelkorLoadSourceText(ctx, kSource, "host_functions.pk") == PELKOR_OK);

    ExpectText(ctx, "Let", "nil");
    ExpectText(ctx, "ByValue", "nil");

    PelkorValue r = 0;
    char error[160];
    CHECK(PelkorCall(ctx, "Statement", NULL, 0, &r, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorAsInt(r) == 2);
    PelkorReleaseValue(r);

    CHECK(PelkorCall(ctx, "InExpression", NULL, 0, &r, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorArrayLen(r) == 3);
    PelkorValue first = PelkorArrayGet(r, 0), second = PelkorArrayGet(r, 1);
    CHECK(PelkorIsNil(first) && PelkorIsNil(second));
    CHECK(PelkorArrayGetInt(r, 2) == 5);
    PelkorReleaseValue(first);
    PelkorReleaseValue(second);
    PelkorReleaseValue(r);

    /* The host function called by the host itself, through its value. */
    PelkorValue fn = 0, one = PelkorInt(1);
    CHECK(PelkorCall(ctx, "VoidFunction", NULL, 0, &fn, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorIsCallable(fn));
    CHECK(PelkorCallValue(ctx, fn, &one, 1, &r, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorIsNil(r));
    PelkorReleaseValue(fn);
    CHECK(PelkorCall(ctx, "Typed", NULL, 0, &r, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorAsInt(r) == 42);
    PelkorReleaseValue(r);
    CHECK(PelkorCall(ctx, "Refused", NULL, 0, &r, error, sizeof error) == PELKOR_ERR_SCRIPT_ERROR);
    CHECK(strncmp(error, "3: ", 3) == 0);
    /* Called directly with a string, the same call does not compile. */
    CHECK(PelkorLoadSourceText(ctx, "fn Direct() { return Host.Twice(\"x\"); }\n", "direct.pk") !=
          PELKOR_OK);
    CHECK(voidCalls == 7);

    PelkorShutdownVM(0);
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("host function checks passed\n");
    return 0;
}
