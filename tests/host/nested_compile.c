/* A host that compiles a second source while a run or a compile is in
 * progress: from a host function the script calls, and from the log handler
 * while the code generator is between two functions of the outer source.  The
 * outer run or compile must come out exactly as it would alone. */
#include <stdio.h>
#include <string.h>

#include "host_check.h"
#include "pelkor.h"

/* The context the nested compiles load into, beside the outer one. */
static PelkorContext* g_inner = NULL;

/* Loads the source into the inner context and gives Value()'s result, or -1
 * when the source does not load, -2 when the call fails. */
static int64_t CompileAndRun(const char* source) {
    char error[256];
    PelkorValue result = 0;
    if (PelkorLoadSourceText(g_inner, source, "inner.pk") != PELKOR_OK) return -1;
    if (PelkorCall(g_inner, "Value", NULL, 0, &result, error, sizeof error) != PELKOR_OK) return -2;
    int64_t value = PelkorIsInt(result) ? PelkorAsInt(result) : -3;
    PelkorReleaseValue(result);
    return value;
}

/* Classes, loops, temporaries, `?.` chains and closures: state that a
 * compile keeps while it runs. */
static const char* kInnerGood =
    "class Box { let v: int = 0; fn Constructor(v) { this.v = v; } fn Get() { return this.v; } }\n"
    "fn Value() {\n"
    "    let b = new Box(30);\n"
    "    let o = { a: { b: 5 } };\n"
    "    var s = 0;\n"
    "    for (var i = 0; i < 5; i++) { s += i; }\n"
    "    let f = fn (x) => x + s;\n"
    "    return b.Get() + (o?.a.b) + f(-5) + 2;\n"
    "}\n";

/* Code generation refuses it: a call takes at most 16 arguments. */
static const char* kInnerBad =
    "fn Value(f) { return f(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17); }\n";

/* ---- during a run: a host function the script calls ---- */

static PelkorValue HostCompile(PelkorValue* args, int count) {
    size_t length = 0;
    const char* source = count > 0 ? PelkorAsString(args[0], &length) : NULL;
    return PelkorInt(source != NULL ? CompileAndRun(source) : -4);
}

static const char* kOuterRun =
    "class Acc { let n: int = 1; fn Add(k) { this.n += k; return this.n; } }\n"
    "fn Run(source) {\n"
    "    let acc = new Acc();\n"
    "    var total = 0;\n"
    "    for (var i = 0; i < 3; i++) {\n"
    "        total += acc.Add(i);\n"
    "        if (i == 1) { total += Host.Compile(source); }\n"
    "    }\n"
    "    return total;\n"
    "}\n";

static void DuringARun(PelkorContext* outer) {
    static const HostFunctionEntry entries[] = {
        {"Compile", HostCompile, 0, {0x10, 0, 0, 0, 0, 0}, 1, 0, 0},
    };
    CHECK(PelkorRegisterModule("Host", entries, 1) == PELKOR_OK);
    CHECK(PelkorLoadSourceText(outer, kOuterRun, "outer.pk") == PELKOR_OK);
    char error[256];
    PelkorValue source = PelkorString(kInnerGood);
    PelkorValue result = 0;
    /* acc.Add gives 1, 2, 4; the nested compile's Value() gives 42. */
    CHECK(PelkorCall(outer, "Run", &source, 1, &result, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorIsInt(result) && PelkorAsInt(result) == 1 + 2 + 4 + 42);
    PelkorReleaseValue(result);
    /* A nested compile that fails leaves the run going. */
    PelkorReleaseValue(source);
    source = PelkorString(kInnerBad);
    CHECK(PelkorCall(outer, "Run", &source, 1, &result, error, sizeof error) == PELKOR_OK);
    CHECK(PelkorIsInt(result) && PelkorAsInt(result) == 1 + 2 + 4 - 1);
    PelkorReleaseValue(result);
    PelkorReleaseValue(source);
}

/* ---- during a compile: the log handler ---- */

static const char* g_trigger = NULL;      /* the log line that starts the nested compile */
static const char* g_nestedSource = NULL; /* what it compiles */
static int64_t g_nestedResult = 0;
static int g_nestedRuns = 0;
static int g_abortedLines = 0;

static void OnLog(unsigned level, const char* message, void* user) {
    (void)level;
    (void)user;
    if (strstr(message, "Compilation aborted") != NULL) g_abortedLines++;
    if (g_trigger == NULL || strstr(message, g_trigger) == NULL) return;
    g_trigger = NULL; /* once: the nested compile logs the same lines */
    g_nestedRuns++;
    g_nestedResult = CompileAndRun(g_nestedSource);
}

/* The nested compile starts between the two methods of Pair: Sum reads the
 * fields by their bare names, which only the class being compiled explains;
 * the loop temporaries and the `?.` chain of After come after it too. */
static const char* kOuterCompile =
    "fn Before(x) { return x * 2; }\n"
    "class Pair { let a: int = 0; let b: int = 0;\n"
    "    fn Constructor(a, b) { this.a = a; this.b = b; }\n"
    "    fn Sum() { return a + b; } }\n"
    "fn After() {\n"
    "    let p = new Pair(Before(3), 4);\n"
    "    let o = { q: { r: 7 } };\n"
    "    var t = 0;\n"
    "    foreach (k in [1, 2, 3]) { t += k; }\n"
    "    return p.Sum() + (o?.q.r) + t;\n"
    "}\n";

static void DuringACompile(void) {
    PelkorContext* outer = NULL;
    char error[256];
    PelkorValue result = 0;

    /* A nested compile that succeeds, then one that fails: the outer compile
     * is the same either way. */
    const char* nested[2] = {kInnerGood, kInnerBad};
    int64_t expected[2] = {42, -1};
    for (int i = 0; i < 2; i++) {
        CHECK(PelkorCreateContext(NULL, &outer) == PELKOR_OK);
        g_trigger = "Compiled method 'Pair:Constructor'";
        g_nestedSource = nested[i];
        g_nestedRuns = 0;
        CHECK(PelkorLoadSourceText(outer, kOuterCompile, "outer.pk") == PELKOR_OK);
        CHECK(g_nestedRuns == 1);
        CHECK(g_nestedResult == expected[i]);
        CHECK(PelkorCall(outer, "After", NULL, 0, &result, error, sizeof error) == PELKOR_OK);
        CHECK(PelkorIsInt(result) && PelkorAsInt(result) == (6 + 4) + 7 + 6);
        PelkorReleaseValue(result);
        CHECK(PelkorDestroyContext(outer) == PELKOR_OK);
    }

    /* An outer compile that fails: a good nested compile started after the
     * error (the failed function is still logged) does not clear the outer
     * compile's error. */
    CHECK(PelkorCreateContext(NULL, &outer) == PELKOR_OK);
    g_trigger = "Compiled function 'Bad'";
    g_nestedSource = kInnerGood;
    g_nestedRuns = 0;
    g_abortedLines = 0;
    CHECK(PelkorLoadSourceText(
              outer,
              "fn Bad(f) { return f(1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15, 16, 17); }\n"
              "fn Later() { return 1; }\n",
              "outer.pk") == PELKOR_ERR_LOAD);
    CHECK(g_nestedRuns == 1);
    CHECK(g_nestedResult == 42);
    CHECK(g_abortedLines == 1);
    CHECK(PelkorHasFunction(outer, "Later") == 0);
    CHECK(PelkorDestroyContext(outer) == PELKOR_OK);
}

int main(void) {
    VmConfig config = pelkorConfigDefaults;
    config.verbose = 1; /* the information lines reach the log handler */
    config.jit = -1;
    CHECK(PelkorInitVM(&config) == PELKOR_OK);
    PelkorSetLogHandler(OnLog, NULL);
    PelkorContext* outer = NULL;
    CHECK(PelkorCreateContext(NULL, &outer) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &g_inner) == PELKOR_OK);
    DuringARun(outer);
    DuringACompile();
    PelkorShutdownVM(0);
    if (failures) {
        fprintf(stderr, "%d check(s) failed\n", failures);
        return 1;
    }
    printf("nested compile checks passed\n");
    return 0;
}
