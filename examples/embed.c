/*
 * Runs a script function from a C host: start the VM, create a context, load source text, call
 * Add, then shut down, which also destroys the context.
 */
#include <stdio.h>
#include "pelkor.h"

int main(void) {
    PelkorContext* ctx;
    PelkorValue args[2] = {PelkorInt(20), PelkorInt(22)}, sum;
    PelkorInitVM(NULL);
    PelkorCreateContext(NULL, &ctx);
    PelkorLoadSourceText(ctx, "fn Add(a, b) { return a + b; }", "inline.pk");
    if (PelkorCall(ctx, "Add", args, 2, &sum, NULL, 0) == PELKOR_OK)
        printf("20 + 22 = %lld\n", (long long)PelkorAsInt(sum));
    PelkorShutdownVM(0);
    return 0;
}
