// The interpreter's dispatch on hand-built chunks: a counting loop of local
// compare-and-jump, increment and arithmetic instructions, and a recursive
// Fibonacci through CALL_SELF and through CALL_GLOBAL.  Each reports the
// bytecode instructions executed per second ("instr/s").
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <vector>

#include "bytecode/chunk.h"
#include "bytecode/opcodes.h"
#include "core/function.h"
#include "core/hash.h"
#include "core/ops.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/string.h"
#include "vm/bridge.h"
#include "vm/fiber.h"
#include "vm/stack.h"
#include "vm/vm.h"

namespace {

using namespace pelkor;

// A started VM with a bare fiber installed as the running one.
struct BenchVm {
    Vm* vm = nullptr;
    Value fiber = VALUE_NONE;
    BenchVm() {
        vm = NewVmState();
        SelectVm(vm);
        VmConfig c = {};
        c.installSignals = -1;
        c.ioPool = -1;
        if (InitVmEx(&c) != 0) std::abort();
        fiber = NewBareFiber(64, 4096);
        InstallOperandStack(FiberOf(fiber));
        g_rt.currentFiber = FiberOf(fiber);
        vm->runningFiberValue = fiber;
    }
    ~BenchVm() {
        g_rt.currentFiber = nullptr;
        vm->runningFiberValue = VALUE_NONE;
        g_rt.stack = {nullptr, 0, 0};
        ReleaseValue(fiber);
        ShutdownVm(0);
        FreeVmState(vm);
    }
};

Chunk* MakeChunk(const std::vector<uint8_t>& code, uint16_t maxStack) {
    Chunk* chunk = NewChunk();
    chunk->code = static_cast<uint8_t*>(std::malloc(code.size() + 1));
    if (!code.empty()) std::memcpy(chunk->code, code.data(), code.size());
    chunk->length = chunk->capacity = uint32_t(code.size());
    chunk->maxStackDepth = maxStack;
    chunk->validated = 1;
    chunk->linked = 1;
    return chunk;
}

Value MakeFunction(const char* name, int arity, Chunk* chunk) {
    Value fn = NewFunction(name, arity, chunk);
    UpdateParamSummary(GetFunctionRecord(fn));
    return fn;
}

// Calls fn(arg) to completion without preemption; the result is dropped.
int64_t Run(Value fn, int64_t arg) {
    PushOperandOwned(MakeInt(arg));
    PushOperand(fn);
    Value r = CallWithoutPreemption(1);
    const int64_t n = ValueToInt(r);
    ReleaseValue(r);
    return n;
}

// count(n): i = 0; sum = 0; while (i < n) { i += 1; sum += i; } return sum
// Four instructions a turn: CMP_JUMP_LL, INC_LOCAL, ARITH_LL, LOOP.
void BM_CountingLoop(benchmark::State& state) {
    BenchVm vm;
    const std::vector<uint8_t> code = {
        OP_IMM8,
        0,
        OP_SET_LOCAL1,
        OP_IMM8,
        0,
        OP_SET_LOCAL2,  // 0..5
        OP_CMP_JUMP_LL,
        1,
        0,
        CMP_LT,
        9,
        0,  // 6: exit unless i < n
        OP_INC_LOCAL,
        1,  // 12
        OP_ARITH_LL,
        2,
        BINOP_ADD,
        1,  // 14
        OP_LOOP,
        15,
        0,  // 18: back to 6
        OP_GET_LOCAL2,
        OP_RETURN,  // 21
    };
    Value fn = MakeFunction("count", 3, MakeChunk(code, 2));
    GetFunctionRecord(fn)->paramTypes[1] = PARAM_OPTIONAL;
    GetFunctionRecord(fn)->paramTypes[2] = PARAM_OPTIONAL;
    UpdateParamSummary(GetFunctionRecord(fn));
    const int64_t n = state.range(0);
    int64_t instructions = 0;
    for (auto _ : state) {
        const int64_t sum = Run(fn, n);
        if (sum != n * (n + 1) / 2) state.SkipWithError("wrong sum");
        instructions += 4 * n + 7;
    }
    state.counters["instr/s"] =
        benchmark::Counter(double(instructions), benchmark::Counter::kIsRate);
    ReleaseValue(fn);
}
BENCHMARK(BM_CountingLoop)->Arg(100000);

// Instructions fib(n) executes: 3 in a leaf, 7 in every other call.
int64_t FibInstructions(int64_t n) {
    return n < 2 ? 3 : 7 + FibInstructions(n - 1) + FibInstructions(n - 2);
}
int64_t Fib(int64_t n) { return n < 2 ? n : Fib(n - 1) + Fib(n - 2); }

// fib(n): n < 2 ? n : fib(n - 1) + fib(n - 2), the recursion by `call`.
std::vector<uint8_t> FibCode(const std::vector<uint8_t>& call) {
    std::vector<uint8_t> code = {
        OP_CMP_JUMP_LC, 0,        CMP_LT, 2, 2, 0,  // on to the leaf when n < 2
        OP_GET_LOCAL0,  OP_RETURN};
    for (int8_t k : {1, 2}) {
        code.insert(code.end(), {OP_ARITH_L_IMM8, 0, BINOP_SUB, uint8_t(k)});
        code.insert(code.end(), call.begin(), call.end());
    }
    code.insert(code.end(), {OP_ADD, OP_RETURN});
    return code;
}

void RunFib(benchmark::State& state, Value fn) {
    const int64_t n = state.range(0);
    const int64_t expected = Fib(n), perCall = FibInstructions(n);
    int64_t instructions = 0;
    for (auto _ : state) {
        if (Run(fn, n) != expected) state.SkipWithError("wrong result");
        instructions += perCall;
    }
    state.counters["instr/s"] =
        benchmark::Counter(double(instructions), benchmark::Counter::kIsRate);
}

void BM_RecursiveCallSelf(benchmark::State& state) {
    BenchVm vm;
    Value fn = MakeFunction("fib", 1, MakeChunk(FibCode({OP_CALL_SELF, 1}), 2));
    RunFib(state, fn);
    ReleaseValue(fn);
}
BENCHMARK(BM_RecursiveCallSelf)->Arg(20);

void BM_RecursiveCallGlobal(benchmark::State& state) {
    BenchVm vm;
    Chunk* chunk = MakeChunk({}, 2);
    const uint16_t name = uint16_t(AddConstant(chunk, NewString("fib")));
    const std::vector<uint8_t> code =
        FibCode({OP_CALL_GLOBAL, uint8_t(name & 0xFF), uint8_t(name >> 8), 1});
    std::free(chunk->code);
    chunk->code = static_cast<uint8_t*>(std::malloc(code.size()));
    std::memcpy(chunk->code, code.data(), code.size());
    chunk->length = chunk->capacity = uint32_t(code.size());
    Value fn = MakeFunction("fib", 1, chunk);
    RetainValue(fn);
    DefineInScope(g_rootScope, HashName("fib"), fn);
    RunFib(state, fn);
    ReleaseValue(fn);
}
BENCHMARK(BM_RecursiveCallGlobal)->Arg(20);

}  // namespace

BENCHMARK_MAIN();
