/* Restarts and exhaustion.  A host that starts a VM per job keeps flat
 * memory over hundreds of PelkorInitVM/PelkorShutdownVM cycles, also while it
 * keeps values past a shutdown and releases them later.  Under an
 * address-space limit PelkorInitVM returns -10 instead of ending the
 * process.  A script that fills the slab limit gets OutOfMemory (8), which it
 * can catch, and the VM goes on working. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_check.h"
#include "pelkor.h"

#if defined(__has_include)
#if __has_include(<valgrind/valgrind.h>)
#include <valgrind/valgrind.h>
#endif
#endif
#ifndef RUNNING_ON_VALGRIND
#define RUNNING_ON_VALGRIND 0
#endif

/* Memory figures and address-space limits mean something only for the
 * process itself: the sanitizer's quarantine and shadow memory, and
 * valgrind's own allocator, keep them from it.  Those runs check the rest. */
static int OwnMemory(void) {
#if defined(__SANITIZE_ADDRESS__)
    return 0;
#else
    return !RUNNING_ON_VALGRIND;
#endif
}

static const char* kJob =
    "fn Job(n) { var a = []; for (var i = 0; i < n; i = i + 1) { Array.Append(a, \"item \" + i); "
    "}\n"
    "  return a; }\n";

/* Kilobytes of the process's resident memory and of its address space. */
static void Memory(long* residentKb, long* sizeKb) {
    *residentKb = *sizeKb = 0;
    FILE* f = fopen("/proc/self/status", "r");
    if (!f) return;
    char line[256];
    while (fgets(line, sizeof line, f)) {
        if (strncmp(line, "VmRSS:", 6) == 0) *residentKb = atol(line + 6);
        if (strncmp(line, "VmSize:", 7) == 0) *sizeKb = atol(line + 7);
    }
    fclose(f);
}

/* One job; with keep, its result is held past the shutdown and released
 * (ignored) during the next job. */
static void OneJob(PelkorValue* keep) {
    PelkorContext* ctx = NULL;
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &ctx) == PELKOR_OK);
    CHECK(PelkorLoadSourceText(ctx, kJob, "job.pk") == PELKOR_OK);
    PelkorValue n = PelkorInt(2000), r = 0;
    CHECK(PelkorCall(ctx, "Job", &n, 1, &r, NULL, 0) == PELKOR_OK);
    CHECK(PelkorArrayLen(r) == 2000);
    if (keep) {
        PelkorReleaseValue(*keep); /* the previous VM's: ignored */
        *keep = r;                 /* kept past this shutdown */
    } else {
        PelkorReleaseValue(r);
    }
    PelkorShutdownVM(0);
}

static void Restarts(int keeping) {
    PelkorValue keep = 0;
    long rss0 = 0, size0 = 0, rss = 0, size = 0;
    for (int cycle = 0; cycle < 300; cycle++) {
        OneJob(keeping ? &keep : NULL);
        if (cycle == 19) Memory(&rss0, &size0);
    }
    Memory(&rss, &size);
    PelkorReleaseValue(keep);
    fprintf(stderr, "restarts%s: resident %ld -> %ld kB, address space %ld -> %ld kB\n",
            keeping ? " keeping values" : "", rss0, rss, size0, size);
    if (!OwnMemory()) return;
    CHECK(rss - rss0 < 20 * 1024);
    /* What nobody holds past a shutdown costs nothing at the next start; the
     * slots of values held past it stay out of use (so a late release never
     * meets a new cell) and cost only what they are. */
    if (!keeping) CHECK(size - size0 < 8 * 1024);
}

/* In a child: the limit just above what the process has mapped leaves no
 * room for the VM's slabs.  The exit status tells the parent what happened. */
static int InitUnderLimit(void) {
    VmConfig config = pelkorConfigDefaults;
    config.ioPool = -1;
    config.installSignals = -1;
    /* A host that has run jobs before memory got tight. */
    if (PelkorInitVM(&config) != PELKOR_OK) return 2;
    PelkorShutdownVM(0);
    long rss = 0, size = 0;
    Memory(&rss, &size);
    struct rlimit old;
    getrlimit(RLIMIT_AS, &old);
    struct rlimit tight = {(rlim_t)(size + 256) * 1024, old.rlim_max};
    if (setrlimit(RLIMIT_AS, &tight) != 0) return 3;
    int rc = PelkorInitVM(&config);
    if (rc != PELKOR_ERR_RESOURCE) return 4;
    /* With room again, the next start works. */
    setrlimit(RLIMIT_AS, &old);
    if (PelkorInitVM(&config) != PELKOR_OK) return 5;
    PelkorContext* ctx = NULL;
    if (PelkorCreateContext(NULL, &ctx) != PELKOR_OK) return 6;
    if (PelkorLoadSourceText(ctx, kJob, "job.pk") != PELKOR_OK) return 7;
    PelkorShutdownVM(0);
    return 0;
}

static void AddressSpaceLimit(void) {
    fflush(NULL);
    pid_t pid = fork();
    if (pid == 0) _exit(InitUnderLimit());
    int status = 0;
    CHECK(waitpid(pid, &status, 0) == pid);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0)
        fprintf(stderr, "limited child: exited %d status %d\n", WIFEXITED(status),
                WIFEXITED(status) ? WEXITSTATUS(status) : WTERMSIG(status));
    CHECK(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

/* Scripts that fill a small slab limit: each gets OutOfMemory to catch. */
static const char* kFill =
    "fn Catching(f, arg) { try { f(arg); return -1; } catch (e) { return e.Code; } }\n"
    "fn Strings(n) { var a = []; while (true) { Array.Append(a, \"piece \" + n); n = n + 1; } }\n"
    "fn Split(text) { return Regex.Split(text, \",\"); }\n"
    "fn Parse(text) { return Json.Parse(text); }\n"
    "fn Fill() { return Catching(Strings, 0); }\n"
    "fn FillSplit(text) { return Catching(Split, text); }\n"
    "fn FillParse(text) { return Catching(Parse, text); }\n"
    "fn Add(a, b) { return a + b; }\n";

static void ScriptExhaustion(void) {
    VmConfig config = pelkorConfigDefaults;
    config.maxSlabs = 4; /* 16384 cells */
    PelkorContext* ctx = NULL;
    CHECK(PelkorInitVM(&config) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &ctx) == PELKOR_OK);
    CHECK(PelkorLoadSourceText(ctx, kFill, "fill.pk") == PELKOR_OK);

    enum { PIECES = 200000 };
    char* split = malloc(PIECES * 2 + 1);
    char* json = malloc(PIECES * 4 + 8);
    for (int i = 0; i < PIECES; i++) memcpy(split + i * 2, "a,", 2);
    split[PIECES * 2] = '\0';
    json[0] = '[';
    for (int i = 0; i < PIECES; i++) memcpy(json + 1 + i * 4, "\"a\",", 4);
    memcpy(json + 1 + PIECES * 4, "\"a\"]", 5);

    char error[128];
    PelkorValue r = 0, arg = 0;
    for (int round = 0; round < 2; round++) {
        CHECK(PelkorCall(ctx, "Fill", NULL, 0, &r, error, sizeof error) == PELKOR_OK);
        CHECK(PelkorAsInt(r) == 8);
        arg = PelkorString(split);
        CHECK(PelkorCall(ctx, "FillSplit", &arg, 1, &r, error, sizeof error) == PELKOR_OK);
        if (PelkorAsInt(r) != 8)
            fprintf(stderr, "split round %d: %lld %s\n", round, (long long)PelkorAsInt(r), error);
        CHECK(PelkorAsInt(r) == 8);
        PelkorReleaseValue(arg);
        arg = PelkorString(json);
        CHECK(PelkorCall(ctx, "FillParse", &arg, 1, &r, error, sizeof error) == PELKOR_OK);
        if (PelkorAsInt(r) != 8)
            fprintf(stderr, "parse round %d: %lld %s\n", round, (long long)PelkorAsInt(r), error);
        CHECK(PelkorAsInt(r) == 8);
        PelkorReleaseValue(arg);
        /* The VM goes on. */
        PelkorValue args[2] = {PelkorInt(40), PelkorInt(2)};
        CHECK(PelkorCall(ctx, "Add", args, 2, &r, error, sizeof error) == PELKOR_OK);
        CHECK(PelkorAsInt(r) == 42);
    }
    free(split);
    free(json);
    PelkorShutdownVM(0);
}

int main(void) {
    if (OwnMemory()) AddressSpaceLimit();
    ScriptExhaustion();
    Restarts(0);
    Restarts(1);
    return failures;
}
