/* The command-line runner: pelkor [options] [--] FILE [ARGS...]
 * Runs FILE with PelkorRunFile, shuts the VM down and exits with the program's
 * result (its low 8 bits: a failed run's negative code gives 245 for a file
 * that cannot be read or compiled, 253 for an uncaught exception).  Words after
 * FILE are the script's arguments.  The log is coloured only on a terminal and
 * never when NO_COLOR is set.  With --dap PORT the runner is the transport of
 * the protocol debugger: it listens on the loopback address only, accepts one
 * client and hands it to the library before the program runs. */
#define _GNU_SOURCE /* accept4 */
#include <arpa/inet.h>
#include <errno.h>
#include <netinet/in.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "pelkor.h"

static const char* const kUsage = "usage: pelkor [options] [--] FILE [ARGS...]\n";

static void PrintHelp(void) {
    fputs(kUsage, stdout);
    fputs(
        "options:\n"
        "  --jit               compile typed functions to native code (the default)\n"
        "  --jit=off           run everything in the interpreter\n"
        "  --jit-report        list each typed function after compiling: native, or\n"
        "                      interpreted and why\n"
        "  --optimize=off      compile without the tree and bytecode optimisations\n"
        "  --fuse=off          run the instructions as compiled, without rewriting\n"
        "                      common sequences into fused forms\n"
        "  --debug             enter the debugger on an unhandled exception (turns the\n"
        "                      JIT off unless --jit is given)\n"
        "  --unsafe            allow raw memory access\n"
        "  --io-threads N      number of I/O worker threads (0 to 16)\n"
        "  --require-signed    load only signed packages from trusted keys\n"
        "  --stats             print statistics at shutdown\n"
        "  --strip             compile without line and name information\n"
        "  --dap PORT          wait for one Debug Adapter Protocol client on\n"
        "                      127.0.0.1:PORT (0 picks a free port) before running;\n"
        "                      turns the JIT off unless --jit is given\n"
        "  --help              show this text\n",
        stdout);
}

static int BadUsage(const char* what, const char* arg) {
    fprintf(stderr, "pelkor: %s '%s'\n", what, arg);
    fputs(kUsage, stderr);
    return 2;
}

/* Listens on 127.0.0.1:port, reports the port on standard error and accepts
 * one client; its descriptor, or -1 after printing why not. */
static int AcceptDebugClient(int port) {
    int listening = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (listening < 0) {
        fprintf(stderr, "pelkor: cannot open the debug socket: %s\n", strerror(errno));
        return -1;
    }
    int on = 1;
    setsockopt(listening, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
    struct sockaddr_in address;
    memset(&address, 0, sizeof address);
    address.sin_family = AF_INET;
    address.sin_port = htons((uint16_t)port);
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t size = sizeof address;
    if (bind(listening, (struct sockaddr*)&address, sizeof address) != 0 ||
        listen(listening, 1) != 0 ||
        getsockname(listening, (struct sockaddr*)&address, &size) != 0) {
        fprintf(stderr, "pelkor: cannot listen on 127.0.0.1:%d: %s\n", port, strerror(errno));
        close(listening);
        return -1;
    }
    fprintf(stderr, "listening on 127.0.0.1:%d\n", ntohs(address.sin_port));
    int client;
    do {
        client = accept4(listening, NULL, NULL, SOCK_CLOEXEC);
    } while (client < 0 && errno == EINTR);
    if (client < 0) fprintf(stderr, "pelkor: no debug client: %s\n", strerror(errno));
    /* One client only: nobody else may connect later. */
    close(listening);
    return client;
}

int main(int argc, char** argv) {
    VmConfig config = pelkorConfigDefaults;
    int jitAsked = 0;
    int dapPort = -1;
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
        } else if (strcmp(a, "--jit-report") == 0) {
            config.jitReport = 1;
        } else if (strcmp(a, "--optimize=off") == 0) {
            config.optimize = -1;
        } else if (strcmp(a, "--fuse=off") == 0) {
            config.fuse = -1;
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
        } else if (strcmp(a, "--dap") == 0) {
            char* end = NULL;
            if (i + 1 >= argc) return BadUsage("missing port after", a);
            errno = 0;
            long n = strtol(argv[i + 1], &end, 10);
            if (end == argv[i + 1] || *end != '\0' || errno != 0 || n < 0 || n > 65535)
                return BadUsage("bad port (0 to 65535)", argv[i + 1]);
            dapPort = (int)n;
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
    /* --debug and --dap keep the JIT off unless --jit says otherwise: machine
     * code passes no breakpoint. */
    if ((config.debugger == 1 || dapPort >= 0) && !jitAsked) config.jit = -1;

    /* Colour only for a terminal, and never when NO_COLOR is set. */
    const char* noColor = getenv("NO_COLOR");
    if (!isatty(STDERR_FILENO) || (noColor && noColor[0] != '\0')) config.color = -1;

    const char* file = argv[i];
    if (PelkorInitVM(&config) != PELKOR_OK) {
        fputs("pelkor: cannot start the VM\n", stderr);
        return 1;
    }
    if (dapPort >= 0) {
        int client = AcceptDebugClient(dapPort);
        if (client < 0) {
            PelkorShutdownVM(1);
            return 1;
        }
        int rc = PelkorAttachDebugClient(client);
        if (rc != PELKOR_OK) {
            if (rc == PELKOR_ERR_INCOMPLETE) {
                fputs("pelkor: the debug client left before configurationDone\n", stderr);
            } else {
                fprintf(stderr, "pelkor: cannot attach the debug client (%d)\n", rc);
                close(client);
            }
            PelkorShutdownVM(1);
            return 1;
        }
    }
    PelkorSetArgs(argc - i - 1, (const char**)(argv + i + 1));
    int result = PelkorRunFile(file);
    PelkorShutdownVM(result);
    return result & 0xFF;
}
