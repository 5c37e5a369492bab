/* A context's file watches and signal handlers end with the context, whatever
 * their callback is: a callback that belongs to another scope (here a
 * function of another context) belongs, as a watch or a handler, to the code
 * that set it. */
#include <signal.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>

#include "host_check.h"
#include "pelkor.h"

static const char* kSetter =
    "fn Watch(path, f) { return FileWatch.Open(path, f); }\n"
    "fn OnUsr1(f) { return VM.OnSignal(10, f); }\n";
static const char* kOwner = "fn Seen(a, b) { return 0; }\n";

/* Raises SIGUSR1 in a child: 128 + 10 when no script handler is left (the
 * process ends at once), 0 when a handler took the signal. */
static int StatusAfterUsr1(void) {
    pid_t child = fork();
    if (child == 0) {
        raise(SIGUSR1);
        _exit(0);
    }
    int status = 0;
    if (waitpid(child, &status, 0) != child || !WIFEXITED(status)) return -1;
    return WEXITSTATUS(status);
}

int main(void) {
    PelkorContext* setter = NULL;
    PelkorContext* owner = NULL;
    PelkorValue seen = 0, result = 0;
    char error[160];
    char dir[] = "/tmp/pelkor_watchXXXXXX";
    CHECK(mkdtemp(dir) != NULL);
    CHECK(PelkorInitVM(NULL) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &setter) == PELKOR_OK);
    CHECK(PelkorCreateContext(NULL, &owner) == PELKOR_OK);
    CHECK(PelkorLoadSourceText(setter, kSetter, "setter.pk") == PELKOR_OK);
    CHECK(PelkorLoadSourceText(owner, kOwner, "owner.pk") == PELKOR_OK);
    seen = PelkorGetFunction(owner, "Seen");
    CHECK(PelkorIsCallable(seen));

    PelkorValue args[2] = {PelkorString(dir), seen};
    int rc = PelkorCall(setter, "Watch", args, 2, &result, error, sizeof error);
    if (rc != PELKOR_OK) fprintf(stderr, "Watch: %d %s\n", rc, error);
    CHECK(rc == PELKOR_OK);
    PelkorReleaseValue(result);
    PelkorReleaseValue(args[0]);
    rc = PelkorCall(setter, "OnUsr1", &seen, 1, &result, error, sizeof error);
    if (rc != PELKOR_OK) fprintf(stderr, "OnUsr1: %d %s\n", rc, error);
    CHECK(rc == PELKOR_OK);
    PelkorReleaseValue(result);

    CHECK(PelkorHasWork(NULL) == 1); /* the open watch */
    CHECK(StatusAfterUsr1() == 0);
    CHECK(PelkorDestroyContext(setter) == PELKOR_OK);
    CHECK(PelkorHasWork(NULL) == 0);
    CHECK(StatusAfterUsr1() == 128 + SIGUSR1);

    PelkorReleaseValue(seen);
    CHECK(PelkorDestroyContext(owner) == PELKOR_OK);
    PelkorShutdownVM(0);
    rmdir(dir);
    return failures;
}
