// The IR analyses and the register plan on small IR fixtures.
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>

#include "../vm/vm_test_support.h"
#include "ir_bytes.h"
#include "jit/ir.h"
#include "jit/regplan.h"

namespace pelkor {
namespace {

using test::Bytes;
using test::F64;
using test::Join;
using test::U16;
using test::U32;
using test::U64;

// The analyses take stream lengths as 32-bit numbers, so the fixture's size is narrowed in this
// one place.
uint32_t Len(const Bytes& b) { return uint32_t(b.size()); }

// The result is 1 for a stream that calls out and 0 for one that does not. The highest register
// numbers come back through two outputs, one per class, and an output reads -1 after the call when
// its class has no register in the stream.
TEST(MeasureTest, HighestVRegsPerClassAndWhetherTheStreamCallsOut) {
    // The highest integer register is the 9 of the helper call; the 10 behind it is the helper's
    // number, not a register. On the float side the generic call's argument 7 beats the 5 of the
    // FIMM, because the argument kinds decide the class.
    const Bytes calls = Join({
        {JIT_IMM8, 3, 1},
        {JIT_FIMM, 5},
        F64(1.0),
        {JIT_HELPER2, 1, 2, 9, 10},
        {JIT_CALL_GENERIC, 2, 2, JIT_RESULT_FLOAT, JIT_ARG_FLOAT, JIT_ARG_INT, 7, 4, 0, 0},
        {JIT_RET, 3},
    });
    int hiFloat = -1, hiInt = -1;
    EXPECT_EQ(MeasureJitIr(calls.data(), Len(calls), &hiFloat, &hiInt), 1);
    EXPECT_EQ(hiFloat, 7);  // argument 7 has kind float
    EXPECT_EQ(hiInt, 9);

    const Bytes plain = Join(
        {{JIT_ARITH_II, 2, JIT_ADD, 0, 1}, {JIT_OBJCALL, 4, 6, 0}, U64(1), U64(2), {JIT_RET, 70}});
    hiFloat = hiInt = -1;
    EXPECT_EQ(MeasureJitIr(plain.data(), Len(plain), &hiFloat, &hiInt), 1);  // OBJCALL calls out
    EXPECT_EQ(hiFloat, -1);
    EXPECT_EQ(hiInt, 70);  // numbers past 63 are reported as found

    // F2I has operands of both classes: 3 is its integer destination and 4 its float source, so
    // this one instruction sets both maxima.
    const Bytes noCalls = {JIT_MOV, 1, 2, JIT_F2I, 3, 4, JIT_RET, 1};
    hiFloat = hiInt = -1;
    EXPECT_EQ(MeasureJitIr(noCalls.data(), Len(noCalls), &hiFloat, &hiInt), 0);
    EXPECT_EQ(hiFloat, 4);
    EXPECT_EQ(hiInt, 3);

    // The helper call is well formed, but the byte 79 after it is no instruction. The whole stream
    // is then rejected: the result is 0 and neither output shows the registers of the call before
    // it.
    const Bytes bad = {JIT_HELPER2, 1, 2, 3, 10, 79};
    hiFloat = hiInt = -1;
    EXPECT_EQ(MeasureJitIr(bad.data(), Len(bad), &hiFloat, &hiInt), 0);
    EXPECT_EQ(hiFloat, -1);
    EXPECT_EQ(hiInt, -1);
}

// A register is collected when it is the first source of a HELPER2 whose helper number is 10, the
// slot of JitRelease. The result is the number of registers found, and bit v of the set stands for
// register v, so 70 has no bit and is not counted.
TEST(ReleasedVRegsTest, SourcesOfReleaseHelperCalls) {
    const Bytes ir = {
        JIT_HELPER2, 0, 3,  1, 10,  //
        JIT_HELPER2, 0, 5,  1, 10,  //
        JIT_HELPER2, 0, 6,  1, 9,   // another helper
        JIT_HELPER2, 0, 70, 1, 10,  // past the register space
        JIT_HELPER3, 0, 7,  1, 2,  10, JIT_RET_NIL,
    };
    uint64_t set = 0;
    EXPECT_EQ(CollectReleasedVRegs(ir.data(), Len(ir), &set), 2);
    EXPECT_EQ(set, (uint64_t(1) << 3) | (uint64_t(1) << 5));
    // The set is optional: with a null pointer the count is still returned.
    EXPECT_EQ(CollectReleasedVRegs(ir.data(), Len(ir), nullptr), 2);
    // A malformed stream gives the bits found before it.
    const Bytes cut = {JIT_HELPER2, 0, 4, 1, 10, JIT_HELPER2, 0};
    // The set is built afresh by the call. It still held bits 3 and 5 from the stream above, and
    // afterwards only bit 4 is left.
    EXPECT_EQ(CollectReleasedVRegs(cut.data(), Len(cut), &set), 1);
    EXPECT_EQ(set, uint64_t(1) << 4);
}

// A verdict of 1 lets the function be compiled and 0 declines it. What counts is the operand that
// holds the object: the same Int parameter is accepted as an index, a destination or a call
// argument.
TEST(ObjectBaseParamsTest, TypedParametersUsedAsObjectsMustBeObjectLike) {
    // One mask per parameter: r0 is an Int, r1 an Int array, r2 untyped, r3 has the optional bit
    // alone, r4 is an optional Int and r5 an instance. The arity passed below is 6, so r6 and up
    // are plain registers.
    uint32_t masks[16] = {TYPE_INT,       TYPE_ARRAY | TYPE_INT,     0,
                          PARAM_OPTIONAL, TYPE_INT | PARAM_OPTIONAL, TYPE_INSTANCE};
    struct Case {
        const char* what;
        Bytes ir;
        int verdict;
    };
    const Case cases[] = {
        {"an Int parameter read as an array", {JIT_LOAD_ARR, 7, 0, 8, JIT_RET_NIL}, 0},
        {"an Int array parameter", {JIT_LOAD_ARR, 7, 1, 8, JIT_RET_NIL}, 1},
        {"an untyped parameter", {JIT_LOAD_ARR, 7, 2, 8, JIT_RET_NIL}, 1},
        {"only the optional bit", {JIT_STORE_STR, 3, 8, 9, JIT_RET_NIL}, 1},
        {"an optional Int", {JIT_STORE_STR, 4, 8, 9, JIT_RET_NIL}, 0},
        {"a vreg that is no parameter", {JIT_LOAD_ARR, 7, 6, 8, JIT_RET_NIL}, 1},
        {"an Int stored into", {JIT_STORE_ARR, 0, 8, 9, JIT_RET_NIL}, 0},
        {"an Int as the index only", {JIT_LOAD_ARR, 7, 1, 0, JIT_RET_NIL}, 1},
        {"the block of a hoist", {JIT_BLK_HOIST, 8, 9, 0, 8, JIT_RET_NIL}, 0},
        {"the pointer of a hoist", {JIT_BLK_HOIST, 0, 9, 1, 8, JIT_RET_NIL}, 1},
        {"the length source", {JIT_LEN, 7, 0, JIT_RET_NIL}, 0},
        {"the length destination", {JIT_LEN, 0, 1, JIT_RET_NIL}, 1},
        {"a field read of an instance",
         Join({{JIT_LOAD_OBJ_I, 7, 5}, U64(1), U64(2), {JIT_RET_NIL}}), 1},
        {"the receiver of a method call",
         Join({{JIT_OBJCALL, 7, 0, 0}, U64(1), U64(2), {JIT_RET_NIL}}), 0},
        {"an argument of a method call",
         Join({{JIT_OBJCALL, 7, 5, 1, 0}, U64(1), U64(2), {JIT_RET_NIL}}), 1},
        {"a malformed stream", {JIT_LOAD_ARR, 7}, 0},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(CheckObjectBaseParams(c.ir.data(), Len(c.ir), masks, 6), c.verdict) << c.what;
    }
    // This stream gets verdict 0 in the table above. Without masks, or with an arity of 0, there
    // is no parameter type to object to, so the same bytes pass.
    const Bytes ir = {JIT_LOAD_ARR, 7, 0, 8, JIT_RET_NIL};
    EXPECT_EQ(CheckObjectBaseParams(ir.data(), Len(ir), nullptr, 6), 1);
    EXPECT_EQ(CheckObjectBaseParams(ir.data(), Len(ir), masks, 0), 1);
}

// Every fixed form that reaches into an object names the operand that holds
// it; with an Int parameter there the function is declined, and no other
// register operand of any fixed form is checked.
TEST(ObjectBaseParamsTest, EachAccessChecksTheOperandThatHoldsTheObject) {
    // The position counts register and other operands alike from 0. It is 0 for stores and bounds
    // checks, 1 for loads, where the destination comes first, and 2 for the hoist, which has two
    // operands ahead of the block.
    struct Access {
        uint8_t op;
        int object;  // operand position
    };
    const Access accesses[] = {
        {JIT_BOUNDS_CHECK, 0}, {JIT_BOUNDS_CHECKC, 0}, {JIT_STORE_ARR, 0},     {JIT_STORE_ARRC, 0},
        {JIT_STORE_CARR, 0},   {JIT_STORE_CARRC, 0},   {JIT_STORE_BARR, 0},    {JIT_STORE_BARRC, 0},
        {JIT_STORE_STR, 0},    {JIT_STORE_STRC, 0},    {JIT_STORE_FARR, 0},    {JIT_STORE_FARRC, 0},
        {JIT_STORE_OBJ, 0},    {JIT_STORE_OBJ_F, 0},   {JIT_STORE_OBJ_BOX, 0}, {JIT_BLOCK_ST, 0},
        {JIT_BLOCK_STH, 0},    {JIT_LOAD_ARR, 1},      {JIT_LOAD_ARRC, 1},     {JIT_LOAD_IARR, 1},
        {JIT_LOAD_IARRC, 1},   {JIT_LOAD_STR, 1},      {JIT_LOAD_STRC, 1},     {JIT_LOAD_FARR, 1},
        {JIT_LOAD_FARRC, 1},   {JIT_LEN, 1},           {JIT_LOAD_OBJ_I, 1},    {JIT_LOAD_OBJ_F, 1},
        {JIT_LOAD_OBJ_OBJ, 1}, {JIT_BLOCK_LD, 1},      {JIT_BLOCK_LDH, 1},     {JIT_BLK_HOIST, 2},
    };
    const uint32_t masks[16] = {TYPE_INT};
    // One instruction of op: register operands 5 (no parameter of an arity of
    // 1) except the one at position reg, which is parameter 0; other operands 1.
    auto instruction = [](uint8_t op, int reg) {
        Bytes ir = {op};
        // A row of the table lists up to six operand kinds and ends early at JOK_NONE. Building
        // from the row keeps the test in step with the table when an operand changes.
        const uint8_t* row = JIT_OP_TABLE[op];
        for (int k = 0; k < 6 && row[k] != JOK_NONE; k++) {
            const bool isReg = row[k] == JOK_REG || row[k] == JOK_FREG;
            // An operand may take several bytes. A register is written as 0 or 5, and another
            // operand as a little-endian 1, so a two-byte offset becomes the bytes 1, 0.
            for (int i = 0; i < JIT_OPERAND_SIZE[row[k]]; i++)
                ir.push_back(isReg ? (k == reg ? 0 : 5) : i == 0 ? 1 : 0);
        }
        ir.push_back(JIT_RET_NIL);
        return ir;
    };
    for (int op = 0; op < JIT_OP_COUNT; op++) {
        // The row alone does not give the full length of a variable form, so the builder above
        // cannot produce one. The method call, which is such a form, has its cases in the previous
        // test.
        if (JIT_OP_TABLE[op][JIT_OP_FLAG_BYTE] & JIT_OPF_VARIABLE) continue;
        // An op missing from the list keeps -1, which equals no operand position, so the check
        // below then expects 1 for each of its register operands.
        int object = -1;
        for (const Access& a : accesses)
            if (a.op == op) object = a.object;
        for (int k = 0; k < 6 && JIT_OP_TABLE[op][k] != JOK_NONE; k++) {
            const uint8_t kind = JIT_OP_TABLE[op][k];
            if (kind != JOK_REG && kind != JOK_FREG) continue;
            const Bytes ir = instruction(uint8_t(op), k);
            // Only parameter 0 has a type and it is an Int, so the verdict is 0 exactly when the
            // operand under test is the one that holds the object.
            EXPECT_EQ(CheckObjectBaseParams(ir.data(), Len(ir), masks, 1), k == object ? 0 : 1)
                << JitOpName(op) << " operand " << k;
        }
    }
}

// Registers are weighed by loop depth: a use outside loops counts 1 and a use in a single loop
// counts 2. The back edge is relative to the end of its instruction: CMP_LOOP takes bytes 18 to
// 23, and 24 - 11 = 13 is the loop's start.
TEST(VRegUseTest, LoopsWeighUsesByDepth) {
    // r0 = 0; f2 = 1.0; loop: r1 += 1 while r1 < r3; return r0
    const Bytes ir = Join({
        {JIT_IMM8, 0, 0},  // 0
        {JIT_FIMM, 2},
        F64(1.0),                            // 3
        {JIT_ARITH_IMM8, 1, JIT_ADD, 1, 1},  // 13
        {JIT_CMP_LOOP, 1, 3, JIT_LT},
        U16(11),       // 18, back to 13
        {JIT_RET, 0},  // 24
    });
    VRegUseTable t;
    // The result is the number of loops found; a malformed stream gives -1 instead, as the next
    // test shows.
    ASSERT_EQ(AnalyseVRegUses(ir.data(), Len(ir), &t), 1);
    EXPECT_EQ(t.loops[0].start, 13u);
    // The end is exclusive: it is the offset just past the back edge, so the uses of the CMP_LOOP
    // itself count as loop uses.
    EXPECT_EQ(t.loops[0].end, 24u);
    struct Expect {
        // Integer register v has its record at index v and float register v at 64 + v, so r2 and
        // f2 are kept apart.
        int index;
        uint16_t uses, loopUses;
        int32_t weight;
        uint8_t depth, isFloat;
    };
    const Expect expects[] = {
        {0, 2, 0, 2, 0, 0},  // r0: the IMM8 and the return
        {1, 3, 3, 6, 1, 0},  // r1: two uses in ARITH_IMM8, one in CMP_LOOP
        {3, 1, 1, 2, 1, 0},
        {64 + 2, 1, 0, 1, 0, 1},  // f2
    };
    for (const Expect& e : expects) {
        const VRegUse& u = t.uses[e.index];
        EXPECT_TRUE(u.seen) << e.index;
        EXPECT_EQ(u.uses, e.uses) << e.index;
        EXPECT_EQ(u.loopUses, e.loopUses) << e.index;
        EXPECT_EQ(u.weight, e.weight) << e.index;
        EXPECT_EQ(u.maxDepth, e.depth) << e.index;
        EXPECT_EQ(u.isFloat, e.isFloat) << e.index;
    }
    EXPECT_FALSE(t.uses[64 + 0].seen);  // r0 has typed integer uses only
    EXPECT_FALSE(t.uses[2].seen);
}

// The five back edges end at offsets 8, 11, 14, 17 and 20 and all return to 0, so the addition at
// the start lies in five loops at once.
TEST(VRegUseTest, FiveNestedLoopsWeighSixteenAndBadBackEdgesRecordNothing) {
    Bytes ir = {JIT_ARITH_IMM8, 0, JIT_ADD, 0, 1};  // 0..4
    for (int i = 0; i < 5; i++) {
        const uint16_t end = uint16_t(ir.size() + 3);
        ir = Join({ir, {JIT_LOOP}, U16(end)});  // each back to 0
    }
    ir.push_back(JIT_RET_NIL);
    VRegUseTable t;
    ASSERT_EQ(AnalyseVRegUses(ir.data(), Len(ir), &t), 5);
    // The weight per use is capped: doubling for each level would give 2 to the 5th, 32 per use
    // and 64 in total.
    EXPECT_EQ(t.uses[0].weight, 32);  // two uses at depth 5, 16 each
    EXPECT_EQ(t.uses[0].maxDepth, 5);
    EXPECT_EQ(t.uses[0].loopUses, 2);

    // The first edge has distance 0 and spans nothing; the second ends at offset 6 and would go
    // back 7, to before the stream. Both are passed over without making the stream malformed, so
    // the result is 0 and not -1.
    const Bytes bad = Join({{JIT_LOOP}, U16(0), {JIT_LOOP}, U16(7), {JIT_RET_NIL}});
    EXPECT_EQ(AnalyseVRegUses(bad.data(), Len(bad), &t), 0);
    const Bytes empty;
    EXPECT_EQ(AnalyseVRegUses(empty.data(), 0, &t), 0);
    // The scan does not stop at a return: the bad byte stands behind RET_NIL and still makes the
    // stream malformed.
    const Bytes malformed = {JIT_RET_NIL, 79};
    EXPECT_EQ(AnalyseVRegUses(malformed.data(), Len(malformed), &t), -1);
}

// A return or a call operand does not say which class it reads. The register's typed uses
// elsewhere decide, and without any the use is recorded in both classes, so that neither is
// missed.
TEST(VRegUseTest, ReturnsAndCallOperandsTakeTheClassOfTheirTypedUses) {
    const Bytes ir = Join({
        {JIT_FIMM, 2},
        F64(1.0),          // f2 typed float
        {JIT_IMM8, 4, 1},  // r4 typed integer
        {JIT_CALL, 3, 2, 4, 5},
        U64(0x99),
        {0},  // r3, r5 untyped
        {JIT_RET, 2},
    });
    VRegUseTable t;
    ASSERT_EQ(AnalyseVRegUses(ir.data(), Len(ir), &t), 0);
    EXPECT_FALSE(t.uses[2].seen);
    EXPECT_EQ(t.uses[64 + 2].uses, 2);  // the return counts on the float record
    EXPECT_EQ(t.uses[4].uses, 2);       // the argument counts on the integer record
    EXPECT_FALSE(t.uses[64 + 4].seen);
    for (int v : {3, 5}) {  // no typed use: both records
        EXPECT_EQ(t.uses[v].uses, 1) << v;
        EXPECT_EQ(t.uses[64 + v].uses, 1) << v;
    }
}

// The arguments after the length are the integer and float registers on offer, here 3 and 4. The
// heaviest register gets home 0, the next home 1 and so on; those left over get spill slots in the
// same order.
TEST(PlanTest, RegistersGoToTheHeaviestVRegsTiesToTheLowerNumber) {
    // No loops: weights are use counts.  r0: 2, r1: 3, r2: 4; r5 and r6 one each.
    const Bytes ir = {
        JIT_IMM8, 1, 2, JIT_IMM8, 0, 1, JIT_ARITH_II, 2, JIT_ADD, 0,       1, JIT_ARITH_II, 2,
        JIT_ADD,  2, 1, JIT_IMM8, 6, 0, JIT_IMM8,     5, 0,       JIT_RET, 2,
    };
    RegisterPlan plan;
    ASSERT_EQ(PlanRegisters(ir.data(), Len(ir), 3, 4, &plan), 1);
    EXPECT_EQ(plan.intRegister[2], 0);
    EXPECT_EQ(plan.intRegister[1], 1);
    EXPECT_EQ(plan.intRegister[0], 2);
    EXPECT_EQ(plan.intRegister[5], JIT_NO_HOME);
    // r6 is written before r5 in the stream, so the slot order comes from the register number and
    // not from the first use.
    EXPECT_EQ(plan.intSpill[5], 0);  // equal weights: r5 before r6
    EXPECT_EQ(plan.intSpill[6], 1);
    EXPECT_EQ(plan.intSpill[2], JIT_NO_HOME);
    EXPECT_EQ(plan.intRegister[3], JIT_NO_HOME);  // never used: neither
    EXPECT_EQ(plan.intSpill[3], JIT_NO_HOME);
    EXPECT_EQ(plan.intsAssigned, 3);
    EXPECT_EQ(plan.floatsAssigned, 0);
    EXPECT_EQ(plan.spillCount, 2);
}

// Both classes share one range of spill slots, integers first. With one integer register r0 takes
// it, r1 and r7 get slots 0 and 1, and f0 and f7 follow with 2 and 3.
TEST(PlanTest, FloatSpillsContinueTheNumberingAndTheCapIsSixtyFourSlots) {
    const Bytes ir =
        Join({{JIT_IMM8, 0, 1, JIT_IMM8, 1, 1}, {JIT_FIMM, 0}, F64(2.0), {JIT_RET, 7}});
    RegisterPlan plan;
    ASSERT_EQ(PlanRegisters(ir.data(), Len(ir), 1, 0, &plan), 1);
    // r7 only returns: it gets a home in both classes.
    EXPECT_EQ(plan.intRegister[0], 0);
    EXPECT_EQ(plan.intSpill[1], 0);
    EXPECT_EQ(plan.intSpill[7], 1);
    EXPECT_EQ(plan.floatSpill[0], 2);
    EXPECT_EQ(plan.floatSpill[7], 3);
    EXPECT_EQ(plan.spillCount, 4);

    // The 64 integers fill the slots exactly. The float added in the second stream is the 65th and
    // the plan fails, until one integer register takes r0 and leaves 63 + 1 = 64 spills.
    Bytes many;
    for (int v = 0; v < 64; v++) many = Join({many, {JIT_IMM8, uint8_t(v), 0}});
    Bytes fits = Join({many, {JIT_RET_NIL}});
    ASSERT_EQ(PlanRegisters(fits.data(), Len(fits), 0, 0, &plan), 1);
    EXPECT_EQ(plan.spillCount, 64);
    Bytes over = Join({many, {JIT_FIMM, 0}, F64(0), {JIT_RET_NIL}});
    EXPECT_EQ(PlanRegisters(over.data(), Len(over), 0, 0, &plan), 0);
    EXPECT_EQ(PlanRegisters(over.data(), Len(over), 1, 0, &plan), 1);

    const Bytes empty;
    ASSERT_EQ(PlanRegisters(empty.data(), 0, 7, 8, &plan), 1);
    EXPECT_EQ(plan.intsAssigned + plan.floatsAssigned + plan.spillCount, 0);
    // The plan still held homes from the stream before, so this also shows that they are reset.
    // The AND of the four bytes is 255 only if each of them is 255, the mark for no home.
    for (int v = 0; v < 64; v++)
        ASSERT_EQ(
            plan.intRegister[v] & plan.floatRegister[v] & plan.intSpill[v] & plan.floatSpill[v],
            255);
    const Bytes bad = {JIT_RET};
    EXPECT_EQ(PlanRegisters(bad.data(), Len(bad), 7, 8, &plan), 0);
}

// Buffer and size are reliable only once the stream is flushed or closed, so the string is made
// after fclose. The buffer then belongs to the caller and is freed here.
std::string Pressure(bool perVreg, const Bytes& ir, int intRegs, int floatRegs) {
    char* buf = nullptr;
    size_t size = 0;
    FILE* out = open_memstream(&buf, &size);
    WriteRegisterPressure(out, perVreg, "f", 4, ir.data(), Len(ir), 0, intRegs, floatRegs, 3);
    std::fclose(out);
    std::string s(buf, size);
    std::free(buf);
    return s;
}

TEST(PressureTest, ProjectionLinesOfOneFunction) {
    // The fixture of the loop test: ints r0 (2 uses, weight 2), r1 (3 loop
    // uses, weight 6), r3 (1 loop use, weight 2); float f2 (1 use).
    const Bytes ir = Join({
        {JIT_IMM8, 0, 0},
        {JIT_FIMM, 2},
        F64(1.0),
        {JIT_ARITH_IMM8, 1, JIT_ADD, 1, 1},
        {JIT_CMP_LOOP, 1, 3, JIT_LT},
        U16(11),
        {JIT_RET, 0},
    });
    // With one register per class: now spills r1, r3 (numbers >= 1) and f2;
    // dense spills r1, r3 (list positions >= 1) and no float; hot orders the
    // ints r1, r0, r3 and spills r0 and r3.
    std::string expected =
        "JITVREG\tf\tr0\tint\treg\tacc=2\tloopAcc=0\tdepth=0\n"
        "JITVREG\tf\tr1\tint\tSPILL\tacc=3\tloopAcc=3\tdepth=1\n"
        "JITVREG\tf\tr3\tint\tSPILL\tacc=1\tloopAcc=1\tdepth=1\n"
        "JITVREG\tf\tr2\tfloat\tSPILL\tacc=1\tloopAcc=0\tdepth=0\n"
        "JITDENSE\tf\thasCall=0\tnInt=3\tnFloat=1\tspillNow=3\tdenseSpill=2\thotSpill="
        "2\tloopAccNow=4\t"
        "denseLoopAcc=4\thotLoopAcc=1\thotVregsNow=2\thotVregsDense=2\thotVregsHot=1\n";
    // All three integers fit even the smallest budget of 8, and f2 fits the one float register
    // when ordered by weight, so these lines are zero.
    for (int b : {8, 10, 12, 14, 16, 20, 24, 32}) {
        expected += "JITHOTPROJ\tf\tbudget=" + std::to_string(b) +
                    "\tspillVregs=0\tspillHot=0\tspillAcc=0\tspillLoopAcc=0\n";
    }
    // The one spill left is f2. These lines still go by register number, and 2 is past the single
    // float register; it has one use and none in a loop.
    for (int b : {5, 6, 7, 8, 10, 14}) {
        expected += "JITPROJ\tf\thasCall=0\tbudget=" + std::to_string(b) +
                    "\tspillVregs=1\tspillHot=0\tspillAcc=1\tspillLoopAcc=0\n";
    }
    // The totals are those of the three spills by number: 3 + 1 + 1 = 5 uses of r1, r3 and f2, of
    // which 3 + 1 = 4 are in the loop.
    expected +=
        "JITSTAT\tf\thasCall=0\tregCount=4\tnphysInt=1\tnphysFloat=1\tnSpill=3\tspillVregs="
        "3\tspillHot=2\t"
        "spillAcc=5\tspillLoopAcc=4\tloops=1\tmaxDepth=1\n";
    EXPECT_EQ(Pressure(true, ir, 1, 1), expected);
    // Without the per-register lines the text is otherwise the same, starting at JITDENSE. A
    // malformed stream writes nothing at all.
    EXPECT_EQ(Pressure(false, ir, 1, 1), expected.substr(expected.find("JITDENSE")));
    EXPECT_EQ(Pressure(true, Bytes{79}, 1, 1), "");
}

struct PressureVmTest : test::VmFixture {};

// Here the name and the register count come from the function and its chunk, which is why the
// JITSTAT line must show Sum and 9. The lines go to stderr and are captured there.
TEST_F(PressureVmTest, StatisticsVariableGivesTheLinesOfANamedFunction) {
    Chunk* chunk = test::MakeChunk({0});
    chunk->jitRegisterCount = 9;
    const Value fn = test::MakeScriptFunction("Sum", 0, chunk);
    ASSERT_TRUE(IsFunction(fn));
    const Bytes ir = {JIT_IMM8, 0, 1, JIT_RET, 0};
    setenv("PELKOR_JIT_STATS", "1", 1);
    testing::internal::CaptureStderr();
    ProjectRegisterPressure(fn, ir.data(), Len(ir), 0, 10, 12, 0);
    const std::string out = testing::internal::GetCapturedStderr();
    unsetenv("PELKOR_JIT_STATS");
    ReleaseValue(fn);
    int dense = 0, hot = 0, proj = 0, stat = 0, vreg = 0;
    size_t at = 0;
    while (at < out.size()) {
        const size_t nl = out.find('\n', at);
        const std::string line = out.substr(at, nl - at);
        // Searching backwards from position 0 can match only at the start of the line, so each sum
        // counts the lines with that prefix.
        dense += line.rfind("JITDENSE\tSum\t", 0) == 0;
        hot += line.rfind("JITHOTPROJ\tSum\t", 0) == 0;
        proj += line.rfind("JITPROJ\tSum\t", 0) == 0;
        stat += line.rfind("JITSTAT\tSum\thasCall=0\tregCount=9\t", 0) == 0;
        vreg += line.rfind("JITVREG", 0) == 0;
        at = nl + 1;
    }
    EXPECT_EQ(dense, 1);
    // There are 8 and 6 lines because one is written per budget, as in the two lists of the
    // previous test.
    EXPECT_EQ(hot, 8);
    EXPECT_EQ(proj, 6);
    EXPECT_EQ(stat, 1);
    EXPECT_EQ(vreg, 0);
}

}  // namespace
}  // namespace pelkor
