// The hidden cost of indexing: a loop summing a 10^6-element int array, run by
// the interpreter as compiled from source and as the fused loop of slot
// instructions (ITER_BEGIN, LOCAL_ARR_LL, ARITH_LL, ITER_NEXT), and the same
// loop in Lua 5.4 as the yardstick when lua5.4 is installed.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "bytecode/chunk.h"
#include "compiler/compile.h"
#include "core/hash.h"
#include "bytecode/opcodes.h"
#include "core/function.h"
#include "core/object.h"
#include "core/ops.h"
#include "core/slab.h"
#include "vm/bridge.h"
#include "vm/fiber.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace {

using namespace pelkor;

constexpr int64_t N = 1000000;
constexpr int64_t EXPECTED = N * (N - 1) / 2;  // elements 0 .. N - 1

// sum(a, s, i, bound): for i in i..bound { t = a[i]; s += t }; return s.
Value SumFunction() {
    Chunk* chunk = NewChunk();
    const uint8_t code[] = {
        OP_ITER_BEGIN,   2, 3,         18, 0,  // 0: empty range -> 18
        OP_LOCAL_ARR_LL, 4, 0,         2,      // 5: t = a[i]
        OP_ARITH_LL,     1, BINOP_ADD, 4,      // 9: s = s + t
        OP_ITER_NEXT,    2, 3,         5,  0,  // 13: i < bound -> 5
        OP_RETURN_L,     1,                    // 18
    };
    for (uint8_t b : code) EmitByte(chunk, b);
    chunk->maxStackDepth = 4;
    chunk->validated = 1;
    chunk->linked = 1;
    return NewFunction("sum", 4, chunk);
}

// The same loop as a script (untyped, so the element is read by GET_INDEX_LOCAL).
constexpr const char* SUM_SOURCE =
    "fn Sum(a, n) { let s = 0; iter (i from 0 to n - 1) { s = s + a[i]; } return s; }\n"
    "fn Main() { return 0; }\n";

// Runs the sum function over the array for every turn of the benchmark.
void RunSum(benchmark::State& state, Value sum, int argc) {
    Vm* vm = NewVmState();
    SelectVm(vm);
    VmConfig config = {};
    config.installSignals = -1;
    config.ioPool = -1;
    if (InitVmEx(&config) != 0) {
        state.SkipWithError("InitVmEx failed");
        return;
    }
    Value host = NewBareFiber(16, 64);
    InstallOperandStack(FiberOf(host));
    g_rt.currentFiber = FiberOf(host);
    Value array = NewIntArray(uint32_t(N));
    for (int64_t i = 0; i < N; i++) static_cast<int64_t*>(AsCell(array)->payloadB.p)[i] = i;
    Chunk* program = nullptr;
    if (argc == 2) {
        program = CompileSource(SUM_SOURCE, "sum.pk", COMPILE_MODULE, nullptr);
        sum = program ? FindFunctionByHash(program, HashName("Sum")) : VALUE_NONE;
        if (!sum) {
            state.SkipWithError("the sum does not compile");
            return;
        }
        RetainValue(sum);
    }
    for (auto _ : state) {
        PushOperand(array);
        if (argc == 2) {
            PushOperandOwned(MakeInt(N));
        } else {
            PushOperandOwned(MakeInt(0));
            PushOperandOwned(MakeInt(0));
            PushOperandOwned(MakeInt(N - 1));
        }
        PushOperand(sum);
        Value r = CallWithoutPreemption(uint32_t(argc));
        if (r != MakeInt(EXPECTED)) {
            state.SkipWithError("wrong sum");
            break;
        }
    }
    state.SetItemsProcessed(state.iterations() * N);
    ReleaseValue(sum);
    if (program) FreeChunk(program);
    ReleaseValue(array);
    g_rt.currentFiber = nullptr;
    g_rt.stack = {nullptr, 0, 0};
    ReleaseValue(host);
    ShutdownVm(0);
    FreeVmState(vm);
}

void BM_PelkorCompiledSum(benchmark::State& state) { RunSum(state, VALUE_NONE, 2); }
void BM_PelkorFusedSlotSum(benchmark::State& state) { RunSum(state, SumFunction(), 4); }
BENCHMARK(BM_PelkorCompiledSum)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_PelkorFusedSlotSum)->Unit(benchmark::kMillisecond);

// The Lua program times its own loop (without start-up and filling the table)
// and prints the seconds of one run.
constexpr const char* LUA_SUM =
    "local n = 1000000\n"
    "local a = {}\n"
    "for i = 1, n do a[i] = i - 1 end\n"
    "local reps = tonumber(arg[1])\n"
    "local t0 = os.clock()\n"
    "local s\n"
    "for r = 1, reps do s = 0; for i = 1, n do s = s + a[i] end end\n"
    "local t1 = os.clock()\n"
    "assert(s == n * (n - 1) // 2)\n"
    "print((t1 - t0) / reps)\n";

void BM_Lua54SumIntArray(benchmark::State& state) {
    if (std::system("command -v lua5.4 > /dev/null 2>&1") != 0) {
        state.SkipWithError("lua5.4 is not installed");
        return;
    }
    char path[] = "/tmp/pelkor-index-bench-XXXXXX";
    const int fd = mkstemp(path);
    FILE* script = fd >= 0 ? fdopen(fd, "w") : nullptr;
    if (!script) {
        state.SkipWithError("no temporary file");
        return;
    }
    std::fputs(LUA_SUM, script);
    std::fclose(script);
    const std::string command = std::string("lua5.4 ") + path + " 10";
    for (auto _ : state) {
        FILE* out = popen(command.c_str(), "r");
        double seconds = -1;
        if (!out || std::fscanf(out, "%lf", &seconds) != 1) seconds = -1;
        if (out) pclose(out);
        if (seconds < 0) {
            state.SkipWithError("lua5.4 failed");
            break;
        }
        state.SetIterationTime(seconds);
    }
    state.SetItemsProcessed(state.iterations() * N);
    std::remove(path);
}
BENCHMARK(BM_Lua54SumIntArray)->UseManualTime()->Iterations(5)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
