/* Runs the runner's "(qdb) " prompt on a pseudo-terminal, as a user at a
 * terminal would meet it: no --debug, so the prompt opens because standard
 * input is a terminal.  Each step sends one command and waits for its reply;
 * the first failed wait prints what the terminal showed and fails.
 * Usage: pty_prompt RUNNER PROGRAM */
#define _GNU_SOURCE
#include <errno.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

static char g_seen[65536];
static size_t g_length = 0;
static size_t g_matched = 0; /* replies are looked for after the last one */

/* Reads from the terminal until text shows up after the last match. */
static int WaitFor(int master, const char* text) {
    time_t deadline = time(NULL) + 20;
    for (;;) {
        g_seen[g_length] = '\0';
        char* at = strstr(g_seen + g_matched, text);
        if (at) {
            g_matched = (size_t)(at - g_seen) + strlen(text);
            return 1;
        }
        int left = (int)(deadline - time(NULL));
        struct pollfd p = {master, POLLIN, 0};
        if (left <= 0 || poll(&p, 1, left * 1000) <= 0) break;
        if (g_length + 1 >= sizeof g_seen) break;
        ssize_t got = read(master, g_seen + g_length, sizeof g_seen - 1 - g_length);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        g_length += (size_t)got;
    }
    fprintf(stderr, "no \"%s\" on the terminal; it showed:\n%s\n", text, g_seen + g_matched);
    return 0;
}

static void Type(int master, const char* line) {
    size_t n = strlen(line);
    if (write(master, line, n) != (ssize_t)n) perror("write");
}

int main(int argc, char** argv) {
    if (argc != 3) {
        fputs("usage: pty_prompt RUNNER PROGRAM\n", stderr);
        return 2;
    }
    int master = -1;
    pid_t child = forkpty(&master, NULL, NULL, NULL);
    if (child < 0) {
        perror("forkpty");
        return 1;
    }
    if (child == 0) {
        execl(argv[1], argv[1], "--jit=off", argv[2], (char*)NULL);
        perror("execl");
        _exit(127);
    }
    /* Command, then the replies it must bring, in order. */
    static const struct {
        const char* send;
        const char* expect[3];
    } steps[] = {
        {NULL, {"[Breakpoint:1] Main (", "prompt.pk:8) [fiber ", "(qdb) "}},
        {"p a\n", {"a = (int) 20\r\n", "(qdb) "}},
        {"b 2\n", {"breakpoint 1 at ", "prompt.pk:2\r\n", "(qdb) "}},
        {"c\n", {"[Breakpoint 1] Twice (", "prompt.pk:2)", "(qdb) "}},
        {"bt\n", {"-> #0  Twice (", "   #1  Main (", "(qdb) "}},
        {"s\n", {"[Step] Twice (", "prompt.pk:3)", "(qdb) "}},
        {"p r\n", {"r = (int) 40\r\n", "(qdb) "}},
        {"q\n", {NULL}},
    };
    int ok = 1;
    for (size_t i = 0; ok && i < sizeof steps / sizeof steps[0]; i++) {
        if (steps[i].send) Type(master, steps[i].send);
        for (int k = 0; ok && k < 3 && steps[i].expect[k]; k++)
            ok = WaitFor(master, steps[i].expect[k]);
    }
    if (!ok) kill(child, SIGKILL);
    /* Drain the terminal so the child never blocks writing to it. */
    char sink[4096];
    struct pollfd p = {master, POLLIN, 0};
    while (poll(&p, 1, 20000) > 0 && read(master, sink, sizeof sink) > 0) {
    }
    int status = 0;
    pid_t done = 0;
    for (int tries = 0; tries < 1000 && (done = waitpid(child, &status, WNOHANG)) == 0; tries++)
        usleep(10000);
    if (done == 0) {
        fputs("quit did not end the program\n", stderr);
        kill(child, SIGKILL);
        waitpid(child, &status, 0);
        ok = 0;
    }
    close(master);
    if (!ok) return 1;
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 5) {
        fprintf(stderr, "quit should end the program with status 5 (got 0x%x)\n", status);
        return 1;
    }
    return 0;
}
