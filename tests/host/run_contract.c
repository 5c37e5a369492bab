/* What the header promises for PelkorRunFile and the predicates: a source
 * program without Main is a compile error (-11), a Main that declares
 * parameters is refused at load with a message naming Main and Os.Args, the
 * arguments of PelkorSetArgs reach Os.Args, Main's own result comes back
 * unchanged (negative too), and PelkorIsArray and PelkorIsCallable answer 1
 * for a 0 handle. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "host_check.h"
#include "pelkor.h"

static char g_log[8192];

static void Collect(unsigned level, const char* message, void* user) {
    (void)user;
    size_t used = strlen(g_log);
    snprintf(g_log + used, sizeof g_log - used, "%u %s\n", level, message);
}

static void WriteFile(const char* path, const char* text) {
    FILE* f = fopen(path, "w");
    CHECK(f != NULL);
    if (!f) return;
    fputs(text, f);
    fclose(f);
}

int main(void) {
    char dir[] = "/tmp/pelkor_run_contractXXXXXX";
    CHECK(mkdtemp(dir) != NULL);
    char path[256];
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    PelkorSetLogHandler(Collect, NULL);

    static const struct {
        const char* source;
        int result;
        const char* logged; /* must appear in the log, or NULL */
    } kCases[] = {
        {"fn Helper() { return 1; }\n", PELKOR_ERR_LOAD, "Main"},
        {"fn Main(args) { return 0; }\n", PELKOR_ERR_LOAD, "Main must not declare parameters"},
        {"fn Main(a, b, c) { return 0; }\n", PELKOR_ERR_LOAD, "Os.Args()"},
        {"fn Main() { return -4; }\n", -4, NULL},
        {"fn Main() { return 7; }\n", 7, NULL},
        {"fn Main() { var a = Os.Args(); return String.Length(a[0]) * 10 + String.Length(a[1]); "
         "}\n",
         34, NULL},
    };
    const char* args[] = {"one", "four"};
    PelkorSetArgs(2, args);
    for (size_t i = 0; i < sizeof kCases / sizeof kCases[0]; i++) {
        snprintf(path, sizeof path, "%s/case%zu.pk", dir, i);
        WriteFile(path, kCases[i].source);
        g_log[0] = '\0';
        int rc = PelkorRunFile(path);
        if (rc != kCases[i].result) fprintf(stderr, "case %zu: %d\n%s", i, rc, g_log);
        CHECK(rc == kCases[i].result);
        if (kCases[i].logged) CHECK(strstr(g_log, kCases[i].logged) != NULL);
        /* Never the run-time failure of a call without its arguments. */
        CHECK(strstr(g_log, "is NULL") == NULL);
        unlink(path);
        CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    }
    PelkorSetLogHandler(NULL, NULL);
    rmdir(dir);

    CHECK(PelkorIsArray(0) == 1);
    CHECK(PelkorIsCallable(0) == 1);
    CHECK(PelkorIsObject(0) == 0 && PelkorIsNil(0) == 0 && PelkorIsString(0) == 0);
    CHECK(PelkorIsArray(PelkorNil()) == 0 && PelkorIsCallable(PelkorNil()) == 0);
    PelkorShutdownVM(0);
    return failures;
}
