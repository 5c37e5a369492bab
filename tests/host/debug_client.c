/* PelkorAttachDebugClient: what it refuses, and a client that configures
 * breakpoints before configurationDone and then sees the program stop at one.
 * The client's side is a socket pair whose requests are written up front. */
#include <fcntl.h>
#include <string.h>
#include <sys/socket.h>
#include <unistd.h>

#include "host_check.h"
#include "pelkor.h"

static const char kSource[] =
    "fn Sum() {\n"
    "    let a = 1;\n"
    "    let b = a + 1;\n"
    "    return b;\n"
    "}\n";

static void Request(int fd, const char* json) {
    char header[64];
    int n = snprintf(header, sizeof header, "Content-Length: %zu\r\n\r\n", strlen(json));
    CHECK(write(fd, header, (size_t)n) == n);
    CHECK(write(fd, json, strlen(json)) == (ssize_t)strlen(json));
}

/* Everything the server has sent so far. */
static size_t Replies(int fd, char* out, size_t size) {
    size_t have = 0;
    ssize_t got;
    while (have + 1 < size && (got = recv(fd, out + have, size - 1 - have, MSG_DONTWAIT)) > 0)
        have += (size_t)got;
    out[have] = '\0';
    return have;
}

int main(void) {
    int pair[2];
    CHECK(PelkorAttachDebugClient(0) == PELKOR_ERR_NOT_INITIALIZED);
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);

    /* Not a stream socket: refused, and the descriptor stays the caller's. */
    int pipeEnds[2];
    CHECK(pipe(pipeEnds) == 0);
    CHECK(PelkorAttachDebugClient(pipeEnds[0]) == PELKOR_ERR_INVALID_ARGUMENT);
    CHECK(fcntl(pipeEnds[0], F_GETFD) >= 0);
    close(pipeEnds[0]);
    close(pipeEnds[1]);
    CHECK(socketpair(AF_UNIX, SOCK_DGRAM, 0, pair) == 0);
    CHECK(PelkorAttachDebugClient(pair[0]) == PELKOR_ERR_INVALID_ARGUMENT);
    close(pair[0]);
    close(pair[1]);
    CHECK(PelkorAttachDebugClient(-1) == PELKOR_ERR_INVALID_ARGUMENT);

    /* A client that leaves before configurationDone. */
    CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    Request(pair[0], "{\"seq\":1,\"command\":\"initialize\",\"arguments\":{}}");
    close(pair[0]);
    CHECK(PelkorAttachDebugClient(pair[1]) == PELKOR_ERR_INCOMPLETE);
    PelkorShutdownVM(0);

    /* A client that sets a breakpoint first; the server end starts non-blocking. */
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    PelkorContext* ctx = NULL;
    CHECK(PelkorCreateContext(NULL, &ctx) == PELKOR_OK);
    CHECK(PelkorLoadSourceText(ctx, kSource, "debugged.pk") == PELKOR_OK);
    CHECK(socketpair(AF_UNIX, SOCK_STREAM, 0, pair) == 0);
    CHECK(fcntl(pair[1], F_SETFL, O_NONBLOCK) == 0);
    Request(pair[0], "{\"seq\":1,\"command\":\"initialize\",\"arguments\":{}}");
    Request(pair[0],
            "{\"seq\":2,\"command\":\"setBreakpoints\",\"arguments\":{\"source\":"
            "{\"path\":\"debugged.pk\"},\"breakpoints\":[{\"line\":3}]}}");
    Request(pair[0], "{\"seq\":3,\"command\":\"configurationDone\"}");
    /* Read at the stop. */
    Request(pair[0], "{\"seq\":4,\"command\":\"evaluate\",\"arguments\":{\"expression\":\"a\"}}");
    Request(pair[0], "{\"seq\":5,\"command\":\"continue\"}");
    CHECK(PelkorAttachDebugClient(pair[1]) == PELKOR_OK);
    CHECK((fcntl(pair[1], F_GETFL) & O_NONBLOCK) == 0);
    CHECK(PelkorAttachDebugClient(pair[1]) == PELKOR_ERR_INVALID_ARGUMENT);

    static char seen[65536];
    Replies(pair[0], seen, sizeof seen);
    CHECK(strstr(seen,
                 "\"command\":\"setBreakpoints\",\"body\":{\"breakpoints\":"
                 "[{\"verified\":true,\"id\":1,\"line\":3}]}") != NULL);
    CHECK(strstr(seen, "\"command\":\"configurationDone\"") != NULL);
    CHECK(strstr(seen, "\"stopped\"") == NULL);

    PelkorValue result = 0;
    CHECK(PelkorCall(ctx, "Sum", NULL, 0, &result, NULL, 0) == PELKOR_OK);
    CHECK(PelkorAsInt(result) == 2);
    PelkorReleaseValue(result);
    Replies(pair[0], seen, sizeof seen);
    CHECK(strstr(seen,
                 "\"event\":\"stopped\",\"body\":{\"reason\":\"breakpoint\","
                 "\"description\":\"Breakpoint 1\"") != NULL);
    CHECK(strstr(seen, "\"body\":{\"result\":\"1\",\"type\":\"int\"") != NULL);
    /* The continue response is all the client hears of the resume. */
    CHECK(strstr(seen, "\"event\":\"continued\"") == NULL);

    PelkorShutdownVM(7);
    Replies(pair[0], seen, sizeof seen);
    CHECK(strstr(seen, "\"event\":\"exited\",\"body\":{\"exitCode\":7}") != NULL);
    CHECK(strstr(seen, "\"event\":\"terminated\"") != NULL);
    close(pair[0]);
    return failures;
}
