// Hand-written IR compiled to machine code and run through the boxed entry,
// as the engine enters it: arithmetic and its edge values, loops with their
// safe point, argument placement, direct calls, error exits and what they
// release, the retained class of JIT_NEW, and the declines.
#include <gtest/gtest.h>

#include <cmath>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <limits>
#include <sstream>
#include <string>

#include "../vm/run_test_support.h"
#include "bytecode/chunk.h"
#include "core/class.h"
#include "core/error.h"
#include "core/modules.h"
#include "core/scope.h"
#include "core/slab.h"
#include "core/string.h"
#include "ir_bytes.h"
#include "jit/codegen.h"
#include "jit/ir.h"
#include "jit/jit_driver.h"
#include "jit/jit_stats.h"
#include "jit/runtime_helpers.h"
#include "vm/hooks.h"

namespace pelkor {
namespace {

using test::Bytes;
using test::F64;
using test::Join;
using test::U16;
using test::U64;

constexpr int64_t MIN64 = std::numeric_limits<int64_t>::min();
constexpr int64_t MAX64 = std::numeric_limits<int64_t>::max();

Bytes Op(JitOp op, Bytes operands = {}) {
    Bytes b = {uint8_t(op)};
    b.insert(b.end(), operands.begin(), operands.end());
    return b;
}

struct CodegenTest : test::RunningFiberFixture {
    std::vector<Value> functions;

    void TearDown() override {
        for (Value f : functions) ReleaseValue(f);
        functions.clear();
        test::RunningFiberFixture::TearDown();
    }

    // A function named name whose chunk holds ir, with the parameter and result masks.
    Value Make(const char* name, std::vector<uint32_t> params, int32_t result, const Bytes& ir) {
        Chunk* chunk = NewChunk();
        chunk->jitIr = static_cast<uint8_t*>(std::malloc(ir.size() + 1));
        if (!ir.empty()) std::memcpy(chunk->jitIr, ir.data(), ir.size());
        chunk->irLength = uint32_t(ir.size());
        chunk->irCapacity = uint32_t(ir.size() + 1);
        Value fn = NewFunction(name, int(params.size()), chunk);
        FunctionRecord* r = GetFunctionRecord(fn);
        for (size_t i = 0; i < params.size(); i++) r->paramTypes[i] = params[i];
        r->resultType = result;
        UpdateParamSummary(r);
        functions.push_back(fn);
        return fn;
    }
    Value Compiled(const char* name, std::vector<uint32_t> params, int32_t result,
                   const Bytes& ir) {
        Value fn = Make(name, std::move(params), result, ir);
        CompileFunctionX64(fn);
        EXPECT_NE(GetFunctionRecord(fn)->nativeEntry, nullptr) << name;
        return fn;
    }
    // The boxed entry with the arguments (taken over).
    Value Call(Value fn, std::vector<Value> args) {
        const FunctionRecord* r = GetFunctionRecord(fn);
        Value in[MAX_CALL_ARGUMENTS + 1] = {};
        for (size_t i = 0; i < args.size(); i++) in[i] = args[i];
        Value out = reinterpret_cast<NativeEntry>(r->nativeEntry)(in, int(args.size()));
        for (Value a : args) ReleaseValue(a);
        return out;
    }
    int64_t CallInt(Value fn, std::vector<Value> args) {
        Value v = Call(fn, std::move(args));
        const int64_t n = ValueToInt(v);
        ReleaseValue(v);
        return n;
    }
    double CallFloat(Value fn, std::vector<Value> args) {
        Value v = Call(fn, std::move(args));
        const double d = ValueToFloat(v);
        ReleaseValue(v);
        return d;
    }
    int64_t TakeError() {
        const int64_t code = test::PendingCode(rf);
        ClearPending();
        return code;
    }
};

// r2 = r0 op r1; return r2.
Bytes Binary(uint8_t op) { return Join({Op(JIT_ARITH_II, {2, op, 0, 1}), Op(JIT_RET, {2})}); }

TEST_F(CodegenTest, IntegerArithmeticThroughTheBoxedEntry) {
    struct Case {
        uint8_t op;
        int64_t a, b, want;
    };
    const Case cases[] = {
        {JIT_ADD, 3, 4, 7},     {JIT_SUB, 3, 10, -7}, {JIT_MUL, -6, 7, -42}, {JIT_DIV, -7, 2, -3},
        {JIT_MOD, -7, 2, -1},   {JIT_DIV, 7, -1, -7}, {JIT_MOD, 7, -1, 0},   {JIT_AND, 12, 10, 8},
        {JIT_OR, 12, 10, 14},   {JIT_XOR, 12, 10, 6}, {JIT_SHL, 1, 65, 2},   {JIT_SHR, -16, 2, -4},
        {JIT_USHR, -1, 60, 15},
    };
    for (const Case& c : cases) {
        Value fn = Compiled("f", {TYPE_INT, TYPE_INT}, TYPE_INT, Binary(c.op));
        EXPECT_EQ(CallInt(fn, {MakeInt(c.a), MakeInt(c.b)}), c.want) << int(c.op) << " " << c.a;
        EXPECT_EQ(test::PendingCode(rf), -1);
    }
    // The most negative integer divided by -1 stays itself (no trap); the
    // operands are made inside, since they are no small ints.
    const Bytes minDiv =
        Join({Op(JIT_IMM, Join({{0}, U64(uint64_t(MIN64))})), Op(JIT_IMM8, {1, 0xFF}),
              Op(JIT_ARITH_II, {2, JIT_DIV, 0, 1}), Op(JIT_ARITH_II, {3, JIT_MOD, 0, 1}),
              Op(JIT_ARITH_II, {4, JIT_XOR, 2, 3}), Op(JIT_RET, {4})});
    EXPECT_EQ(CallInt(Compiled("m", {}, TYPE_INT, minDiv), {}), MIN64);
}

TEST_F(CodegenTest, ResultsOutsideTheSmallRangeAreBoxed) {
    const Bytes ir = Join({Op(JIT_ARITH_IMM8, {1, JIT_ADD, 0, 1}), Op(JIT_RET, {1})});
    Value fn = Compiled("inc", {TYPE_INT}, TYPE_INT, ir);
    Value big = Call(fn, {MakeInt(SMALL_INT_MAX)});
    ASSERT_TRUE(IsCellValue(big));
    EXPECT_EQ(ValueToInt(big), SMALL_INT_MAX + 1);
    ReleaseValue(big);
    Value small = Call(fn, {MakeInt(SMALL_INT_MAX - 1)});
    EXPECT_TRUE(IsSmallInt(small));
    EXPECT_EQ(SmallIntValue(small), SMALL_INT_MAX);
    // Bool and char results are tagged by kind.
    Value b = Call(Compiled("b", {TYPE_BOOL}, TYPE_BOOL, Op(JIT_RET, {0})), {MakeBool(true)});
    EXPECT_EQ(b, MakeBool(true));
    Value ch = Call(Compiled("c", {TYPE_CHAR}, TYPE_CHAR, Op(JIT_RET, {0})), {MakeChar(0x263A)});
    EXPECT_EQ(ch, MakeChar(0x263A));
}

TEST_F(CodegenTest, ImmediateFormsAndZeroDivisors) {
    struct Case {
        uint8_t op;
        int8_t k;
        int64_t a, want;
    };
    const Case cases[] = {
        {JIT_SUB, 5, 3, -2},   {JIT_MUL, -3, 7, -21}, {JIT_DIV, -1, 9, -9}, {JIT_MOD, -1, 9, 0},
        {JIT_DIV, 3, -10, -3}, {JIT_MOD, 3, -10, -1}, {JIT_SHL, 65, 3, 6},  {JIT_AND, 6, 5, 4},
    };
    for (const Case& c : cases) {
        const Bytes ir = Join({Op(JIT_ARITH_IMM8, {1, c.op, 0, uint8_t(c.k)}), Op(JIT_RET, {1})});
        EXPECT_EQ(CallInt(Compiled("k", {TYPE_INT}, TYPE_INT, ir), {MakeInt(c.a)}), c.want)
            << int(c.op);
    }
    const Bytes mod0 = Join({Op(JIT_ARITH_IMM8, {1, JIT_MOD, 0, 0}), Op(JIT_RET, {1})});
    EXPECT_EQ(CallInt(Compiled("z", {TYPE_INT}, TYPE_INT, mod0), {MakeInt(4)}), 0);
    EXPECT_EQ(TakeError(), ERR_MOD_BY_ZERO);
    EXPECT_EQ(CallInt(Compiled("d", {TYPE_INT, TYPE_INT}, TYPE_INT, Binary(JIT_DIV)),
                      {MakeInt(4), MakeInt(0)}),
              0);
    EXPECT_EQ(TakeError(), ERR_DIV_BY_ZERO);
}

TEST_F(CodegenTest, FloatsMatchTheInterpreter) {
    const Bytes div = Join({Op(JIT_ARITH_FF, {2, JIT_DIV, 0, 1}), Op(JIT_RET, {2})});
    Value fdiv = Compiled("fd", {TYPE_FLOAT, TYPE_FLOAT}, TYPE_FLOAT, div);
    EXPECT_DOUBLE_EQ(CallFloat(fdiv, {MakeFloat(1.0), MakeFloat(4.0)}), 0.25);
    EXPECT_TRUE(std::isnan(CallFloat(fdiv, {MakeFloat(1.0), MakeFloat(NAN)})));
    EXPECT_EQ(test::PendingCode(rf), -1);
    CallFloat(fdiv, {MakeFloat(1.0), MakeFloat(-0.0)});
    EXPECT_EQ(TakeError(), ERR_DIV_BY_ZERO);

    // Negation flips only the sign: -(+0.0) is -0.0, as the interpreter gives.
    Value neg =
        Compiled("n", {TYPE_FLOAT}, TYPE_FLOAT, Join({Op(JIT_NEG_F, {1, 0}), Op(JIT_RET, {1})}));
    const double negZero = CallFloat(neg, {MakeFloat(0.0)});
    EXPECT_EQ(negZero, 0.0);
    EXPECT_TRUE(std::signbit(negZero));
    EXPECT_EQ(CallFloat(neg, {MakeFloat(-2.5)}), 2.5);

    // Float to int: NaN gives 0 and out-of-range values saturate.
    Value f2i =
        Compiled("t", {TYPE_FLOAT}, TYPE_INT, Join({Op(JIT_F2I, {1, 0}), Op(JIT_RET, {1})}));
    struct Case {
        double in;
        int64_t want;
    };
    for (const Case& c :
         {Case{NAN, 0}, Case{1e300, MAX64}, Case{-1e300, MIN64}, Case{-7.9, -7},
          Case{9223372036854775808.0, MAX64}, Case{-9223372036854775808.0, MIN64}}) {
        EXPECT_EQ(CallInt(f2i, {MakeFloat(c.in)}), c.want) << c.in;
    }
    // Inline square root and floor, and a two-argument math call.
    const Bytes math = Join({Op(JIT_CALL_BUILTIN, {1, 0, 3}), Op(JIT_CALL_BUILTIN, {2, 1, 9}),
                             Op(JIT_FIMM, Join({{3}, F64(0.5)})),
                             Op(JIT_ARITH_FF, {2, JIT_ADD, 2, 3}), Op(JIT_RET, {2})});
    EXPECT_DOUBLE_EQ(CallFloat(Compiled("s", {TYPE_FLOAT}, TYPE_FLOAT, math), {MakeFloat(30.0)}),
                     5.5);
}

TEST_F(CodegenTest, FloatComparisonsWithNaN) {
    // return 1 when the comparison holds, else 0.
    auto compare = [&](uint8_t cmp) {
        const Bytes ir = Join({Op(JIT_FCMP_JUMP, Join({{0, 1, cmp}, U16(5)})), Op(JIT_IMM8, {2, 1}),
                               Op(JIT_RET, {2}), Op(JIT_IMM8, {2, 0}), Op(JIT_RET, {2})});
        return Compiled("c", {TYPE_FLOAT, TYPE_FLOAT}, TYPE_INT, ir);
    };
    for (uint8_t cmp = JIT_EQ; cmp <= JIT_GE; cmp++) {
        Value fn = compare(cmp);
        EXPECT_EQ(CallInt(fn, {MakeFloat(NAN), MakeFloat(1.0)}), cmp == JIT_NEQ ? 1 : 0)
            << int(cmp);
        const bool lt = cmp == JIT_NEQ || cmp == JIT_LT || cmp == JIT_LE;
        EXPECT_EQ(CallInt(fn, {MakeFloat(1.0), MakeFloat(2.0)}), lt ? 1 : 0) << int(cmp);
    }
}

TEST_F(CodegenTest, LoopsCountTheirQuantumAndSeeInterrupts) {
    // r1 = 0; r2 = 0; do { r1 += r2; r2 += 1 } while (r2 < r0); return r1
    const Bytes ir =
        Join({Op(JIT_IMM8, {1, 0}), Op(JIT_IMM8, {2, 0}), Op(JIT_ARITH_II, {1, JIT_ADD, 1, 2}),
              Op(JIT_ARITH_IMM8, {2, JIT_ADD, 2, 1}),
              Op(JIT_CMP_LOOP, Join({{2, 0, JIT_LT}, U16(16)})), Op(JIT_RET, {1})});
    Value sum = Compiled("sum", {TYPE_INT}, TYPE_INT, ir);
    EXPECT_EQ(CallInt(sum, {MakeInt(100000)}), int64_t(100000) * 99999 / 2);
    EXPECT_EQ(test::PendingCode(rf), -1);
    EXPECT_LE(JitQuantumLeft, DEFAULT_QUANTUM);
    // A call-free loop keeps the count in a register and hands it back
    // exactly: one unit per back-edge taken (99 for 100 turns).
    JitQuantumLeft = 1000000;
    EXPECT_EQ(CallInt(sum, {MakeInt(100)}), 4950);
    EXPECT_EQ(JitQuantumLeft, 1000000 - 99);

    // A loop that calls out keeps the count in memory: the same one unit per
    // back-edge, and a count that runs out restarts at the fiber's quantum
    // with the loop going on.
    const Bytes calling =
        Join({Op(JIT_IMM8, {1, 0}), Op(JIT_IMM8, {2, 0}), Op(JIT_FIMM, Join({{1}, F64(4.0)})),
              Op(JIT_CALL_BUILTIN, {2, 1, 3}), Op(JIT_ARITH_II, {1, JIT_ADD, 1, 2}),
              Op(JIT_ARITH_IMM8, {2, JIT_ADD, 2, 1}),
              Op(JIT_CMP_LOOP, Join({{2, 0, JIT_LT}, U16(20)})), Op(JIT_RET, {1})});
    Value sumCalling = Compiled("sumCalling", {TYPE_INT}, TYPE_INT, calling);
    const int64_t restart = rf->quantum > 0 ? rf->quantum : DEFAULT_QUANTUM;
    for (int64_t q0 : {int64_t(1000000), int64_t(100), int64_t(99), int64_t(5), int64_t(1)}) {
        SCOPED_TRACE("quantum " + std::to_string(q0));
        JitQuantumLeft = q0;
        EXPECT_EQ(CallInt(sumCalling, {MakeInt(100)}), 4950);
        EXPECT_EQ(JitQuantumLeft, 99 < q0 ? q0 - 99 : restart - (99 - q0));
    }
    EXPECT_EQ(test::PendingCode(rf), -1);

    // An endless loop ends at the first safe point once an interrupt is asked for.
    Value spin = Compiled("spin", {}, TYPE_INT, Join({Op(JIT_LOOP, U16(3))}));
    JitQuantumLeft = 5;
    RequestInterrupt(rf);
    EXPECT_EQ(CallInt(spin, {}), 0);
    EXPECT_EQ(TakeError(), ERR_INTERRUPTED);
    rf->flags &= uint8_t(~FIBER_INTERRUPTED);
}

// Counted loops run four turns at a time: every trip count gives the plain
// loop's result and count, with the safe point at the same back-edge (a
// count that runs out restarts at the fiber's quantum).
TEST_F(CodegenTest, CountedLoopsKeepTheirCountAndSafePointInBlocks) {
    // r1 = 0; r2 = 0; do { r1 += r2; r2 += 1 } while (r2 < r0): turns - 1 back-edges.
    const Bytes atEnd =
        Join({Op(JIT_IMM8, {1, 0}), Op(JIT_IMM8, {2, 0}), Op(JIT_ARITH_II, {1, JIT_ADD, 1, 2}),
              Op(JIT_ARITH_IMM8, {2, JIT_ADD, 2, 1}),
              Op(JIT_CMP_LOOP, Join({{2, 0, JIT_LT}, U16(16)})), Op(JIT_RET, {1})});
    // r1 = 0; r2 = 0; while (r2 <= r0) { r1 += r2; r2 += 1 }: one back-edge a turn.
    const Bytes atTop = Join(
        {Op(JIT_IMM8, {1, 0}), Op(JIT_IMM8, {2, 0}),
         Op(JIT_CMP_JUMP, Join({{2, 0, JIT_LE}, U16(13)})), Op(JIT_ARITH_II, {1, JIT_ADD, 1, 2}),
         Op(JIT_ARITH_IMM8, {2, JIT_ADD, 2, 1}), Op(JIT_LOOP, U16(19)), Op(JIT_RET, {1})});
    Value doWhile = Compiled("doWhile", {TYPE_INT}, TYPE_INT, atEnd);
    Value whileLe = Compiled("whileLe", {TYPE_INT}, TYPE_INT, atTop);
    const int64_t restart = rf->quantum > 0 ? rf->quantum : DEFAULT_QUANTUM;
    // The count after e back-edges from q0, the plain loop's way.
    auto after = [&](int64_t q0, int64_t e) { return e < q0 ? q0 - e : restart - (e - q0); };
    for (int64_t q0 :
         {int64_t(1000000), int64_t(9), int64_t(6), int64_t(4), int64_t(3), int64_t(1)}) {
        for (int64_t n : {0, 1, 2, 3, 4, 5, 6, 7, 8, 9, 13, 100}) {
            SCOPED_TRACE("quantum " + std::to_string(q0) + ", n " + std::to_string(n));
            // do-while: max(n, 1) turns over 0..turns-1.
            const int64_t turns = n > 1 ? n : 1;
            JitQuantumLeft = q0;
            EXPECT_EQ(CallInt(doWhile, {MakeInt(n)}), turns * (turns - 1) / 2);
            EXPECT_EQ(JitQuantumLeft, after(q0, turns - 1));
            // while r2 <= n: n + 1 turns over 0..n.
            JitQuantumLeft = q0;
            EXPECT_EQ(CallInt(whileLe, {MakeInt(n)}), n * (n + 1) / 2);
            EXPECT_EQ(JitQuantumLeft, after(q0, n + 1));
        }
    }
    // Counters that start past the bound, and bounds at the ends of the range.
    JitQuantumLeft = 1000000;
    EXPECT_EQ(CallInt(whileLe, {MakeInt(-5)}), 0);
    EXPECT_EQ(JitQuantumLeft, 1000000);
    EXPECT_EQ(CallInt(doWhile, {MakeInt(-1000000)}), 0);
    EXPECT_EQ(JitQuantumLeft, 1000000);
    EXPECT_EQ(test::PendingCode(rf), -1);
}

TEST_F(CodegenTest, ArgumentsOnTheStack) {
    // Five ints (the fourth and fifth on the stack) and six floats (the fifth
    // and sixth on the stack): r0 - r1 + ... weighed so that each one counts.
    std::vector<uint32_t> params;
    for (int i = 0; i < 5; i++) params.push_back(TYPE_INT);
    for (int i = 0; i < 6; i++) params.push_back(TYPE_FLOAT);
    Bytes ir;
    for (uint8_t i = 1; i < 5; i++) {
        ir = Join(
            {ir, Op(JIT_ARITH_IMM8, {20, JIT_MUL, 0, 10}), Op(JIT_ARITH_II, {0, JIT_ADD, 20, i})});
    }
    ir = Join({ir, Op(JIT_I2F, {20, 0}), Op(JIT_FIMM, Join({{21}, F64(10.0)}))});
    for (uint8_t i = 5; i < 11; i++) {
        ir = Join(
            {ir, Op(JIT_ARITH_FF, {20, JIT_MUL, 20, 21}), Op(JIT_ARITH_FF, {20, JIT_ADD, 20, i})});
    }
    ir = Join({ir, Op(JIT_RET, {20})});
    Value fn = Compiled("many", params, TYPE_FLOAT, ir);
    std::vector<Value> args;
    for (int i = 1; i <= 5; i++) args.push_back(MakeInt(i));
    for (int i = 6; i <= 11; i++) args.push_back(MakeFloat(i % 10));
    EXPECT_DOUBLE_EQ(CallFloat(fn, args), 12345678901.0);
}

TEST_F(CodegenTest, DirectCallsAndACalleeThatRaised) {
    // half(x) = 100 / x; twice(x) = half(x) + 1, compiled on demand as a direct callee.
    Value half = Make(
        "half", {TYPE_INT}, TYPE_INT,
        Join({Op(JIT_IMM8, {1, 100}), Op(JIT_ARITH_II, {2, JIT_DIV, 1, 0}), Op(JIT_RET, {2})}));
    DefineInScope(g_rootScope, HashName("half"), half);
    RetainValue(half);
    const Bytes caller = Join({Op(JIT_CALL, Join({{1, 1, 0}, U64(HashName("half")), {0}})),
                               Op(JIT_ARITH_IMM8, {2, JIT_ADD, 1, 1}), Op(JIT_RET, {2})});
    Value twice = Compiled("twice", {TYPE_INT}, TYPE_INT, caller);
    ASSERT_NE(GetFunctionRecord(half)->nativeEntry, nullptr);
    EXPECT_EQ(CallInt(twice, {MakeInt(4)}), 26);
    // The callee raised: the caller stops there too instead of adding 1.
    EXPECT_EQ(CallInt(twice, {MakeInt(0)}), 0);
    EXPECT_EQ(TakeError(), ERR_DIV_BY_ZERO);
    EXPECT_EQ(g_jitCalls.depth, 0);

    // Self-recursion, plain and as a tail call: fact(n, acc).
    const Bytes fact =
        Join({Op(JIT_IMM8, {2, 1}), Op(JIT_CMP_JUMP, Join({{0, 2, JIT_GT}, U16(26)})),
              Op(JIT_ARITH_II, {3, JIT_MUL, 1, 0}), Op(JIT_ARITH_IMM8, {4, JIT_SUB, 0, 1}),
              Op(JIT_CALL, Join({{5, 2, 4, 3}, U64(HashName("fact")), {1}})), Op(JIT_RET, {5}),
              Op(JIT_RET, {1})});
    Value f = Compiled("fact", {TYPE_INT, TYPE_INT}, TYPE_INT, fact);
    EXPECT_EQ(CallInt(f, {MakeInt(10), MakeInt(1)}), 3628800);
    Bytes plain = fact;
    plain[plain.size() - 5] = 0;  // the tail flag
    Value g = Compiled("fact", {TYPE_INT, TYPE_INT}, TYPE_INT, plain);
    // Each native call is a frame of the fiber (16 here): 15 fit beside the entry's.
    EXPECT_EQ(CallInt(g, {MakeInt(16), MakeInt(1)}), 20922789888000);
    EXPECT_EQ(CallInt(g, {MakeInt(17), MakeInt(1)}), 0);
    EXPECT_EQ(TakeError(), ERR_STACK);
    EXPECT_EQ(g_jitCalls.depth, 0);
    // Deep recursion takes the stack exit instead of overflowing the machine stack.
    const Bytes down =
        Join({Op(JIT_ARITH_IMM8, {1, JIT_ADD, 0, 1}),
              Op(JIT_CALL, Join({{2, 1, 1}, U64(HashName("down")), {0}})), Op(JIT_RET, {2})});
    Value d = Compiled("down", {TYPE_INT}, TYPE_INT, down);
    EXPECT_EQ(CallInt(d, {MakeInt(0)}), 0);
    EXPECT_EQ(TakeError(), ERR_STACK);
    EXPECT_EQ(g_jitCalls.depth, 0);
}

TEST_F(CodegenTest, ErrorExitsReleaseOwnedLocalsOnly) {
    Value owner = Make("own", {TYPE_INT}, -1, {});
    Chunk* chunk = GetFunctionRecord(owner)->chunk;
    const int k0 = AddConstant(chunk, NewString("abcdefgh-long-enough"));
    const int k1 = AddConstant(chunk, NewString("ijklmnop-long-enough"));
    // r1 is an owned local (zeroed first); r4 a temporary reference to a
    // constant, released after use: a second release would free the constant.
    const Bytes ir = Join({Op(JIT_IMM8, {1, 0}), Op(JIT_CONST, {2, uint8_t(k0), 0}),
                           Op(JIT_CONST, {3, uint8_t(k1), 0}), Op(JIT_HELPER2, {4, 2, 2, 14}),
                           Op(JIT_HELPER2, {1, 2, 3, 13}), Op(JIT_HELPER2, {5, 4, 4, 10}),
                           Op(JIT_IMM8, {6, 0}), Op(JIT_ARITH_II, {7, JIT_DIV, 0, 6}),
                           Op(JIT_HELPER2, {5, 1, 1, 10}), Op(JIT_RET_NIL)});
    std::free(chunk->jitIr);
    chunk->jitIr = static_cast<uint8_t*>(std::malloc(ir.size()));
    std::memcpy(chunk->jitIr, ir.data(), ir.size());
    chunk->irLength = chunk->irCapacity = uint32_t(ir.size());
    CompileFunctionX64(owner);
    ASSERT_NE(GetFunctionRecord(owner)->nativeEntry, nullptr);
    const int32_t live = g_allocator->liveCells;
    Value r = Call(owner, {MakeInt(1)});
    EXPECT_EQ(TakeError(), ERR_DIV_BY_ZERO);
    EXPECT_EQ(r, NilValue());
    FlushFreeLists();
    // Both concatenations are gone, each released once.
    EXPECT_LE(g_allocator->liveCells, live);
    EXPECT_EQ(AsCell(chunk->constants[k0])->refCount, 1);
}

TEST_F(CodegenTest, EmbeddedClassIsRetainedForTheCode) {
    Value cls = NewClass();
    DefineInScope(g_rootScope, HashName("Point"), cls);
    const int32_t before = AsCell(cls)->refCount;
    Value fn = Make("mk", {}, -1,
                    Join({Op(JIT_NEW, Join({{0}, U64(HashName("Point"))})), Op(JIT_RET, {0})}));
    GetFunctionRecord(fn)->scope = g_rootScope;
    CompileFunctionX64(fn);
    ASSERT_NE(GetFunctionRecord(fn)->nativeEntry, nullptr);
    EXPECT_EQ(AsCell(cls)->refCount, before + 1);
    Value inst = Call(fn, {});
    EXPECT_TRUE(IsInstance(inst));
    ReleaseValue(inst);
    functions.pop_back();
    ReleaseValue(fn);  // unmaps the code and gives the class back
    FlushFreeLists();
    EXPECT_EQ(AsCell(cls)->refCount, before);
}

// The member index of name in the Math module (named here so that its table is linked in).
bool FindMathMember(const char* name, uint8_t* module, uint8_t* member) {
    if (g_builtinModules[MOD_MATH] != &kMathModule) return false;
    for (uint64_t i = 0; i < kMathModule.memberCount; i++) {
        if (std::strcmp(kMathModule.memberNames[i], name) != 0) continue;
        *module = uint8_t(MOD_MATH);
        *member = uint8_t(i);
        return true;
    }
    return false;
}

TEST_F(CodegenTest, BuiltinCallsBoxTheirArgumentsAndReleaseThem) {
    uint8_t module = 0, member = 0;
    ASSERT_TRUE(FindMathMember("Clamp", &module, &member));
    const Bytes floats =
        Join({Op(JIT_CALL_GENERIC, {3, 3, JIT_RESULT_FLOAT, JIT_ARG_FLOAT, JIT_ARG_FLOAT,
                                    JIT_ARG_FLOAT, 0, 1, 2, module, member}),
              Op(JIT_RET, {3})});
    Value clamp = Compiled("clamp", {TYPE_FLOAT, TYPE_FLOAT, TYPE_FLOAT}, TYPE_FLOAT, floats);
    Value a = MakeFloat(5.5), b = MakeFloat(1.25), c = MakeFloat(3.75);
    FlushFreeLists();
    const int32_t live = g_allocator->liveCells;
    Value args[4] = {a, b, c, VALUE_NONE};
    Value r = reinterpret_cast<NativeEntry>(GetFunctionRecord(clamp)->nativeEntry)(args, 3);
    EXPECT_DOUBLE_EQ(ValueToFloat(r), 3.75);
    ReleaseValue(r);
    FlushFreeLists();
    EXPECT_EQ(g_allocator->liveCells, live);  // the boxes made for the call are gone
    ReleaseValue(a);
    ReleaseValue(b);
    ReleaseValue(c);
    ASSERT_TRUE(FindMathMember("Max", &module, &member));
    const Bytes ints = Join({Op(JIT_CALL_GENERIC, {2, 2, JIT_RESULT_INT, JIT_ARG_INT, JIT_ARG_INT,
                                                   0, 1, module, member}),
                             Op(JIT_RET, {2})});
    EXPECT_EQ(
        CallInt(Compiled("imax", {TYPE_INT, TYPE_INT}, TYPE_INT, ints), {MakeInt(3), MakeInt(9)}),
        9);
}

TEST_F(CodegenTest, CodeIsNeverWritableAndExecutable) {
    Value fn = Compiled("w", {TYPE_INT}, TYPE_INT, Op(JIT_RET, {0}));
    const auto start = reinterpret_cast<uintptr_t>(GetFunctionRecord(fn)->nativeEntry);
    std::ifstream maps("/proc/self/maps");
    std::string line, perms;
    while (std::getline(maps, line)) {
        std::istringstream in(line);
        std::string range;
        in >> range >> perms;
        const uintptr_t lo = std::stoull(range.substr(0, range.find('-')), nullptr, 16);
        const uintptr_t hi = std::stoull(range.substr(range.find('-') + 1), nullptr, 16);
        if (start >= lo && start < hi) break;
        perms.clear();
    }
    EXPECT_EQ(perms, "r-xp");
}

TEST_F(CodegenTest, FieldsOfThisAndOfTypedObjects) {
    Value cls = NewClass();
    // An int default: the kind the entry checks the field for.
    DeclareClassField(cls, HashName("x"))->value = MakeInt(0);
    DefineInScope(g_rootScope, HashName("P"), cls);
    const Bytes x = U64(HashName("x"));
    // bump(n): this.x = this.x + n; return this.x
    Value bump =
        Make("bump", {TYPE_INT}, TYPE_INT,
             Join({Op(JIT_LOAD_THIS_I, Join({{1}, x})), Op(JIT_ARITH_II, {2, JIT_ADD, 1, 0}),
                   Op(JIT_STORE_THIS, Join({{2, JIT_TAG_INT}, x})), Op(JIT_RET, {2})}));
    FunctionRecord* br = GetFunctionRecord(bump);
    br->flags |= FN_METHOD;
    br->ownerClass = cls;
    CompileFunctionX64(bump);
    ASSERT_NE(br->nativeEntry, nullptr);
    Value inst = NewInstance(cls);
    SetInstanceField(inst, HashName("x"), MakeInt(3));
    auto callBump = [&](int64_t n) {
        Value args[2] = {MakeInt(n), inst};
        return reinterpret_cast<NativeEntry>(br->nativeEntry)(args, 1);
    };
    EXPECT_EQ(callBump(5), MakeInt(8));
    EXPECT_EQ(GetInstanceSlot(inst, 0), MakeInt(8));  // stored inline as a tagged int
    // Past the small-int range the store boxes through the runtime.
    Value big = callBump(SMALL_INT_MAX);
    EXPECT_EQ(ValueToInt(big), SMALL_INT_MAX + 8);
    ReleaseValue(big);
    EXPECT_EQ(ValueToInt(GetInstanceSlot(inst, 0)), SMALL_INT_MAX + 8);
    // A boxed old value is read through its cell and replaced by the runtime.
    EXPECT_EQ(ValueToInt(callBump(-SMALL_INT_MAX)), 8);
    EXPECT_EQ(GetInstanceSlot(inst, 0), MakeInt(8));

    // get(p: P) reads p.x; the parameter must then be an instance of P.
    Value get =
        Make("get", {TYPE_INSTANCE}, TYPE_INT,
             Join({Op(JIT_LOAD_OBJ_I, Join({{1, 0}, U64(HashName("P")), x})), Op(JIT_RET, {1})}));
    GetFunctionRecord(get)->scope = g_rootScope;
    CompileFunctionX64(get);
    ASSERT_NE(GetFunctionRecord(get)->nativeEntry, nullptr);
    ASSERT_NE(GetFunctionRecord(get)->paramClasses, nullptr);
    EXPECT_EQ(GetFunctionRecord(get)->paramClasses[0], cls);
    RetainValue(inst);
    EXPECT_EQ(CallInt(get, {inst}), 8);
    ReleaseValue(inst);
}

// walk(p: P, n: int): for (i = 0; i < n; i++) p.x = p.x + 1.0; return p.x.
// The loop keeps p.x in a register and its cell in another: the cell it
// finds shared at the loop's entry is replaced by the runtime's store (the
// other holder keeps its value), an unshared one is written in place.
TEST_F(CodegenTest, LoopsKeepAFieldAndItsCellInRegisters) {
    Value cls = NewClass();
    DeclareClassField(cls, HashName("x"))->value = MakeFloat(0.0);
    DefineInScope(g_rootScope, HashName("P"), cls);
    const Bytes field = Join({U64(HashName("P")), U64(HashName("x"))});
    const Bytes ir =
        Join({Op(JIT_IMM8, {2, 0}), Op(JIT_CMP_JUMP, Join({{2, 1, JIT_LT}, U16(61)})),
              Op(JIT_LOAD_OBJ_F, Join({{3, 0}, field})), Op(JIT_FIMM, Join({{4}, F64(1.0)})),
              Op(JIT_ARITH_FF, {3, JIT_ADD, 3, 4}), Op(JIT_STORE_OBJ_F, Join({{0, 3}, field})),
              Op(JIT_ARITH_IMM8, {2, JIT_ADD, 2, 1}), Op(JIT_LOOP, U16(67)),
              Op(JIT_LOAD_OBJ_F, Join({{5, 0}, field})), Op(JIT_RET, {5})});
    Value walk = Make("walk", {TYPE_INSTANCE, TYPE_INT}, TYPE_FLOAT, ir);
    GetFunctionRecord(walk)->scope = g_rootScope;
    CompileFunctionX64(walk);
    ASSERT_NE(GetFunctionRecord(walk)->nativeEntry, nullptr);
    Value inst = NewInstance(cls);
    Value shared = MakeFloat(1.5);
    RetainValue(shared);
    SetInstanceField(inst, HashName("x"), shared);
    auto run = [&](int64_t n) {
        RetainValue(inst);
        return CallFloat(walk, {inst, MakeInt(n)});
    };
    EXPECT_EQ(run(4), 5.5);
    EXPECT_EQ(ValueToFloat(shared), 1.5);
    const Value own = GetInstanceSlot(inst, 0);
    EXPECT_NE(own, shared);
    EXPECT_EQ(ValueToFloat(own), 5.5);
    EXPECT_EQ(run(2), 7.5);
    EXPECT_EQ(GetInstanceSlot(inst, 0), own);
    EXPECT_EQ(run(0), 7.5);
    ReleaseValue(shared);
    ReleaseValue(inst);
}

// set(p: P, v: float): c = 0.25; p.x = v; return p.x + c.  The constant
// stays in memory across the store, whose runtime path (the cell is shared)
// calls out.
TEST_F(CodegenTest, AFloatConstantCrossesAFieldStoreThatCallsOut) {
    Value cls = NewClass();
    DeclareClassField(cls, HashName("x"))->value = MakeFloat(0.0);
    DefineInScope(g_rootScope, HashName("P"), cls);
    const Bytes field = Join({U64(HashName("P")), U64(HashName("x"))});
    Value set =
        Make("set", {TYPE_INSTANCE, TYPE_FLOAT}, TYPE_FLOAT,
             Join({Op(JIT_FIMM, Join({{2}, F64(0.25)})), Op(JIT_STORE_OBJ_F, Join({{0, 1}, field})),
                   Op(JIT_LOAD_OBJ_F, Join({{3, 0}, field})), Op(JIT_ARITH_FF, {4, JIT_ADD, 3, 2}),
                   Op(JIT_RET, {4})}));
    GetFunctionRecord(set)->scope = g_rootScope;
    CompileFunctionX64(set);
    ASSERT_NE(GetFunctionRecord(set)->nativeEntry, nullptr);
    Value inst = NewInstance(cls);
    Value shared = MakeFloat(1.5);
    RetainValue(shared);
    SetInstanceField(inst, HashName("x"), shared);
    RetainValue(inst);
    EXPECT_EQ(CallFloat(set, {inst, MakeFloat(2.0)}), 2.25);
    EXPECT_EQ(ValueToFloat(shared), 1.5);
    EXPECT_EQ(ValueToFloat(GetInstanceSlot(inst, 0)), 2.0);
    RetainValue(inst);
    EXPECT_EQ(CallFloat(set, {inst, MakeFloat(-4.0)}), -3.75);
    ReleaseValue(shared);
    ReleaseValue(inst);
}

TEST_F(CodegenTest, MethodCallsThroughTheReceiver) {
    Value cls = NewClass();
    // An int default: the kind the entry checks the field for.
    DeclareClassField(cls, HashName("x"))->value = MakeInt(0);
    DefineInScope(g_rootScope, HashName("P"), cls);
    auto method = [&](const char* name, const Bytes& ir, uint32_t flags) {
        Value m = Make(name, {TYPE_INT}, TYPE_INT, ir);
        FunctionRecord* r = GetFunctionRecord(m);
        r->flags |= flags;
        if (flags & FN_METHOD) r->ownerClass = cls;
        r->scope = g_rootScope;
        RetainValue(m);
        DefineClassMember(cls, HashName(name), MEMBER_METHOD, m, NewString(name));
        return m;
    };
    const Bytes x = U64(HashName("x"));
    method("Plus",
           Join({Op(JIT_LOAD_THIS_I, Join({{1}, x})), Op(JIT_ARITH_II, {2, JIT_ADD, 0, 1}),
                 Op(JIT_RET, {2})}),
           FN_METHOD);
    // Same never touches this: the receiver still takes rcx, and k comes in rdx.
    Value same =
        method("Same", Join({Op(JIT_ARITH_IMM8, {1, JIT_ADD, 0, 1}), Op(JIT_RET, {1})}), FN_METHOD);
    Value go = method("Go",
                      Join({Op(JIT_THISCALL, Join({{1, 1, 0}, U64(HashName("Plus")), {0}})),
                            Op(JIT_ARITH_IMM8, {2, JIT_MUL, 1, 2}), Op(JIT_RET, {2})}),
                      FN_METHOD);
    method("Sq", Join({Op(JIT_ARITH_II, {1, JIT_MUL, 0, 0}), Op(JIT_RET, {1})}), FN_STATIC);
    // Via(p: P, k) = p.Plus(k) + P.Sq(k)
    Value via =
        Make("Via", {TYPE_INSTANCE, TYPE_INT}, TYPE_INT,
             Join({Op(JIT_OBJCALL, Join({{2, 0, 1, 1}, U64(HashName("P")), U64(HashName("Plus"))})),
                   Op(JIT_SCALL, Join({{3, 1, 1}, U64(HashName("P")), U64(HashName("Sq"))})),
                   Op(JIT_ARITH_II, {4, JIT_ADD, 2, 3}), Op(JIT_RET, {4})}));
    GetFunctionRecord(via)->scope = g_rootScope;
    for (Value fn : {same, go, via}) {
        CompileFunctionX64(fn);
        ASSERT_NE(GetFunctionRecord(fn)->nativeEntry, nullptr);
    }
    Value inst = NewInstance(cls);
    SetInstanceField(inst, HashName("x"), MakeInt(10));
    auto callMethod = [&](Value fn, int64_t k) {
        Value args[2] = {MakeInt(k), inst};
        return ValueToInt(
            reinterpret_cast<NativeEntry>(GetFunctionRecord(fn)->nativeEntry)(args, 1));
    };
    EXPECT_EQ(callMethod(same, 5), 6);
    EXPECT_EQ(callMethod(go, 5), 30);
    RetainValue(inst);
    EXPECT_EQ(CallInt(via, {inst, MakeInt(3)}), 13 + 9);
    EXPECT_EQ(GetFunctionRecord(via)->paramClasses[0], cls);
    ReleaseValue(inst);
}

TEST_F(CodegenTest, DeclinesLeaveTheFunctionInterpreted) {
    const Bytes ret = Op(JIT_RET, {0});
    // A union parameter has no one kind to unbox by.
    Value u = Make("u", {TYPE_INT | TYPE_STRING}, TYPE_INT, ret);
    CompileFunctionX64(u);
    EXPECT_EQ(GetFunctionRecord(u)->nativeEntry, nullptr);
    // POW, an op above 78, a constant index out of range.
    // Jumps into the middle of an instruction, backward and forward.
    const Bytes midLoop = Join({Op(JIT_IMM8, {1, 0}), Op(JIT_LOOP, U16(2))});
    const Bytes midJump = Join({Op(JIT_JUMP, U16(1)), Op(JIT_IMM8, {1, 0}), Op(JIT_RET_NIL)});
    for (const Bytes& ir :
         {Binary(JIT_POW), Bytes{79}, Op(JIT_CONST, {0, 5, 0}), midLoop, midJump}) {
        Value fn = Make("x", {TYPE_INT, TYPE_INT}, TYPE_INT, ir);
        CompileFunctionX64(fn);
        EXPECT_EQ(GetFunctionRecord(fn)->nativeEntry, nullptr);
    }
    // An empty stream returns 0.
    EXPECT_EQ(CallInt(Compiled("e", {}, TYPE_INT, {}), {}), 0);
    EXPECT_EQ(Call(Compiled("e", {}, -1, {}), {}), NilValue());
}

TEST_F(CodegenTest, DriverCountsAndBails) {
    ResetJitSwitchesForTest();
    setenv("PELKOR_JIT_STATS", "0", 1);
    Bytes big(4097, uint8_t(JIT_NOP));
    Value fn = Make("big", {}, -1, big);
    const uint64_t attempts = JitAttemptCount;
    testing::internal::CaptureStderr();
    JitCompileFunction(fn);
    JitCompileFunction(fn);  // attempted already: nothing at all
    Value none = Make("none", {}, -1, {});
    JitCompileFunction(none);
    const std::string err = testing::internal::GetCapturedStderr();
    EXPECT_EQ(err,
              "JITBAIL\tbig\treason=ir-too-big\tdetail=4097\top=-1\n"
              "JITBAIL\tnone\treason=no-ir\tdetail=0\top=-1\n");
    EXPECT_EQ(JitAttemptCount, attempts);
    big.pop_back();
    Value ok = Make("ok", {}, -1, big);
    JitCompileFunction(ok);
    EXPECT_NE(GetFunctionRecord(ok)->nativeEntry, nullptr);
    EXPECT_EQ(JitAttemptCount, attempts + 1);

    // The code generator's own two lines: an int parameter used as an array,
    // and 64 planned spill slots plus the default one.
    Value base =
        Make("base", {TYPE_INT}, TYPE_INT, Join({Op(JIT_LOAD_ARR, {1, 0, 0}), Op(JIT_RET, {1})}));
    Bytes spills = Op(JIT_HELPER2, {0, 0, 0, 16});
    for (uint8_t v = 0; v < 64; v++) spills = Join({spills, Op(JIT_IMM8, {v, 0})});
    for (uint8_t f = 0; f < 15; f++) spills = Join({spills, Op(JIT_FIMM, Join({{f}, F64(1.0)}))});
    Value spill = Make("spill", {}, -1, Join({spills, Op(JIT_RET_NIL)}));
    testing::internal::CaptureStderr();
    CompileFunctionX64(base);
    CompileFunctionX64(spill);
    const std::string lines = testing::internal::GetCapturedStderr();
    EXPECT_NE(lines.find("JITBAIL\tbase\treason=object-base-not-object\tdetail=0\top=-1\n"),
              std::string::npos);
    EXPECT_NE(lines.find("JITBAIL\tspill\treason=x64-spill-cap\tdetail=65\top=-1\n"),
              std::string::npos);
    EXPECT_EQ(GetFunctionRecord(base)->nativeEntry, nullptr);
    EXPECT_EQ(GetFunctionRecord(spill)->nativeEntry, nullptr);

    // A function with code is not compiled again, even re-armed; a closure
    // copy is never compiled on its own.
    GetFunctionRecord(ok)->flags &= ~uint32_t(FN_JIT_ATTEMPTED);
    const uint64_t compiledBefore = JitCompiledCount;
    JitCompileFunction(ok);
    EXPECT_EQ(JitCompiledCount, compiledBefore);
    Value source = Make("src", {}, -1, Op(JIT_RET_NIL));
    Value copy = CloneFunction(source);
    functions.push_back(copy);
    JitCompileFunction(copy);
    EXPECT_EQ(GetFunctionRecord(copy)->nativeEntry, nullptr);

    // With the JIT off nothing is touched.
    Value off = Make("off", {}, -1, Op(JIT_RET_NIL));
    SetVmOptions(CurrentOptions() & ~uint32_t(OPT_JIT));
    JitCompileFunction(off);
    EXPECT_EQ(GetFunctionRecord(off)->flags & FN_JIT_ATTEMPTED, 0u);
    unsetenv("PELKOR_JIT_STATS");
    ResetJitSwitchesForTest();
}

TEST_F(CodegenTest, ChunkTreeCompileRetriesOnce) {
    // A top-level chunk holding one function that compiles and one that
    // declines (POW): the declined one is re-armed and tried again once, since
    // the retry adds no native function.
    Value good = Make("good", {TYPE_INT}, TYPE_INT, Op(JIT_RET, {0}));
    Value bad = Make("bad", {TYPE_INT, TYPE_INT}, TYPE_INT, Binary(JIT_POW));
    Value idle = Make("idle", {TYPE_INT}, TYPE_INT, Op(JIT_RET, {0}));  // not eligible
    Chunk* top = NewChunk();
    for (Value fn : {good, bad, idle}) {
        if (fn != idle) GetFunctionRecord(fn)->flags |= FN_JIT_ELIGIBLE;
        RetainValue(fn);
        AddConstant(top, fn);
    }
    const uint64_t attempts = JitAttemptCount, compiled = JitCompiledCount;
    JitCompileChunkTree(top);
    JitCompileChunkTree(nullptr);
    EXPECT_NE(GetFunctionRecord(good)->nativeEntry, nullptr);
    EXPECT_EQ(GetFunctionRecord(bad)->nativeEntry, nullptr);
    EXPECT_EQ(GetFunctionRecord(idle)->nativeEntry, nullptr);
    EXPECT_EQ(JitAttemptCount - attempts, 3u);
    EXPECT_EQ(JitCompiledCount - compiled, 1u);
    FreeChunk(top);
}

TEST_F(CodegenTest, ArrayAndStringElements) {
    // sum(a: Int array): bounds-checked loads in a loop.
    const Bytes sum =
        Join({Op(JIT_IMM8, {1, 0}), Op(JIT_IMM8, {2, 0}), Op(JIT_LEN, {3, 0}),
              Op(JIT_CMP_JUMP, Join({{2, 3, JIT_LT}, U16(20)})), Op(JIT_BOUNDS_CHECK, {0, 2}),
              Op(JIT_LOAD_IARR, {4, 0, 2}), Op(JIT_ARITH_II, {1, JIT_ADD, 1, 4}),
              Op(JIT_ARITH_IMM8, {2, JIT_ADD, 2, 1}), Op(JIT_LOOP, U16(26)), Op(JIT_RET, {1})});
    Value fn = Compiled("sum", {TYPE_ARRAY | TYPE_INT}, TYPE_INT, sum);
    Value arr = Value(JitNewTypedArray(4, TYPE_INT));
    ASSERT_TRUE(IsArray(arr));
    auto* items = static_cast<int64_t*>(AsCell(arr)->payloadB.p);
    for (int i = 0; i < 4; i++) items[i] = int64_t(1) << (10 * i);
    RetainValue(arr);
    EXPECT_EQ(CallInt(fn, {arr}), 1 + 1024 + (1 << 20) + (int64_t(1) << 30));
    // a[c] = v through the constant form, then a bounds failure at c = count.
    const Bytes store =
        Join({Op(JIT_BOUNDS_CHECKC, {0, 3}), Op(JIT_STORE_ARRC, {0, 3, 1}),
              Op(JIT_BOUNDS_CHECKC, {0, 4}), Op(JIT_IMM8, {2, 7}), Op(JIT_RET, {2})});
    Value st = Compiled("st", {TYPE_ARRAY | TYPE_INT, TYPE_INT}, TYPE_INT, store);
    RetainValue(arr);
    EXPECT_EQ(CallInt(st, {arr, MakeInt(-5)}), 0);
    EXPECT_EQ(TakeError(), ERR_OUT_OF_BOUNDS);
    EXPECT_EQ(items[3], -5);
    ReleaseValue(arr);

    // s[i] of an inline and a heap string; a negative index fails the check.
    const Bytes at =
        Join({Op(JIT_BOUNDS_CHECK, {0, 1}), Op(JIT_LOAD_STR, {2, 0, 1}), Op(JIT_RET, {2})});
    Value charAt = Compiled("at", {TYPE_STRING, TYPE_INT}, TYPE_INT, at);
    EXPECT_EQ(CallInt(charAt, {NewString("abc"), MakeInt(1)}), 'b');
    EXPECT_EQ(CallInt(charAt, {NewString("abcdefghijklmnop"), MakeInt(14)}), 'o');
    EXPECT_EQ(CallInt(charAt, {NewString("abc"), MakeInt(-1)}), 0);
    EXPECT_EQ(TakeError(), ERR_OUT_OF_BOUNDS);
    // s[c] = v marks the stored hash stale.
    const Bytes put =
        Join({Op(JIT_STORE_STRC, {0, 2, 1}), Op(JIT_LOAD_STRC, {2, 0, 2}), Op(JIT_RET, {2})});
    Value setAt = Compiled("put", {TYPE_STRING, TYPE_INT}, TYPE_INT, put);
    for (const char* text : {"xyz", "a longer heap string"}) {
        Value str = NewString(text);
        AsCell(str)->flags &= ~uint32_t(CELL_HASH_STALE);
        RetainValue(str);
        EXPECT_EQ(CallInt(setAt, {str, MakeInt('Q')}), 'Q');
        EXPECT_NE(AsCell(str)->flags & CELL_HASH_STALE, 0u);
        EXPECT_EQ(StringBytes(AsCell(str))[2], 'Q');
        ReleaseValue(str);
    }
}

TEST_F(CodegenTest, BlockAccessFastAndSlow) {
    // st(b, i, v) then ld(b, i): signed and unsigned byte access, and the hoist.
    auto access = [&](uint8_t w) {
        const Bytes ir = Join(
            {Op(JIT_BLOCK_ST, {0, 1, 2, w}), Op(JIT_BLOCK_LD, {3, 0, 1, w}), Op(JIT_RET, {3})});
        return Compiled("blk", {TYPE_BLOCK, TYPE_INT, TYPE_INT}, TYPE_INT, ir);
    };
    Value bytes = Value(JitNewBlock(8, 1));
    ASSERT_TRUE(IsBlock(bytes));
    Value sig = access(1), uns = access(1 | JIT_WIDTH_BYTES);
    RetainValue(bytes);
    EXPECT_EQ(CallInt(sig, {bytes, MakeInt(3), MakeInt(200)}), 200 - 256);
    RetainValue(bytes);
    EXPECT_EQ(CallInt(uns, {bytes, MakeInt(3), MakeInt(200)}), 200);
    // Past the end the slow paths decide: the element access raises, the
    // byte access reads and writes nothing.
    RetainValue(bytes);
    EXPECT_EQ(CallInt(sig, {bytes, MakeInt(8), MakeInt(1)}), 0);
    EXPECT_EQ(TakeError(), ERR_OUT_OF_BOUNDS);
    RetainValue(bytes);
    EXPECT_EQ(CallInt(uns, {bytes, MakeInt(8), MakeInt(1)}), 0);
    EXPECT_EQ(TakeError(), -1);
    // A width-2 block goes through the helper for width-1 code.
    Value words = Value(JitNewBlock(4, 2));
    RetainValue(words);
    EXPECT_EQ(CallInt(sig, {words, MakeInt(2), MakeInt(-300)}), -300);
    EXPECT_EQ(test::PendingCode(rf), -1);
    // The hoist of a block of another width gives data 0 and length 0.
    const Bytes hoist = Join(
        {Op(JIT_BLK_HOIST, {1, 2, 0, 1}), Op(JIT_ARITH_II, {3, JIT_ADD, 1, 2}), Op(JIT_RET, {3})});
    Value h = Compiled("hoist", {TYPE_BLOCK}, TYPE_INT, hoist);
    RetainValue(words);
    EXPECT_EQ(CallInt(h, {words}), 0);
    RetainValue(bytes);
    EXPECT_EQ(CallInt(h, {bytes}),
              int64_t(reinterpret_cast<uintptr_t>(AsCell(bytes)->payloadA.p)) + 8);
    ReleaseValue(words);
    ReleaseValue(bytes);
}

TEST_F(CodegenTest, DirectCallRefusals) {
    ResetJitSwitchesForTest();
    setenv("PELKOR_JIT_STATS", "1", 1);
    Value self = Make("rec", {TYPE_INT}, TYPE_INT, {});
    Value text = Make("text", {}, TYPE_STRING, {});
    DefineInScope(g_rootScope, HashName("text"), text);
    RetainValue(text);
    bool isSelf = false;
    testing::internal::CaptureStderr();
    EXPECT_EQ(ResolveGlobalCallTarget(self, HashName("rec"), 2, &isSelf), VALUE_NONE);
    EXPECT_EQ(ResolveGlobalCallTarget(self, HashName("rec"), 1, &isSelf), self);
    EXPECT_TRUE(isSelf);
    EXPECT_EQ(ResolveGlobalCallTarget(self, HashName("text"), 1, &isSelf), VALUE_NONE);
    EXPECT_EQ(ResolveStaticCallTarget(self, HashName("Nope"), 1, 0), VALUE_NONE);
    EXPECT_EQ(CheckDirectCallee(text, 0, "super", FN_METHOD, 0, 0, false), VALUE_NONE);
    EXPECT_EQ(CheckDirectCallee(text, 0, "super", 0, 0, TYPE_STRING, true), VALUE_NONE);
    EXPECT_EQ(testing::internal::GetCapturedStderr(),
              "JITNOCALL\treason=global:self-arity\n"
              "JITNOCALL\treason=global:arity\n"
              "JITNOCALL\treason=static:class-not-found\n"
              "JITNOCALL\treason=super:missing-flag\n"
              "JITNOCALL\treason=super:object-return\n");
    unsetenv("PELKOR_JIT_STATS");
    ResetJitSwitchesForTest();
}

}  // namespace
}  // namespace pelkor
