/* Calls from the host into plain script functions through held references:
 * the call takes its own references to what it is given, leaves the host's
 * alone, and a call that raises or that nests inside another leaves the next
 * call nothing to trip over. */
#include <stdio.h>
#include <string.h>

#include "host_check.h"
#include "pelkor.h"

static PelkorContext* g_ctx = NULL;
static PelkorValue g_inner = 0;

/* Calls the held Inner back from inside a script call. */
static PelkorValue Back(PelkorValue* args, int count) {
    if (count != 1) return 0;
    PelkorValue r = 0;
    if (PelkorCallValue(g_ctx, g_inner, args, 1, &r, NULL, 0) != PELKOR_OK) return 0;
    return r;
}

static const HostFunctionEntry kHost[] = {
    {"Back", Back, PELKOR_TYPE_ANY, {PELKOR_TYPE_ANY}, 1, 0, 0},
};

static const char* kSource =
    "global kept = nil;\n"
    "fn Keep(s) { kept = s; return s.Length(); }\n"
    "fn Kept() { return kept; }\n"
    "fn Join(a, b) { return a + b; }\n"
    "fn Typed(a: int, b: int): int { return a * b; }\n"
    "fn Boom(x) { throw (7, \"boom \" + x); }\n"
    "fn Inner(x) { return x * 10; }\n"
    "fn Double(x) { return x * 2; }\n"
    "fn Triple(x) { return x * 3; }\n"
    "fn Outer(x) { return 1 + Host.Back(x) + Host.Back(x + 1); }\n";

static PelkorValue Held(const char* name) {
    PelkorValue f = PelkorGetFunction(g_ctx, name);
    CHECK(PelkorIsCallable(f));
    return f;
}

static void ExpectString(PelkorValue v, const char* want) {
    const char* text = PelkorAsString(v, NULL);
    if (!text || strcmp(text, want) != 0) {
        fprintf(stderr, "got %s, want %s\n", text ? text : "no string", want);
        failures++;
    }
}

/* The script keeps the host's string after the host has let it go: the call
 * held a reference of its own, and gave back only that one. */
static void ArgumentsStayTheHosts(void) {
    PelkorValue keep = Held("Keep"), kept = Held("Kept"), join = Held("Join");
    PelkorValue text = PelkorString("held text"), r = 0;
    for (int i = 0; i < 100; i++) {
        CHECK(PelkorCallValue(g_ctx, keep, &text, 1, &r, NULL, 0) == PELKOR_OK);
        CHECK(PelkorAsInt(r) == 9);
        PelkorReleaseValue(r);
    }
    /* Strings made now would take the cells of any the calls gave back. */
    PelkorValue fresh[64];
    for (int i = 0; i < 64; i++) fresh[i] = PelkorString("made text");
    ExpectString(text, "held text");
    for (int i = 0; i < 64; i++) PelkorReleaseValue(fresh[i]);
    PelkorValue pair[2] = {text, PelkorString(" and more")};
    CHECK(PelkorCallValue(g_ctx, join, pair, 2, &r, NULL, 0) == PELKOR_OK);
    ExpectString(r, "held text and more");
    ExpectString(pair[0], "held text");
    ExpectString(pair[1], " and more");
    PelkorReleaseValue(r);
    PelkorReleaseValue(pair[1]);
    PelkorReleaseValue(text);
    CHECK(PelkorCallValue(g_ctx, kept, NULL, 0, &r, NULL, 0) == PELKOR_OK);
    ExpectString(r, "held text");
    PelkorReleaseValue(r);
    PelkorReleaseValue(keep);
    PelkorReleaseValue(kept);
    PelkorReleaseValue(join);
}

/* A refused argument and a throw each end their own call with the script's
 * error; the calls after them run as before. */
static void RaisingCallsLeaveNothing(void) {
    PelkorValue typed = Held("Typed"), boom = Held("Boom");
    char error[160];
    PelkorValue r = 0;
    for (int round = 0; round < 3; round++) {
        PelkorValue bad[2] = {PelkorString("x"), PelkorInt(2)};
        CHECK(PelkorCallValue(g_ctx, typed, bad, 2, &r, error, sizeof error) ==
              PELKOR_ERR_SCRIPT_ERROR);
        CHECK(error[0] != '\0');
        PelkorReleaseValue(bad[0]);
        PelkorValue x = PelkorString("now");
        CHECK(PelkorCallValue(g_ctx, boom, &x, 1, &r, error, sizeof error) ==
              PELKOR_ERR_SCRIPT_ERROR);
        CHECK(strcmp(error, "7: boom now") == 0);
        ExpectString(x, "now");
        PelkorReleaseValue(x);
        PelkorValue good[2] = {PelkorInt(6), PelkorInt(7)};
        CHECK(PelkorCallValue(g_ctx, typed, good, 2, &r, error, sizeof error) == PELKOR_OK);
        CHECK(PelkorAsInt(r) == 42);
        PelkorReleaseValue(r);
    }
    PelkorReleaseValue(typed);
    PelkorReleaseValue(boom);
}

/* A host function calls back in while the script's own operands are on the
 * stack: the sum needs the 1 pushed before both calls back. */
static void NestedCallsKeepTheCallersOperands(void) {
    g_inner = Held("Inner");
    PelkorValue outer = Held("Outer"), r = 0;
    for (int i = 0; i < 5; i++) {
        PelkorValue x = PelkorInt(i);
        CHECK(PelkorCallValue(g_ctx, outer, &x, 1, &r, NULL, 0) == PELKOR_OK);
        CHECK(PelkorAsInt(r) == 1 + 10 * i + 10 * (i + 1));
        PelkorReleaseValue(r);
    }
    PelkorReleaseValue(outer);
    PelkorReleaseValue(g_inner);
}

/* By name from one buffer that names one function, then another of the same
 * length, then the first again: each call finds what the buffer says now. */
static void NamesAreReadEachCall(void) {
    static const struct {
        const char* name;
        long long want;
    } kCases[] = {{"Double", 14}, {"Triple", 21}, {"Double", 14}, {"Triple", 21}, {"Inner", 70}};
    char buffer[16];
    PelkorValue seven = PelkorInt(7), r = 0;
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        strcpy(buffer, kCases[i].name);
        CHECK(PelkorHasFunction(g_ctx, buffer) == 1);
        CHECK(PelkorCall(g_ctx, buffer, &seven, 1, &r, NULL, 0) == PELKOR_OK);
        if (PelkorAsInt(r) != kCases[i].want) {
            fprintf(stderr, "%s(7) gave %lld\n", kCases[i].name, (long long)PelkorAsInt(r));
            failures++;
        }
        PelkorReleaseValue(r);
    }
    strcpy(buffer, "Doubled");
    CHECK(PelkorCall(g_ctx, buffer, &seven, 1, &r, NULL, 0) == PELKOR_ERR_NOT_FOUND);
    CHECK(PelkorHasFunction(g_ctx, buffer) == 0);
}

int main(void) {
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    CHECK(PelkorRegisterModule("Host", kHost, 1) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &g_ctx) == PELKOR_OK);
    CHECK(PelkorLoadSourceText(g_ctx, kSource, "held_calls.pk") == PELKOR_OK);
    ArgumentsStayTheHosts();
    RaisingCallsLeaveNothing();
    NestedCallsKeepTheCallersOperands();
    NamesAreReadEachCall();
    PelkorShutdownVM(0);
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("held call checks passed\n");
    return 0;
}
