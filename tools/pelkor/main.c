/* The command-line runner: pelkor [options] [--] FILE [ARGS...]
 * Runs FILE with PelkorRunFile, shuts the VM down and exits with the program's
 * result (its low 8 bits: a failed run's negative code gives 245 for a file
 * that cannot be read or compiled, 253 for an uncaught exception).  Words after
 * FILE are the script's arguments.  The log is coloured only on a terminal and
 * never when NO_COLOR is set. */
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <unistd.h>

#include "pelkor.h"

static const char* const kUsage = "usage: pelkor [options] [--] FILE [ARGS...]\n";

static void PrintHelp(void) {
    fputs(kUsage, stdout);
    fputs(
        "options:\n"
        "  --jit               compile typed functions to native code (the default)\n"
        "  --jit=off           run everything in the interpreter\n"
        "  --optimize=off      compile without the tree and bytecode optimisations\n"
        "  --debug             enter the debugger on an unhandled exception (turns the\n"
        "                      JIT off unless --jit is given)\n"
        "  --unsafe            allow raw memory access\n"
        "  --io-threads N      number of I/O worker threads (0 to 16)\n"
        "  --require-signed    load only signed packages from trusted keys\n"
        "  --stats             print statistics at shutdown\n"
        "  --strip             compile without line and name information\n"
        "  --help              show this text\n",
        stdout);
}

static int BadUsage(const char* what, const char* arg) {
    fprintf(stderr, "pelkor: %s '%s'\n", what, arg);
    fputs(kUsage, stderr);
    return 2;
}

int main(int argc, char** argv) {
    VmConfig config = pelkorConfigDefaults;
    int jitAsked = 0;
    int i = 1;
    for (; i < argc; i++) {
        const char* a = argv[i];
        if (strcmp(a, "--") == 0) {
            i++;
            break;
        }
        if (a[0] != '-' || a[1] == '\0') break;
        if (strcmp(a, "--help") == 0) {
            PrintHelp();
            return 0;
        } else if (strcmp(a, "--jit") == 0) {
            config.jit = 1;
            jitAsked = 1;
        } else if (strcmp(a, "--jit=off") == 0) {
            config.jit = -1;
            jitAsked = 1;
        } else if (strcmp(a, "--optimize=off") == 0) {
            config.optimize = -1;
        } else if (strcmp(a, "--debug") == 0) {
            config.debugger = 1;
        } else if (strcmp(a, "--unsafe") == 0) {
            config.permissionsAdd |= PELKOR_PERM_UNSAFE;
        } else if (strcmp(a, "--io-threads") == 0) {
            char* end = NULL;
            if (i + 1 >= argc) return BadUsage("missing number after", a);
            long n = strtol(argv[i + 1], &end, 10);
            if (end == argv[i + 1] || *end != '\0' || n < 0 || n > 16)
                return BadUsage("bad thread count", argv[i + 1]);
            config.ioThreads = (uint32_t)n;
            i++;
        } else if (strcmp(a, "--require-signed") == 0) {
            config.requireSigned = 1;
        } else if (strcmp(a, "--stats") == 0) {
            config.stats = 1;
        } else if (strcmp(a, "--strip") == 0) {
            config.debugInfo = -1;
        } else {
            return BadUsage("unknown option", a);
        }
    }
    if (i >= argc) {
        fputs(kUsage, stderr);
        return 2;
    }
    /* --debug keeps the JIT off unless --jit says otherwise. */
    if (config.debugger == 1 && !jitAsked) config.jit = -1;

    /* Colour only for a terminal, and never when NO_COLOR is set. */
    const char* noColor = getenv("NO_COLOR");
    if (!isatty(STDERR_FILENO) || (noColor && noColor[0] != '\0')) config.color = -1;

    const char* file = argv[i];
    if (PelkorInitVM(&config) != PELKOR_OK) {
        fputs("pelkor: cannot start the VM\n", stderr);
        return 1;
    }
    PelkorSetArgs(argc - i - 1, (const char**)(argv + i + 1));
    int result = PelkorRunFile(file);
    PelkorShutdownVM(result);
    return result & 0xFF;
}
