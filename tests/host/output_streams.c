/* Standard output is the script's alone: the library's diagnostics, syntax
 * errors with file:line:col, the error counts of a load, the reports of
 * uncaught exceptions and of failed assertions go to the log handler when one
 * is set, else to standard error.  Colour and symbols appear on a terminal
 * only, never with NO_COLOR. */
#define _GNU_SOURCE
#include <fcntl.h>
#include <pty.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_check.h"
#include "pelkor.h"

static char g_log[16384];

static void Collect(unsigned level, const char* message, void* user) {
    (void)user;
    size_t used = strlen(g_log);
    snprintf(g_log + used, sizeof g_log - used, "%u|%s\n", level, message);
}

static void ReadAll(int fd, char* out, size_t size) {
    lseek(fd, 0, SEEK_SET);
    ssize_t n = read(fd, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

/* Runs every kind of report once; the script itself prints "from the script". */
static void RunReports(const char* dir) {
    PelkorContext* ctx = NULL;
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &ctx) == PELKOR_OK);
    /* A warning (unreachable code) and a top level that throws. */
    CHECK(PelkorLoadSourceText(ctx,
                               "fn F() { return 1; Console.WriteLine(\"never\"); }\n"
                               "fn Say() { Console.WriteLine(\"from the script\"); return 0; }\n"
                               "fn Boom() { throw (6, \"top level failed\"); }\n"
                               "global said = Say();\n"
                               "global boom = Boom();\n",
                               "warn.pk") == PELKOR_ERR_SCRIPT_ERROR);
    CHECK(PelkorLoadSourceText(ctx, "fn G( { }\n", "syntax.pk") == PELKOR_ERR_LOAD);
    /* A failed assertion in a call: its report, and the call's error. */
    CHECK(PelkorLoadSourceText(ctx,
                               "fn Check() { Debug.Assert(1, 2, \"sums differ\"); return 0; }\n",
                               "assert.pk") == PELKOR_OK);
    CHECK(PelkorCall(ctx, "Check", NULL, 0, NULL, NULL, 0) == PELKOR_ERR_SCRIPT_ERROR);
    CHECK(PelkorLoadSourceText(ctx, "fn H() { return Math.NoSuchMember(1); }\n", "semantic.pk") ==
          PELKOR_ERR_LOAD);
    char path[256];
    snprintf(path, sizeof path, "%s/main.pk", dir);
    FILE* f = fopen(path, "w");
    if (f) {
        fputs("fn Main() { Console.WriteLine(\"from the script\"); throw (6, \"main failed\"); }\n",
              f);
        fclose(f);
    }
    CHECK(PelkorRunFile(path) == -3);
    unlink(path);
    PelkorShutdownVM(0);
}

static const char* const kReports[] = {
    "warn.pk:1:",
    "Warnings detected: 1",
    "Exception (code",
    "top level failed",
    "syntax.pk:1:",
    "semantic.pk:1:",
    "Errors detected: 1",
    "Unhandled exception (code",
    "main failed",
    "Stack trace (depth:",
    /* the failed assertion's report, line by line */
    "Assertion failed on line 1:",
    "  Left  (8): 1",
    "  Right (8): 2",
    "  Message: sums differ",
};

/* Colour of a log line on a terminal, in a child whose standard error is a
 * pseudo-terminal: 1 when the library's own error line came coloured. */
static int ColouredOnTerminal(int noColour) {
    int master = -1;
    pid_t pid = forkpty(&master, NULL, NULL, NULL);
    if (pid == 0) {
        if (noColour) setenv("NO_COLOR", "1", 1);
        PelkorContext* ctx = NULL;
        PelkorInitVM(NULL);
        PelkorCreateContext(NULL, &ctx);
        PelkorLoadSourceText(ctx, "fn G( { }\n", "tty.pk");
        PelkorShutdownVM(0);
        _exit(0);
    }
    char text[8192];
    size_t used = 0;
    for (;;) {
        ssize_t n = read(master, text + used, sizeof text - 1 - used);
        if (n <= 0) break;
        used += (size_t)n;
    }
    text[used] = '\0';
    int status = 0;
    waitpid(pid, &status, 0);
    close(master);
    const char* line = strstr(text, "Compilation stopped");
    CHECK(line != NULL);
    if (!line) return -1;
    /* What stands before the label on its line. */
    const char* start = line;
    while (start > text && start[-1] != '\n') start--;
    return line - start > 0 && memchr(start, 0x1b, (size_t)(line - start)) != NULL;
}

int main(void) {
    char dir[] = "/tmp/pelkor_output_streamsXXXXXX";
    CHECK(mkdtemp(dir) != NULL);
    char outPath[300], errPath[300];
    snprintf(outPath, sizeof outPath, "%s/out", dir);
    snprintf(errPath, sizeof errPath, "%s/err", dir);
    int out = open(outPath, O_RDWR | O_CREAT | O_TRUNC, 0600);
    int err = open(errPath, O_RDWR | O_CREAT | O_TRUNC, 0600);
    int savedOut = dup(1), savedErr = dup(2);
    static char outText[16384], errText[16384];

    /* With a handler: all of it reaches the handler, nothing the streams. */
    fflush(stdout);
    dup2(out, 1);
    dup2(err, 2);
    PelkorSetLogHandler(Collect, NULL);
    RunReports(dir);
    PelkorSetLogHandler(NULL, NULL);
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    ReadAll(out, outText, sizeof outText);
    ReadAll(err, errText, sizeof errText);
    CHECK(strcmp(outText, "from the script\nfrom the script\n") == 0);
    CHECK(errText[0] == '\0');
    for (size_t i = 0; i < sizeof kReports / sizeof kReports[0]; i++) {
        if (!strstr(g_log, kReports[i])) fprintf(stderr, "handler lacks: %s\n", kReports[i]);
        CHECK(strstr(g_log, kReports[i]) != NULL);
    }
    CHECK(strstr(g_log, "\x1b[") == NULL);

    /* Without one: standard error, plain text, since it is no terminal. */
    ftruncate(out, 0);
    ftruncate(err, 0);
    lseek(out, 0, SEEK_SET);
    lseek(err, 0, SEEK_SET);
    dup2(out, 1);
    dup2(err, 2);
    RunReports(dir);
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, 1);
    dup2(savedErr, 2);
    ReadAll(out, outText, sizeof outText);
    ReadAll(err, errText, sizeof errText);
    CHECK(strcmp(outText, "from the script\nfrom the script\n") == 0);
    for (size_t i = 0; i < sizeof kReports / sizeof kReports[0]; i++) {
        if (!strstr(errText, kReports[i])) fprintf(stderr, "stderr lacks: %s\n", kReports[i]);
        CHECK(strstr(errText, kReports[i]) != NULL);
    }
    CHECK(strstr(errText, "\x1b[") == NULL);
    close(out);
    close(err);
    unlink(outPath);
    unlink(errPath);
    rmdir(dir);

    /* A terminal gets colour, unless NO_COLOR is set. */
    CHECK(ColouredOnTerminal(0) == 1);
    CHECK(ColouredOnTerminal(1) == 0);
    return failures;
}
