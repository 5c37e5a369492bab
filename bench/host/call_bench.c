/* The cost of a call from a C host into script code, side by side with Lua
 * 5.4 doing the same work in the same run: a two-argument function that adds
 * its arguments, called through a held reference and by name.  Prints one
 * line per case with the nanoseconds per call.
 *
 *   call_bench [calls]      (default 2000000) */
#include <lauxlib.h>
#include <lua.h>
#include <lualib.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>

#include "pelkor.h"

/* Times four loops of the same shape, two per runtime: each passes (i, 2), reads the integer
   result into g_sink, gives the result back and returns the mean nanoseconds per call. The main
   function sets up both runtimes with equivalent functions, warms them up, runs all the cases in
   three rounds and prints the lowest mean of each. Function handles are taken once before the
   timing and released before the runtimes are shut down. */
static double NowNs(void) {
    struct timespec t;
    clock_gettime(CLOCK_MONOTONIC, &t);
    return (double)t.tv_sec * 1e9 + (double)t.tv_nsec;
}

/* Collects every result and is printed at the end, so the compiler can't drop the calls as unused
   work. */
static long long g_sink;

static double PelkorByValue(PelkorContext* ctx, PelkorValue f, long calls) {
    double start = NowNs();
    for (long i = 0; i < calls; i++) {
        PelkorValue args[2] = {PelkorInt(i), PelkorInt(2)}, r = 0;
        PelkorCallValue(ctx, f, args, 2, &r, NULL, 0);
        g_sink += PelkorAsInt(r);
        /* Releasing the result is part of what a host does for each call, so it stays inside the
           timed loop. */
        PelkorReleaseValue(r);
    }
    return (NowNs() - start) / (double)calls;
}

/* The name is passed again on every call, so getting from the name to the function counts in the
   time. */
static double PelkorByName(PelkorContext* ctx, const char* name, long calls) {
    double start = NowNs();
    for (long i = 0; i < calls; i++) {
        PelkorValue args[2] = {PelkorInt(i), PelkorInt(2)}, r = 0;
        PelkorCall(ctx, name, args, 2, &r, NULL, 0);
        g_sink += PelkorAsInt(r);
        PelkorReleaseValue(r);
    }
    return (NowNs() - start) / (double)calls;
}

static double LuaByValue(lua_State* L, int ref, long calls) {
    double start = NowNs();
    for (long i = 0; i < calls; i++) {
        /* The function must be pushed before its arguments. lua_call then pops all three and
           leaves one result, which lua_pop removes; without that pop the Lua stack would grow by a
           slot on each turn. */
        lua_rawgeti(L, LUA_REGISTRYINDEX, ref);
        lua_pushinteger(L, i);
        lua_pushinteger(L, 2);
        lua_call(L, 2, 1);
        g_sink += lua_tointeger(L, -1);
        lua_pop(L, 1);
    }
    return (NowNs() - start) / (double)calls;
}

static double LuaByName(lua_State* L, const char* name, long calls) {
    double start = NowNs();
    for (long i = 0; i < calls; i++) {
        /* Looks the name up in the globals table on every turn, the counterpart of PelkorByName. */
        lua_getglobal(L, name);
        lua_pushinteger(L, i);
        lua_pushinteger(L, 2);
        lua_call(L, 2, 1);
        g_sink += lua_tointeger(L, -1);
        lua_pop(L, 1);
    }
    return (NowNs() - start) / (double)calls;
}

int main(int argc, char** argv) {
    long calls = argc > 1 ? atol(argv[1]) : 2000000;
    PelkorContext* ctx = NULL;
    if (PelkorInitVM(NULL) != PELKOR_OK || PelkorCreateContext(NULL, &ctx) != PELKOR_OK) return 1;
    /* The two functions have the same body and differ only in their type annotations, so the typed
       and untyped rows show what the annotations change. */
    if (PelkorLoadSourceText(ctx,
                             "fn Add(a, b) { return a + b; }\n"
                             "fn AddTyped(a: int, b: int): int { return a + b; }\n",
                             "bench.pk") != PELKOR_OK)
        return 1;
    PelkorValue add = PelkorGetFunction(ctx, "Add");
    PelkorValue addTyped = PelkorGetFunction(ctx, "AddTyped");

    lua_State* L = luaL_newstate();
    luaL_openlibs(L);
    if (luaL_dostring(L, "function add(a, b) return a + b end") != LUA_OK) return 1;
    lua_getglobal(L, "add");
    /* luaL_ref pops the function and stores it in the registry, which keeps it alive and leaves
       the stack empty for the timed loops. */
    int ref = luaL_ref(L, LUA_REGISTRYINDEX);

    /* Warm up both, then measure each case three times and keep the best. */
    PelkorByValue(ctx, add, calls / 10);
    LuaByValue(L, ref, calls / 10);
    /* 1e18 ns is over 31 years per call, so the first round replaces every entry. */
    double best[6] = {1e18, 1e18, 1e18, 1e18, 1e18, 1e18};
    for (int round = 0; round < 3; round++) {
        /* C leaves the order in which these initializers run unspecified, but each result still
           lands at its own index. The rows printed below rely on those indexes: 0 to 3 for Pelkor,
           4 and 5 for Lua. */
        double t[6] = {PelkorByValue(ctx, add, calls),      PelkorByName(ctx, "Add", calls),
                       PelkorByValue(ctx, addTyped, calls), PelkorByName(ctx, "AddTyped", calls),
                       LuaByValue(L, ref, calls),           LuaByName(L, "add", calls)};
        /* Other activity on the machine mostly adds time, so the lowest mean is the least
           disturbed one. */
        for (int k = 0; k < 6; k++)
            if (t[k] < best[k]) best[k] = t[k];
    }
    printf("host-to-script call, ns per call (best of 3 x %ld calls)\n", calls);
    printf("  pelkor held function (untyped)  %7.1f\n", best[0]);
    printf("  pelkor by name (untyped)        %7.1f\n", best[1]);
    printf("  pelkor held function (typed)    %7.1f\n", best[2]);
    printf("  pelkor by name (typed)          %7.1f\n", best[3]);
    printf("  lua 5.4 held function           %7.1f\n", best[4]);
    printf("  lua 5.4 by name                 %7.1f\n", best[5]);
    /* Above 1 means Pelkor is slower: 60 ns against 40 ns prints 1.50. */
    printf("  ratio held %.2f, by name %.2f (untyped pelkor / lua)\n", best[0] / best[4],
           best[1] / best[5]);
    /* Goes to stderr so that stdout holds only the results. */
    fprintf(stderr, "(sink %lld)\n", g_sink);
    PelkorReleaseValue(add);
    PelkorReleaseValue(addTyped);
    lua_close(L);
    PelkorShutdownVM(0);
    return 0;
}
